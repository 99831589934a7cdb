#pragma once

#include "ScreenshotOCR/ScreenshotTiming.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace tessary {

// The desktop portal's Screenshot call (org.freedesktop.portal.Screenshot), for Wayland sessions where
// an application cannot read the screen itself. Every call, answer and error goes to the diagnostic log.
class ScreenshotPortal {
public:
    struct Result {
        enum class Kind {
            taken, // response 0: `uri` names the image the portal wrote
            cancelled, // response 1 to an interactive request: the user dismissed the portal's own dialog
            failedWithoutDialog, // response 1 to a non-interactive request: no dialog was shown, so nobody
                                 // cancelled; the desktop failed (KDE's portal, when it cannot save its
                                 // picture)
            notTaken, // response 2 with no refusal stored, or 0 without an image: ended some other way
            refusedNow, // response 2 after the permission dialog: the store now holds "no" for `appID`
            refusedEarlier, // response 2 at once: the store held "no" for `appID` before the call
            notAllowed, // the portal's NotAllowed error (or the bus's AccessDenied)
            unavailable, // no session bus, no portal, or a portal without the Screenshot interface
            noAnswer, // no reply or no Response within the bound
            failed, // any other D-Bus error
        };
        Kind kind = Kind::failed;
        QString uri;
        QString appID;

        bool operator==(const Result&) const = default;
    };

    // True when the screen must be read through the portal: a Wayland session whose display server
    // does not give the screen to X11 clients.
    static bool isNeeded();

    // Asks the portal for a screenshot; `interactive` lets the user choose the area in the portal's own
    // dialog. Waits at most the timing's bound for its kind of call (the request is closed then). Never
    // throws.
    static QCoro::Task<Result> screenshot(bool interactive, ScreenshotTiming timing);
    // The same on `bus` (the process's session bus above).
    static QCoro::Task<Result> screenshot(QDBusConnection bus, bool interactive, ScreenshotTiming timing);

    // The Request's Response: 0 taken (with "uri" in the results), 1 cancelled where the request could show
    // a dialog (`interactive`) and a failure where it could not, anything else not taken.
    static Result resultOf(uint response, const QVariantMap& results, bool interactive);
    // What an error reply to the call means.
    static Result::Kind kindOfError(const QString& errorName);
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
