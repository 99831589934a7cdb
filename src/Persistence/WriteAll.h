#pragma once

#include <QByteArray>

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace tessary {

// Writes every byte to the descriptor, across short writes and interrupted calls: 0, or the errno of the
// write that failed.
inline int writeAll(int fd, const QByteArray& data)
{
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n
            = ::write(fd, data.constData() + written, static_cast<std::size_t>(data.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        written += n;
    }
    return 0;
}

} // namespace tessary
