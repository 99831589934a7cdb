#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <exception>

namespace tessary {

// Why a screenshot could not be taken or normalised. Equal when the kind and the app id are equal.
class ScreenshotError : public std::exception {
public:
    enum class Kind {
        unreadable,
        captureFailed, // the X11 grab gave nothing
        permissionDenied, // the screen-access preflight failed
        selfExclusionUnavailable,
        // The desktop portal's answers:
        notTaken, // it ended the request another way, or failed
        refusedInDialog, // the user refused in its permission dialog; `appID` holds the stored "no"
        refusedEarlier, // its permission store held a "no" for `appID` before the call
        notAllowed, // it answered NotAllowed
        serviceUnavailable, // no portal, or one without the Screenshot interface
        noAnswer, // it did not answer within the bound
    };

    explicit ScreenshotError(Kind kind, QString appID = {});

    static ScreenshotError unreadable() { return ScreenshotError(Kind::unreadable); }
    static ScreenshotError captureFailed() { return ScreenshotError(Kind::captureFailed); }
    static ScreenshotError permissionDenied() { return ScreenshotError(Kind::permissionDenied); }
    static ScreenshotError selfExclusionUnavailable() { return ScreenshotError(Kind::selfExclusionUnavailable); }
    static ScreenshotError notTaken() { return ScreenshotError(Kind::notTaken); }
    static ScreenshotError refusedInDialog(QString appID) { return ScreenshotError(Kind::refusedInDialog, std::move(appID)); }
    static ScreenshotError refusedEarlier(QString appID) { return ScreenshotError(Kind::refusedEarlier, std::move(appID)); }
    static ScreenshotError notAllowed() { return ScreenshotError(Kind::notAllowed); }
    static ScreenshotError serviceUnavailable() { return ScreenshotError(Kind::serviceUnavailable); }
    static ScreenshotError noAnswer() { return ScreenshotError(Kind::noAnswer); }

    Kind kind() const { return kind_; }
    // The permission store's app id of a refusal; empty otherwise.
    const QString& appID() const { return appID_; }
    // The user-facing text.
    QString message() const;
    const char* what() const noexcept override { return what_.constData(); }

    bool operator==(const ScreenshotError& other) const { return kind_ == other.kind_ && appID_ == other.appID_; }

private:
    Kind kind_;
    QString appID_;
    QByteArray what_;
};

std::size_t qHash(const ScreenshotError& error, std::size_t seed = 0) noexcept;

} // namespace tessary
