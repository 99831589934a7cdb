#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <exception>

namespace tessary {

// Why a screenshot could not be taken or normalised. Equal when the kind is equal.
class ScreenshotError : public std::exception {
public:
    enum class Kind {
        unreadable,
        captureFailed,
        permissionDenied,
        selfExclusionUnavailable,
    };

    explicit ScreenshotError(Kind kind);

    static ScreenshotError unreadable() { return ScreenshotError(Kind::unreadable); }
    static ScreenshotError captureFailed() { return ScreenshotError(Kind::captureFailed); }
    static ScreenshotError permissionDenied() { return ScreenshotError(Kind::permissionDenied); }
    static ScreenshotError selfExclusionUnavailable() { return ScreenshotError(Kind::selfExclusionUnavailable); }

    Kind kind() const { return kind_; }
    // The user-facing text.
    QString message() const;
    const char* what() const noexcept override { return what_.constData(); }

    bool operator==(const ScreenshotError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
    QByteArray what_;
};

std::size_t qHash(const ScreenshotError& error, std::size_t seed = 0) noexcept;

} // namespace tessary
