#pragma once

#include <QString>

#include <exception>
#include <string>

namespace tessary {

// A failure of the classifier path: the classifier transport and the model-based question detector.
class QuestionDetectionError : public std::exception {
public:
    enum class Kind { transport, timeout, unparsableResponse };

    static QuestionDetectionError transport(QString detail) { return { Kind::transport, std::move(detail) }; }
    static QuestionDetectionError timeout() { return { Kind::timeout, {} }; }
    static QuestionDetectionError unparsableResponse() { return { Kind::unparsableResponse, {} }; }

    Kind kind() const { return kind_; }
    // The payload of `transport`; empty for the other kinds.
    const QString& detail() const { return detail_; }

    // The user-facing text, through the localizer.
    QString errorDescription() const;

    const char* what() const noexcept override { return what_.c_str(); }

    bool operator==(const QuestionDetectionError& o) const { return kind_ == o.kind_ && detail_ == o.detail_; }

private:
    QuestionDetectionError(Kind kind, QString detail);

    Kind kind_;
    QString detail_;
    std::string what_;
};

} // namespace tessary
