/*
 * Replaces a file by writing a complete sibling and renaming it over the target, so a reader of
 * the path sees the old content or the new, not a mixture. The data is synced before the rename,
 * and the folder after it, since the rename changes the folder's entry.
 */
#include "Persistence/WriteAll.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>

namespace tessary {

int replaceFile(const QString& path, const QByteArray& data)
{
    const QByteArray target = QFile::encodeName(path);
    // Same folder as the target, because rename() cannot cross file systems.
    const QByteArray temp
        = QFile::encodeName(path + QStringLiteral(".tmp-") + QUuid::createUuid().toString(QUuid::Id128));
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    // Takes the errno by value, before close() and unlink() can overwrite it.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.constData());
        return error;
    };
    // The umask may have taken bits of the mode open() was given.
    if (::fchmod(fd, 0600) != 0)
        return fail(errno);
    if (const int error = writeAll(fd, data))
        return fail(error);
    if (::fsync(fd) != 0)
        return fail(errno);
    // Does not go through fail(), which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.constData());
        return error;
    }
    if (::rename(temp.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(temp.constData());
        return error;
    }
    syncFolderOf(path);
    return 0;
}

void syncFolderOf(const QString& path)
{
    const int dirFd = ::open(
        QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

} // namespace tessary
