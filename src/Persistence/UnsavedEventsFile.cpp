#include "Persistence/UnsavedEventsFile.h"

#include "Core/ReadToEnd.h"
#include "Persistence/PersistenceError.h"
#include "Persistence/StoredPayload.h"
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

const QString keyID = QStringLiteral("id");
const QString keySessionID = QStringLiteral("session_id");
const QString keySessionStartedAt = QStringLiteral("session_started_at");
const QString keyTimestamp = QStringLiteral("timestamp");
const QString keyKind = QStringLiteral("kind");
const QString keyPayload = QStringLiteral("payload");
const QString keyPosition = QStringLiteral("position");

QString isoDate(const QDateTime& date)
{
    return date.toUTC().toString(Qt::ISODateWithMs);
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

PersistenceError failure(const QString& what, const QString& path, int error)
{
    return PersistenceError::io(what + path + QStringLiteral(": ") + errnoText(error));
}

std::optional<QUuid> uuid(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    const QUuid id = QUuid::fromString(value.toString());
    if (id.isNull())
        return std::nullopt;
    return id;
}

std::optional<QDateTime> date(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    const QDateTime parsed = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed.toUTC();
}

// The open file's status once it is one this user alone owns and reaches by this one name; otherwise the
// descriptor is closed and the failure thrown.
struct stat privateFileStatus(int fd, const QString& what, const QString& path)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        throw failure(what, path, error);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        throw PersistenceError::io(what + path + QStringLiteral(": it is not a file of this user's alone"));
    }
    return st;
}

} // namespace

QByteArray line(const Entry& entry)
{
    QJsonObject object;
    object.insert(keyID, uuidText(entry.id));
    object.insert(keySessionID, uuidText(entry.sessionID));
    object.insert(keySessionStartedAt, isoDate(entry.sessionStartedAt));
    object.insert(keyTimestamp, isoDate(entry.timestamp));
    object.insert(keyKind, entry.kind);
    // The store encoded the payload itself: an object always.
    object.insert(keyPayload, QJsonDocument::fromJson(entry.payload.toUtf8()).object());
    if (entry.position)
        object.insert(keyPosition, *entry.position);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<Entry> parse(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const auto id = uuid(object.value(keyID));
    const auto sessionID = uuid(object.value(keySessionID));
    const auto sessionStartedAt = date(object.value(keySessionStartedAt));
    const auto timestamp = date(object.value(keyTimestamp));
    const QJsonValue kind = object.value(keyKind);
    const QJsonValue payload = object.value(keyPayload);
    if (!id || !sessionID || !sessionStartedAt || !timestamp || !kind.isString() || !payload.isObject())
        return std::nullopt;
    Entry entry { *id, *sessionID, *sessionStartedAt, *timestamp, kind.toString(),
        QString::fromUtf8(QJsonDocument(payload.toObject()).toJson(QJsonDocument::Compact)), std::nullopt };
    const QJsonValue position = object.value(keyPosition);
    if (!position.isUndefined()) {
        // A whole number that a double holds exactly, as the store writes it.
        const double number = position.toDouble(-1);
        if (!position.isDouble() || number < 0 || number > 9007199254740992.0
            || number != static_cast<double>(static_cast<qint64>(number)))
            return std::nullopt;
        entry.position = static_cast<qint64>(number);
    }
    // The session must be able to load it: a payload the database would hold but never give back is not
    // written there.
    try {
        if (storedKind(StoredPayload::fromJson(payload.toObject()).payload()) != entry.kind)
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return entry;
}

namespace {

// The file's bytes; none when there is no file.
std::optional<QByteArray> readBytes(const QString& path)
{
    const QString what = QStringLiteral("could not read ");
    // O_NOFOLLOW: a link planted in its place is not read; O_NONBLOCK: nor does a FIFO hold the start up.
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw failure(what, path, errno);
    }
    privateFileStatus(fd, what, path);
    QByteArray data;
    if (const int error = readToEnd(fd, data); error != 0) {
        ::close(fd);
        throw failure(what, path, error);
    }
    ::close(fd);
    return data;
}

// The file's lines without their newlines, blank ones left out. A last line without its newline was cut
// short: it comes as it is, and does not parse.
QList<QByteArray> splitLines(const QByteArray& data)
{
    QList<QByteArray> out;
    for (const QByteArray& text : data.split('\n')) {
        if (!text.trimmed().isEmpty())
            out.append(text);
    }
    return out;
}

} // namespace

std::optional<Contents> read(const QString& path)
{
    const std::optional<QByteArray> data = readBytes(path);
    if (!data)
        return std::nullopt;
    Contents contents;
    for (const QByteArray& text : splitLines(*data)) {
        if (auto entry = parse(text))
            contents.entries.push_back(std::move(*entry));
        else
            contents.unreadable.append(text);
    }
    return contents;
}

void append(const QString& path, const QByteArray& lines)
{
    const QString what = QStringLiteral("could not write ");
    // O_NOFOLLOW: a link planted in its place fails; O_NONBLOCK: so does a FIFO without a reader.
    const int fd = ::open(QFile::encodeName(path).constData(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        throw failure(what, path, errno);
    const struct stat st = privateFileStatus(fd, what, path);
    auto fail = [&](int error) {
        // Nothing half-written stays: the file keeps whole lines only.
        [[maybe_unused]] const int cut = ::ftruncate(fd, st.st_size);
        ::close(fd);
        throw failure(what, path, error);
    };
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        fail(errno);
    if (const int error = writeAll(fd, lines))
        fail(error);
    if (::fsync(fd) != 0)
        fail(errno);
    if (::close(fd) != 0)
        throw failure(what, path, errno);
}

void dropSessions(const QString& path, const QSet<QUuid>& sessions)
{
    if (sessions.isEmpty())
        return;
    const std::optional<QByteArray> data = readBytes(path);
    if (!data)
        return;
    QByteArray kept;
    bool dropped = false;
    for (const QByteArray& text : splitLines(*data)) {
        const std::optional<Entry> entry = parse(text);
        if (entry && sessions.contains(entry->sessionID))
            dropped = true;
        else
            kept += text + '\n';
    }
    if (!dropped)
        return;
    if (kept.isEmpty())
        remove(path);
    else if (const int error = replaceFile(path, kept))
        throw failure(QStringLiteral("could not write "), path, error);
}

void remove(const QString& path)
{
    if (::unlink(QFile::encodeName(path).constData()) != 0) {
        if (errno == ENOENT)
            return;
        throw failure(QStringLiteral("could not delete "), path, errno);
    }
    syncFolderOf(path);
}

} // namespace tessary::UnsavedEventsFile
