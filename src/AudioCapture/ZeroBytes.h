#pragma once

#include <QtGlobal>

#include <cstring>

namespace tessary {

// Every byte equals its neighbour and the first is zero (memcmp compares many bytes at a time).
inline bool zeroBytes(const char* bytes, qsizetype size)
{
    return size <= 0
        || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, static_cast<std::size_t>(size - 1)) == 0);
}

} // namespace tessary
