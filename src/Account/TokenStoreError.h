#pragma once

#include <QString>

#include <cstdint>
#include <exception>
#include <string>

namespace tessary {

class TokenStoreError : public std::exception {
public:
    enum class Kind { file, corrupted };

    static TokenStoreError file(std::int32_t errnoValue) { return TokenStoreError(Kind::file, errnoValue); }
    static TokenStoreError corrupted() { return TokenStoreError(Kind::corrupted, 0); }

    Kind kind() const { return kind_; }
    std::int32_t errnoValue() const { return errno_; } // file only

    QString errorDescription() const;
    const char* what() const noexcept override { return what_.c_str(); }

    bool operator==(const TokenStoreError& o) const { return kind_ == o.kind_ && errno_ == o.errno_; }

private:
    TokenStoreError(Kind kind, std::int32_t errnoValue);

    Kind kind_;
    std::int32_t errno_;
    std::string what_;
};

} // namespace tessary
