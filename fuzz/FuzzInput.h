#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace tessary::fuzz {

// Takes the fuzzer's bytes from the front: small numbers that steer a target, then the rest as payload.
// Running out gives zeros, so every input is usable.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size)
        : data_(data)
        , size_(size)
    {
    }

    uint8_t byte()
    {
        if (offset_ >= size_)
            return 0;
        return data_[offset_++];
    }
    uint16_t u16()
    {
        const uint16_t low = byte();
        return static_cast<uint16_t>(low | (uint16_t(byte()) << 8));
    }
    // Up to `limit` bytes.
    QByteArray bytes(size_t limit)
    {
        const size_t n = limit < remaining() ? limit : remaining();
        QByteArray out(reinterpret_cast<const char*>(data_ + offset_), qsizetype(n));
        offset_ += n;
        return out;
    }
    QByteArray rest() { return bytes(remaining()); }
    size_t remaining() const { return size_ - offset_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

} // namespace tessary::fuzz
