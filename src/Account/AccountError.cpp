/*
 * Composes the user text for each kind of account failure. The constructor fills the payload
 * fields and then runs errorDescription() over them, so what() keeps the text made at that moment,
 * while each later call of errorDescription() builds it again. Waiting times go through
 * humanSeconds().
 */
#include "Account/AccountError.h"

#include "Core/BackendFailure.h"
#include "Localization/Localizer.h"

namespace tessary {

AccountError::AccountError(Kind kind, std::optional<qint64> retryAfter, bool reused, int status,
                           std::optional<QString> code, std::optional<QUrl> updateURL)
    : kind_(kind)
    , retryAfter_(retryAfter)
    , reused_(reused)
    , status_(status)
    , code_(std::move(code))
    , updateURL_(std::move(updateURL))
    , what_(errorDescription().toStdString())
{
}

QString AccountError::humanSeconds(qint64 seconds)
{
    // 119 gives "119 s"; 120 and 179 both give "2 min", because the integer division drops the
    // rest.
    if (seconds < 120)
        return Localizer::tr(QStringLiteral("%1$@ s"), seconds);
    return Localizer::tr(QStringLiteral("%1$@ min"), seconds / 60);
}

QString AccountError::errorDescription() const
{
    using Localizer::string;
    // There is no default label, so a compiler can warn when a new kind has no text. The empty
    // return after the switch is reached only when no case matches.
    switch (kind_) {
    case Kind::rateLimited:
        // A wait of 45 adds " Try again in 45 s."; without a wait the general advice follows
        // instead.
        if (retryAfter_)
            return string(QStringLiteral("Too many attempts."))
                + Localizer::tr(QStringLiteral(" Try again in %1$@."), humanSeconds(*retryAfter_));
        return string(QStringLiteral("Too many attempts.")) + string(QStringLiteral(" Wait a moment and try again."));
    case Kind::refreshRejected:
        return string(QStringLiteral("The session expired or was revoked. Sign in again."));
    case Kind::server:
        // Status 503 with code "busy" reads "HTTP 503, busy"; without a code the second slot is
        // empty and the bracket closes right after the number.
        return Localizer::tr(QStringLiteral("Server error (HTTP %1$@%2$@)."), status_,
                             code_ ? QStringLiteral(", ") + *code_ : QString());
    case Kind::updateRequired:
        return BackendFailure::updateRequired(updateURL_).message();
    case Kind::invalidEmail:
        return string(QStringLiteral("Invalid email address."));
    case Kind::invalidCode:
        return string(QStringLiteral("Wrong or expired code. Request a new one."));
    case Kind::unauthorized:
        return string(QStringLiteral("The session is no longer valid. Sign in again."));
    case Kind::network:
        return string(QStringLiteral("Cannot reach the server. Check your internet connection, or choose \"Use your own services instead\"."));
    case Kind::badResponse:
        return string(QStringLiteral("The server returned an unexpected response."));
    case Kind::signupSiteOnly:
        return string(QStringLiteral("There is no account with this email. Sign-up is available only on the website: "
                                     "create an account there, then sign in here with the same email."));
    // Both kinds share one text but stay distinct for callers that test kind().
    case Kind::captchaRequired:
    case Kind::captchaFailed:
        return string(QStringLiteral("The human check failed. Wait for the check to refresh and press Get code again."));
    case Kind::captchaUnavailable:
        return string(QStringLiteral("The human check is temporarily unavailable on the server. Try again in a minute."));
    }
    return {};
}

} // namespace tessary
