#include "Core/ReadToEnd.h"

#include <cerrno>
#include <unistd.h>

namespace tessary {

int readToEnd(int fd, QByteArray& into)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        into.append(buffer, n);
    }
}

} // namespace tessary
