#include "Core/AppLogFile.h"

#include "Core/DiagnosticLog.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tessary::AppLogFile {

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// Creates the folder when missing; then it must be a real directory (not a link to one) owned by us,
// and ends with mode 0700. Checked through a descriptor so the mode change cannot follow a link.
bool prepareFolder(const QString& path)
{
    const QByteArray p = native(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0) {
        if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (::lstat(p.constData(), &st) != 0)
            return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;

    const int fd = ::open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened {};
    const bool ok = ::fstat(fd, &opened) == 0 && S_ISDIR(opened.st_mode) && opened.st_uid == ::geteuid()
        && ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

// The log that standard error was made, once redirected: its home and the file itself.
struct Redirected {
    QString home;
    dev_t device = 0;
    ino_t inode = 0;
};

// Guards `redirected()` and makes rotations one at a time.
std::mutex& rotationLock()
{
    static std::mutex m;
    return m;
}

std::optional<Redirected>& redirected()
{
    static std::optional<Redirected> log;
    return log;
}

// Makes `fd` standard error and closes it; the file's identity, nothing when that fails (`fd` is closed then
// too).
std::optional<std::pair<dev_t, ino_t>> becomeStderr(int fd)
{
    struct stat st { };
    const bool known = ::fstat(fd, &st) == 0;
    if (!known || ::dup2(fd, STDERR_FILENO) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    if (fd != STDERR_FILENO)
        ::close(fd);
    return std::pair { st.st_dev, st.st_ino };
}

} // namespace

QString directory(const QString& home)
{
    return QDir(home).filePath(QStringLiteral(".interview-tessary/logs"));
}

QString url(const QString& home)
{
    return QDir(directory(home)).filePath(QStringLiteral("app.log"));
}

QString previousLog(const QString& logPath)
{
    return logPath + QStringLiteral(".1");
}

bool shouldRedirect(quint16 stderrMode, bool isTTY)
{
    if (isTTY)
        return false;
    return !S_ISREG(stderrMode) && !S_ISFIFO(stderrMode);
}

bool rotateIfNeeded(const QString& logPath, qint64 limit)
{
    struct stat st {};
    // lstat: a link in place of the log is left for the open to refuse, never moved aside.
    if (::lstat(native(logPath).constData(), &st) != 0)
        return false;
    if (st.st_size <= limit)
        return false;
    const QByteArray previous = native(previousLog(logPath));
    ::unlink(previous.constData());
    return ::rename(native(logPath).constData(), previous.constData()) == 0;
}

std::optional<int> openLogFile(const QString& home)
{
    const QString logs = directory(home);
    if (!prepareFolder(QDir(home).filePath(QStringLiteral(".interview-tessary"))) || !prepareFolder(logs))
        return std::nullopt;

    const QString path = url(home);
    rotateIfNeeded(path, maxBytes);

    // Non-blocking for the open itself (a FIFO planted in place of the log must not hang the launch).
    const int fd = ::open(native(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          0600);
    if (fd < 0)
        return std::nullopt;

    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return std::nullopt;
    }

    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::optional<QString> redirectStderrIfDetached(const QString& home)
{
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) == 0
        && !shouldRedirect(static_cast<quint16>(st.st_mode), ::isatty(STDERR_FILENO) == 1))
        return std::nullopt;

    const std::optional<int> fd = openLogFile(home);
    if (!fd) {
        DiagnosticLog::write(QStringLiteral(
            "[log] log file is unsafe or unavailable (symlink, foreign owner, no permissions): stderr not redirected"));
        return std::nullopt;
    }
    const auto file = becomeStderr(*fd);
    if (!file)
        return std::nullopt;
    {
        std::lock_guard guard(rotationLock());
        redirected() = Redirected { home, file->first, file->second };
    }
    DiagnosticLog::setAfterWrite(&rotateIfGrown);
    return url(home);
}

void rotateIfGrown()
{
    std::unique_lock guard(rotationLock(), std::try_to_lock);
    if (!guard.owns_lock() || !redirected())
        return;
    struct stat st { };
    // Standard error that was pointed elsewhere since is not ours to move.
    if (::fstat(STDERR_FILENO, &st) != 0 || st.st_dev != redirected()->device
        || st.st_ino != redirected()->inode || st.st_size <= maxBytes)
        return;
    // The same steps as at launch: the grown log moves to app.log.1 and a fresh one is checked and opened.
    const std::optional<int> fd = openLogFile(redirected()->home);
    const auto file = fd ? becomeStderr(*fd) : std::nullopt;
    if (!file) {
        redirected().reset(); // not retried after every line; the old file still takes them
        return;
    }
    redirected()->device = file->first;
    redirected()->inode = file->second;
}

} // namespace tessary::AppLogFile
