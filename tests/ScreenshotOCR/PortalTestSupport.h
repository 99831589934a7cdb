#pragma once

#include "ScreenshotOCR/ScreenshotTiming.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QImage>
#include <QRegularExpression>
#include <QStringList>

namespace tessary::test {

// Short bounds, each of its own length, so that the log shows which one a call got.
inline ScreenshotTiming shortPortalTiming()
{
    using namespace std::chrono_literals;
    ScreenshotTiming timing;
    timing.portalAreaTimeout = 1500ms;
    timing.portalFullScreenTimeout = 1000ms;
    timing.portalPermissionTimeout = 1200ms;
    timing.permissionLookupTimeout = 1000ms;
    return timing;
}

// The "[portal]" lines without their time stamps, request paths as "request/…".
inline QStringList portalLines(const QStringList& lines)
{
    static const QRegularExpression request(QStringLiteral("request/\\S+"));
    QStringList out;
    for (const QString& line : lines) {
        const qsizetype at = line.indexOf(QLatin1String("[portal] "));
        if (at >= 0)
            out << line.mid(at + 9).replace(request, QStringLiteral("request/…"));
    }
    return out;
}

// Stores `answer` ("yes" or "no") for `app` in the permission store's screenshot entry, as the portal does
// after its dialog; true when the store took it.
inline bool storeScreenshotAnswer(const QDBusConnection& bus, const QString& app, const QString& answer)
{
    QDBusMessage set
        = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.impl.portal.PermissionStore"),
            QStringLiteral("/org/freedesktop/impl/portal/PermissionStore"),
            QStringLiteral("org.freedesktop.impl.portal.PermissionStore"), QStringLiteral("SetPermission"));
    set << QStringLiteral("screenshot") << true << QStringLiteral("screenshot") << app
        << QStringList { answer };
    return bus.call(set).type() == QDBusMessage::ReplyMessage;
}

// The image a portal's answer names: 64 by 48 pixels.
inline bool writePortalImage(const QString& path)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image.save(path);
}

} // namespace tessary::test
