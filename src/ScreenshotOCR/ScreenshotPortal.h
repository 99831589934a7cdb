#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>

namespace tessary {

// The desktop portal's Screenshot call (org.freedesktop.portal.Screenshot), for Wayland sessions where
// an application cannot read the screen itself.
class ScreenshotPortal {
public:
    struct Result {
        enum class Kind {
            taken, // `uri` names the image the portal wrote
            cancelled, // the user dismissed the portal's dialog
            refused, // the portal (or the user, in its permission dialog) did not allow it
            failed, // no portal, no answer in time, or an answer without an image
        };
        Kind kind = Kind::failed;
        QString uri;

        bool operator==(const Result&) const = default;
    };

    // True when the screen must be read through the portal: a Wayland session whose display server
    // does not give the screen to X11 clients.
    static bool isNeeded();

    // Asks the portal for a screenshot; `interactive` lets the user choose the area in the portal's own
    // dialog. Never throws.
    static QCoro::Task<Result> screenshot(bool interactive, std::chrono::milliseconds timeout);

    // The Request's Response: 0 taken (with "uri" in the results), 1 cancelled, anything else refused.
    static Result resultOf(uint response, const QVariantMap& results);
};

namespace detail {

// Receives one portal Response signal; Qt DBus delivers signals to slots only.
class PortalResponseReceiver : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void answered(uint response, const QVariantMap& results);

public slots:
    void onResponse(uint response, const QVariantMap& results) { emit answered(response, results); }
};

} // namespace detail
} // namespace tessary
