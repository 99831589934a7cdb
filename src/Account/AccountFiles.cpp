/*
 * Reads and replaces small private files with POSIX calls and guards longer work with a file lock.
 * A write fills a uniquely named temporary file, flushes it, renames it over the target and
 * flushes the folder, so a reader finds either the old or the new content. A temporary file
 * orphaned by a killed process is recognised later by name, type, owner and age. withLock hands
 * its blocking calls to an executor and polls for the lock.
 */
#include "Account/AccountFiles.h"

#include "Account/TokenStoreError.h"
#include "Async/Cancelled.h"
#include "Async/ContinuousClock.h"
#include "Async/Sleep.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::AccountFiles {

namespace {

// The result is a temporary array: use its constData() within the same expression, or keep the
// array in a variable as write() does.
QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

// Accepts -1, which write() sets once its descriptor is closed, so the same number is not closed
// twice.
void closeQuietly(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Flushes a folder's entries (the rename) to disk.
void syncDirectory(const QString& directory)
{
    const int fd = ::open(nativePath(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw TokenStoreError::file(errno);
    const int rc = ::fsync(fd);
    // Saved at once, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL) // some file systems cannot sync a folder; the rename still stands
        throw TokenStoreError::file(err);
}

const QByteArray temporaryPrefix = QByteArrayLiteral(".tmp-");

QString temporaryPath(const QString& directory)
{
    // The UUID has 36 characters, 32 digits and 4 dashes. Only that part is upper-cased, and it
    // has to be: isTemporaryName() rejects a to f, so a lower-case file would not be cleaned up.
    return QDir(directory).filePath(
        QString::fromLatin1(temporaryPrefix) + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
}

// ".tmp-" and an upper-case UUID: the names temporaryPath() gives, and nothing else.
bool isTemporaryName(const char* name)
{
    const QByteArray text(name);
    if (!text.startsWith(temporaryPrefix) || text.size() != temporaryPrefix.size() + 36)
        return false;
    for (qsizetype i = temporaryPrefix.size(); i < text.size(); ++i) {
        const qsizetype at = i - temporaryPrefix.size();
        const char c = text.at(i);
        // Dash positions of the 8-4-4-4-12 grouping: 8, then 8 + 1 + 4 = 13, then 18 and 23.
        const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

} // namespace

void removeLeftovers(const QString& directory)
{
    // O_NOFOLLOW makes the open fail when the folder's own name is a link, so the clean-up does
    // not run in a folder reached that way.
    const int dirFd
        = ::open(nativePath(directory).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return;
    // On success the stream owns dirFd, which stays usable for fstatat and unlinkat until
    // closedir; on failure it is still ours to close.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    // Uses the wall clock because it is compared with file time stamps. With an age of 60 s, a
    // file changed 61 s ago goes and one changed exactly 60 s ago stays.
    const auto cutoff = std::chrono::system_clock::now() - leftoverAge;
    // Names are copied and deleted after the scan: the folder does not change while it is read,
    // and readdir may reuse its entry for the next name.
    QList<QByteArray> stale;
    while (const dirent* entry = ::readdir(dir)) {
        if (!isTemporaryName(entry->d_name))
            continue;
        struct stat st { };
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || st.st_uid != ::geteuid())
            continue;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (changed < cutoff)
            stale.append(QByteArray(entry->d_name));
    }
    for (const QByteArray& name : stale)
        ::unlinkat(dirFd, name.constData(), 0); // removes the entry itself, never what a link names
    ::closedir(dir); // closes dirFd too
}

QString migrateLegacyDirectory(const QString& dataFolder)
{
    const QString current = QDir(dataFolder).filePath(QStringLiteral("Parlanta"));
    const QString legacy = QDir(dataFolder).filePath(QStringLiteral("Vorelly"));
    // When both folders exist nothing is moved or merged, and the legacy one stays as it is.
    if (!QFileInfo::exists(current) && QFileInfo(legacy).isDir())
        (void)::rename(nativePath(legacy).constData(), nativePath(current).constData());
    return current;
}

QString defaultDirectory()
{
    QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        data = QDir::home().filePath(QStringLiteral(".local/share"));
    return migrateLegacyDirectory(data);
}

std::optional<QByteArray> read(const QString& path)
{
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing path counts as "no file". Other failures, such as denied access, throw,
        // so the caller cannot mistake an unreadable file for an absent one.
        if (errno == ENOENT)
            return std::nullopt;
        throw TokenStoreError::file(errno);
    }
    QByteArray bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            throw TokenStoreError::file(err);
        }
        // Zero means end of file. An empty file therefore gives an empty array, not nullopt.
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    ::close(fd);
    return bytes;
}

void ensurePrivateDirectory(const QString& directory, int failureErrno)
{
    if (!QDir().mkpath(directory))
        throw TokenStoreError::file(failureErrno);
    // Runs for an existing folder too, since mkpath succeeds there without touching its mode.
    // Parent folders made by mkpath are not changed.
    if (::chmod(nativePath(directory).constData(), 0700) != 0)
        throw TokenStoreError::file(failureErrno);
}

// `target` must lie in `directory`: rename cannot cross file systems, and only `directory` is
// flushed afterwards.
void write(const QByteArray& bytes, const QString& target, const QString& directory)
{
    ensurePrivateDirectory(directory, EACCES);
    const QByteArray tempPath = nativePath(temporaryPath(directory));
    // O_EXCL refuses to reuse an existing file, and the mode is given at creation, so there is no
    // moment with wider permissions.
    int fd = ::open(tempPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw TokenStoreError::file(errno);
    // Captures fd by reference to see the -1 set after closing. The error arrives by value, read
    // before close and unlink can change errno. It throws, so the code after a call does not run.
    auto failWith = [&](int err) {
        closeQuietly(fd);
        ::unlink(tempPath.constData());
        throw TokenStoreError::file(err);
    };
    qsizetype written = 0;
    while (written < bytes.size()) {
        // May accept fewer bytes than asked: if 4096 of 10000 are taken, the next round starts at
        // 4096 and asks for 5904.
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failWith(errno);
        }
        written += n;
    }
    // Must come before the rename, or a crash could leave the target's name on content that never
    // reached the disk.
    if (::fsync(fd) != 0)
        failWith(errno);
    const int closed = ::close(fd);
    // Set even when close() failed: Linux frees the descriptor anyway, and a second close could
    // hit a file another thread has just opened.
    fd = -1;
    if (closed != 0)
        failWith(errno);
    // Once this succeeds the new content is in place, so an exception from the folder flush below
    // does not mean the target is unchanged.
    if (::rename(tempPath.constData(), nativePath(target).constData()) != 0)
        failWith(errno);
    // Without this a power loss could bring the previous file back, and with it a spent refresh token.
    syncDirectory(directory);
}

// Each call opens the lock file anew, and flock treats separate opens as rivals even within one
// process. A body that calls withLock again on the same file would wait until its timeout.
QCoro::Task<void> withLock(QString lockFile, QString directory, AccountFilesTiming timing,
                           std::shared_ptr<async::SerialExecutor> executor, std::function<QCoro::Task<void>()> body,
                           std::stop_token stop)
{
    auto open = [lockFile, directory]() -> int {
        ensurePrivateDirectory(directory, EIO);
        const int fd = ::open(nativePath(lockFile).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            throw TokenStoreError::file(errno);
        return fd;
    };
    const int fd = co_await executor->run(open);
    auto closeFd = [fd] { ::close(fd); };

    const auto deadline = async::ContinuousClock::now() + timing.lockTimeout;
    for (;;) {
        // LOCK_NB returns at once, so the executor is free between tries. errno is read inside the
        // task because it belongs to the thread that made the call.
        auto attempt = [fd]() -> int { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; };
        const int err = co_await executor->run(attempt);
        if (err == 0)
            break;
        if (err != EWOULDBLOCK && err != EINTR) {
            co_await executor->run(closeFd);
            throw TokenStoreError::file(err);
        }
        // Tested after a try, so even a zero timeout gets one attempt. The defaults, 60 s at 25
        // ms, allow about 2400.
        if (async::ContinuousClock::now() >= deadline) {
            co_await executor->run(closeFd);
            throw TokenStoreError::file(ETIMEDOUT);
        }
        // The stop token is consulted only while waiting; it is not passed on to the body once the
        // lock is held.
        const bool slept = co_await async::sleepFor(timing.lockPollInterval, stop);
        if (!slept) {
            co_await executor->run(closeFd);
            throw async::Cancelled();
        }
    }

    // co_await is not allowed inside a catch handler, so the exception is kept and thrown again
    // after the descriptor is closed.
    std::exception_ptr failure;
    try {
        co_await body();
    } catch (...) {
        failure = std::current_exception();
    }
    // Closing the descriptor releases the lock.
    co_await executor->run(closeFd);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tessary::AccountFiles
