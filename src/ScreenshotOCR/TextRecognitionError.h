#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace tessary {

// Why text recognition could not run (an image that cannot be decoded is ScreenshotError::unreadable).
class TextRecognitionError : public std::exception {
public:
    enum class Kind {
        engineUnavailable, // the recognition engine or its language data could not be loaded
        recognitionFailed, // the engine gave up on the image
    };

    TextRecognitionError(Kind kind, QString detail);

    Kind kind() const { return kind_; }
    const QString& detail() const { return detail_; }
    QString message() const;
    const char* what() const noexcept override { return what_.constData(); }

    bool operator==(const TextRecognitionError& other) const
    {
        return kind_ == other.kind_ && detail_ == other.detail_;
    }

private:
    Kind kind_;
    QString detail_;
    QByteArray what_;
};

} // namespace tessary
