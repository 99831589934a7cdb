/*
 * Defines one exception type for account failures: a kind plus the few values that only some kinds
 * carry. Factories build the kinds with a payload and the one-argument constructor serves the
 * others; both go through the private constructor, which also prepares the text behind what().
 */
#pragma once

#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <exception>
#include <optional>
#include <string>

namespace tessary {

// The error of every backend operation, with a fixed user text per case.
class AccountError : public std::exception {
public:
    // A new kind also needs a case in errorDescription(), otherwise its text is empty.
    enum class Kind {
        rateLimited,
        refreshRejected,
        server,
        updateRequired,
        invalidEmail,
        invalidCode,
        unauthorized,
        network,
        badResponse,
        signupSiteOnly,
        captchaRequired,
        captchaFailed,
        captchaUnavailable,
    };

    // Accepts the kinds that have factories too, but their payload is then blank: a server error
    // made this way has status 0 and no code.
    explicit AccountError(Kind kind) : AccountError(kind, {}, false, 0, {}, {}) { }

    static AccountError rateLimited(std::optional<qint64> retryAfter) { return { Kind::rateLimited, retryAfter, false, 0, {}, {} }; }
    static AccountError refreshRejected(bool reused) { return { Kind::refreshRejected, {}, reused, 0, {}, {} }; }
    static AccountError server(int status, std::optional<QString> code) { return { Kind::server, {}, false, status, std::move(code), {} }; }
    static AccountError updateRequired(std::optional<QUrl> updateURL) { return { Kind::updateRequired, {}, false, 0, {}, std::move(updateURL) }; }

    Kind kind() const { return kind_; }
    // The payload getters give the blank default (nothing, false or 0) for kinds that do not carry
    // the value.
    std::optional<qint64> retryAfter() const { return retryAfter_; } // rateLimited
    bool reused() const { return reused_; } // refreshRejected
    int status() const { return status_; } // server
    const std::optional<QString>& code() const { return code_; } // server
    const std::optional<QUrl>& updateURL() const { return updateURL_; } // updateRequired

    // The user-facing text, through the localizer.
    QString errorDescription() const;
    // The pointer refers to this object's own string, so copy the text if it must outlive the
    // exception.
    const char* what() const noexcept override { return what_.c_str(); }

    // Leaves what_ out, so equal errors whose texts were made in different languages still match.
    bool operator==(const AccountError& o) const
    {
        return kind_ == o.kind_ && retryAfter_ == o.retryAfter_ && reused_ == o.reused_ && status_ == o.status_
            && code_ == o.code_ && updateURL_ == o.updateURL_;
    }

    // The wait of rateLimited as text: "n s" below two minutes, else whole minutes.
    static QString humanSeconds(qint64 seconds);

private:
    AccountError(Kind kind, std::optional<qint64> retryAfter, bool reused, int status, std::optional<QString> code,
                 std::optional<QUrl> updateURL);

    Kind kind_;
    std::optional<qint64> retryAfter_;
    bool reused_;
    int status_;
    std::optional<QString> code_;
    std::optional<QUrl> updateURL_;
    // Keep this the last field: fields are initialised in the order declared here, and its
    // initializer calls errorDescription(), which reads the ones above.
    std::string what_;
};

} // namespace tessary
