#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

namespace tessary {

// Why an answer failed. Carried inside the answer stream, and thrown where a caller wants an exception.
class AnswerError : public std::exception {
public:
    // Raw values are the case names.
    enum class Kind { http, timeout, network, invalidResponse, emptyResponse, provider };

    AnswerError(Kind kind, std::optional<qint64> httpStatus, QString message);

    Kind kind() const { return kind_; }
    std::optional<qint64> httpStatus() const { return httpStatus_; }
    // The complete user-facing text, already localized.
    const QString& message() const { return message_; }
    const QString& errorDescription() const { return message_; }

    const char* what() const noexcept override { return what_.c_str(); }

    bool operator==(const AnswerError& o) const
    {
        return kind_ == o.kind_ && httpStatus_ == o.httpStatus_ && message_ == o.message_;
    }

private:
    Kind kind_;
    std::optional<qint64> httpStatus_;
    QString message_;
    std::string what_;
};

// The case name: "http", "timeout", "network", "invalidResponse", "emptyResponse", "provider".
QString rawValue(AnswerError::Kind kind);
// Exact, case-sensitive match of a case name; anything else gives nothing.
std::optional<AnswerError::Kind> answerErrorKindFromRawValue(const QString& text);

// Hashes the raw text, as the kind's identity is its name.
std::size_t qHash(AnswerError::Kind kind, std::size_t seed = 0) noexcept;

} // namespace tessary
