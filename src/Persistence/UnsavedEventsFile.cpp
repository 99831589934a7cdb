#include "Persistence/UnsavedEventsFile.h"

#include "Persistence/PersistenceError.h"
#include "Persistence/WriteAll.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::UnsavedEventsFile {

namespace {

QString isoDate(const QDateTime& date)
{
    return date.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace

QByteArray line(const QUuid& id, const QUuid& sessionID, const QDateTime& sessionStartedAt,
    const QDateTime& timestamp, const QString& kind, const QString& payload)
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), uuidText(id));
    object.insert(QStringLiteral("session_id"), uuidText(sessionID));
    object.insert(QStringLiteral("session_started_at"), isoDate(sessionStartedAt));
    object.insert(QStringLiteral("timestamp"), isoDate(timestamp));
    object.insert(QStringLiteral("kind"), kind);
    // The store encoded the payload itself: an object always.
    object.insert(QStringLiteral("payload"), QJsonDocument::fromJson(payload.toUtf8()).object());
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

void append(const QString& path, const QByteArray& lines)
{
    auto failure = [&](int error) {
        return PersistenceError::io(QStringLiteral("could not write ") + path + QStringLiteral(": ")
            + QString::fromLocal8Bit(std::strerror(error)));
    };
    // O_NOFOLLOW: a link planted in its place fails; O_NONBLOCK: so does a FIFO without a reader.
    const int fd = ::open(QFile::encodeName(path).constData(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        throw failure(errno);
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        throw failure(error);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        throw PersistenceError::io(QStringLiteral("could not write ") + path
            + QStringLiteral(": it is not a file of this user's alone"));
    }
    auto fail = [&](int error) {
        // Nothing half-written stays: the file keeps whole lines only.
        [[maybe_unused]] const int cut = ::ftruncate(fd, st.st_size);
        ::close(fd);
        throw failure(error);
    };
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        fail(errno);
    if (const int error = writeAll(fd, lines))
        fail(error);
    if (::fsync(fd) != 0)
        fail(errno);
    if (::close(fd) != 0)
        throw failure(errno);
}

} // namespace tessary::UnsavedEventsFile
