#pragma once

#include <QByteArray>
#include <QString>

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

// Puts `data` in place of the file at `path` in one step: a temporary file beside it (mode 0600), fsync,
// rename, fsync of the folder. 0, or the errno of the call that failed, the temporary file gone again.
int replaceFile(const QString& path, const QByteArray& data);

// Brings the folder of `path` to the disk, so that a rename or an unlink in it lasts.
void syncFolderOf(const QString& path);

} // namespace tessary
