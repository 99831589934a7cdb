#pragma once

#include "Core/Session.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace tessary {

// One stored session as the list shows it.
struct SessionSummary {
    QUuid id;
    QDateTime startedAt;
    QDateTime lastActivityAt; // the latest of the start, the newest event and the newest screenshot
    qint64 eventCount = 0;
    qint64 screenshotCount = 0;

    bool operator==(const SessionSummary&) const = default;
};

// A screenshot file stored beside a session.
struct ScreenshotRecord {
    QUuid id;
    QUuid sessionID;
    QString relativePath; // "sessions/<session id>/<screenshot id><extension>", under the store's folder
    QString mimeType;
    std::optional<QString> name; // scrubbed
    qint64 byteCount = 0;
    QDateTime createdAt;

    bool operator==(const ScreenshotRecord&) const = default;
};

// A session as the database holds it, with its screenshots in creation order.
struct StoredSession {
    Session session;
    QList<ScreenshotRecord> screenshots;

    bool operator==(const StoredSession&) const = default;
};

} // namespace tessary
