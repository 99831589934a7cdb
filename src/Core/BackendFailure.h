#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <exception>
#include <optional>
#include <string>

class QNetworkReply;

namespace tessary {

// A backend refusal the user has to act upon. Thrown as an error and compared as a value: equality is
// the case and its payload.
class BackendFailure : public std::exception {
public:
    enum class Kind { rateLimited, updateRequired, signInRequired, sessionRequired };

    using Headers = QList<QPair<QByteArray, QByteArray>>;

    static BackendFailure rateLimited(std::optional<qint64> retryAfter) { return { Kind::rateLimited, retryAfter, {} }; }
    static BackendFailure updateRequired(std::optional<QUrl> updateURL) { return { Kind::updateRequired, {}, std::move(updateURL) }; }
    static BackendFailure signInRequired() { return { Kind::signInRequired, {}, {} }; }
    static BackendFailure sessionRequired() { return { Kind::sessionRequired, {}, {} }; }

    Kind kind() const { return kind_; }
    // Seconds, for rateLimited only.
    std::optional<qint64> retryAfter() const { return retryAfter_; }
    // For updateRequired only.
    std::optional<QUrl> updateURL() const { return updateURL_; }

    // The user-facing text, through the localizer; also the error description.
    QString message() const;
    QString errorDescription() const { return message(); }
    int httpStatus() const;

    const char* what() const noexcept override { return what_.c_str(); }

    bool operator==(const BackendFailure& o) const
    {
        return kind_ == o.kind_ && retryAfter_ == o.retryAfter_ && updateURL_ == o.updateURL_;
    }

    // Maps a non-success reply to a failure, or none for an ordinary HTTP error. On 426 it also reports
    // the update requirement (UpdateGate::report).
    static std::optional<BackendFailure> http(int status, std::optional<qint64> retryAfter,
                                              const std::optional<QString>& code,
                                              const std::optional<QByteArray>& body);

    // The backend error code of a JSON body: "error" as a string, or the string "code" of an "error"
    // object.
    static std::optional<QString> errorCode(const QByteArray& body);
    // The validated "update_url" of a JSON body.
    static std::optional<QUrl> updateURL(const QByteArray& body);
    // Whole seconds of the "Retry-After" header (name compared without case); negative gives 0, an HTTP
    // date or any other form gives none.
    static std::optional<qint64> retryAfter(const Headers& headers);
    static std::optional<qint64> retryAfter(const QNetworkReply& reply);

private:
    BackendFailure(Kind kind, std::optional<qint64> retryAfter, std::optional<QUrl> updateURL);

    Kind kind_;
    std::optional<qint64> retryAfter_;
    std::optional<QUrl> updateURL_;
    std::string what_;
};

} // namespace tessary
