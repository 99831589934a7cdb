#pragma once

#include "ScreenshotOCR/ScreenshotTiming.h"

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

// The image a portal's answer names: 64 by 48 pixels.
inline bool writePortalImage(const QString& path)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image.save(path);
}

} // namespace tessary::test
