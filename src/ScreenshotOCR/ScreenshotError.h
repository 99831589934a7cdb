#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <exception>
#include <optional>

namespace tessary {

// Why a screenshot could not be taken or normalised. Equal when the kind and its details are equal.
class ScreenshotError : public std::exception {
public:
    enum class Kind {
        unreadable,
        captureFailed, // the X11 grab gave nothing
        permissionDenied, // the screen-access preflight failed
        selfExclusionUnavailable,
        // The desktop portal's answers:
        notTaken, // it ended the request another way, or failed
        failedWithoutDialog, // it answered "cancelled" to a request that showed no dialog; `missingFolder`
                             // holds the pictures folder when that does not exist (KDE saves there first)
        refusedInDialog, // the user refused in its permission dialog; `appID` holds the stored "no"
        refusedEarlier, // its permission store held a "no" for `appID` before the call
        notAllowed, // it answered NotAllowed
        serviceUnavailable, // no portal, or one without the Screenshot interface
        noAnswer, // it did not answer within the bound
    };

    explicit ScreenshotError(Kind kind, QString appID = {}, QString missingFolder = {});

    static ScreenshotError unreadable() { return ScreenshotError(Kind::unreadable); }
    static ScreenshotError captureFailed() { return ScreenshotError(Kind::captureFailed); }
    static ScreenshotError permissionDenied() { return ScreenshotError(Kind::permissionDenied); }
    static ScreenshotError selfExclusionUnavailable() { return ScreenshotError(Kind::selfExclusionUnavailable); }
    static ScreenshotError notTaken() { return ScreenshotError(Kind::notTaken); }
    static ScreenshotError failedWithoutDialog(QString missingFolder)
    {
        return ScreenshotError(Kind::failedWithoutDialog, {}, std::move(missingFolder));
    }
    static ScreenshotError refusedInDialog(QString appID) { return ScreenshotError(Kind::refusedInDialog, std::move(appID)); }
    static ScreenshotError refusedEarlier(QString appID) { return ScreenshotError(Kind::refusedEarlier, std::move(appID)); }
    static ScreenshotError notAllowed() { return ScreenshotError(Kind::notAllowed); }
    static ScreenshotError serviceUnavailable() { return ScreenshotError(Kind::serviceUnavailable); }
    static ScreenshotError noAnswer() { return ScreenshotError(Kind::noAnswer); }

    Kind kind() const { return kind_; }
    // The permission store's app id of a refusal; empty otherwise.
    const QString& appID() const { return appID_; }
    // The folder named in a failure without a dialog, as the text shows it; empty otherwise.
    const QString& missingFolder() const { return missingFolder_; }
    // The user-facing text.
    QString message() const;
    const char* what() const noexcept override { return what_.constData(); }

    bool operator==(const ScreenshotError& other) const
    {
        return kind_ == other.kind_ && appID_ == other.appID_ && missingFolder_ == other.missingFolder_;
    }

private:
    Kind kind_;
    QString appID_;
    QString missingFolder_;
    QByteArray what_;
};

std::size_t qHash(const ScreenshotError& error, std::size_t seed = 0) noexcept;

// A text whose last line is a command for the user to run, split there: the text before that line and the
// command, exactly as it is to be run. Only this program's own commands count (the permission store's
// "ask again" command of a refusal), so that no other text shown in the panel offers a command to copy.
struct CommandInText {
    QString lead;
    QString command;

    bool operator==(const CommandInText&) const = default;
};
std::optional<CommandInText> commandInText(const QString& text);

} // namespace tessary
