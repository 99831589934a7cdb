/*
 * Reads, checks and writes the user's configuration file. load() and readDocument() share
 * readChecked() for the tests on the file itself; load() then parses the bytes and resolves the
 * secrets, while readDocument() returns the JSON with its references as written. writeDocument()
 * makes the folder private, fills a temporary file beside the target and renames it into place, so
 * a reader finds either the old document or the new one. Refused or failed reads throw
 * ConfigError, failed writes ConfigWriteError.
 */
#include "Config/UserConfiguration.h"

#include "Config/ConfigError.h"
#include "Config/ConfigParser.h"
#include "Config/SecretReference.h"
#include "Core/ReadToEnd.h"
#include "Localization/Localizer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QStringDecoder>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

// sentence_ is declared before utf8_, so it is already filled when the bytes are made from it. The
// bytes are kept as a member because what() returns a pointer into them, which must live as long
// as the exception.
ConfigWriteError::ConfigWriteError(QString sentence)
    : sentence_(std::move(sentence))
    , utf8_(sentence_.toUtf8())
{
}

const char* ConfigWriteError::what() const noexcept
{
    return utf8_.constData();
}

namespace UserConfiguration {

namespace {

QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

QString systemReason(int error)
{
    return qt_error_string(error);
}

ConfigError refused(const QString& path, const char* reason)
{
    return ConfigError::unreadable(path, Localizer::string(reason));
}

// Why a file at `path` with status `st` is not one this program reads; nothing when it is.
std::optional<ConfigError> refusal(const QString& path, const struct stat& st)
{
    // Only the lstat() status can show a link; fstat() on the opened file describes the file
    // itself.
    if (S_ISLNK(st.st_mode))
        return refused(path, "it is a symbolic link; keep the configuration in a file of its own there");
    if (!S_ISREG(st.st_mode))
        return refused(path, "it is not a regular file");
    // The effective user counts: a process running as root refuses a file owned by user 1000.
    if (st.st_uid != ::geteuid())
        return refused(path, "it belongs to another user; only a file of your own is read");
    return std::nullopt;
}

// The mode is taken from the open descriptor, so load() judges the permissions of the very file
// the bytes came from.
struct FileContents {
    QByteArray bytes;
    mode_t mode = 0;
};

// The file's bytes after the checks of every file read from the user's folders: not a link, a regular
// file, the user's own, UTF-8 text. Throws ConfigError.
FileContents readChecked(const QString& path)
{
    const QByteArray native = nativePath(path);
    struct stat st { };
    if (::lstat(native.constData(), &st) != 0) {
        // ENOENT covers a missing parent folder too. Other failures, such as a folder that may not
        // be searched, are reported as unreadable with the system's reason.
        if (errno == ENOENT)
            throw ConfigError::notFound(path);
        throw ConfigError::unreadable(path, systemReason(errno));
    }
    if (auto refusedFile = refusal(path, st))
        throw *refusedFile;

    // O_NOFOLLOW and the second look at the open file: what was checked is what is read, even when the
    // entry is swapped in between. O_NONBLOCK: a FIFO put there does not hold the start up.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // O_NOFOLLOW fails with ELOOP when a link took the file's place after lstat(), so the user
        // gets the same sentence as for a link found at first.
        if (errno == ELOOP)
            throw refused(path, "it is a symbolic link; keep the configuration in a file of its own there");
        throw ConfigError::unreadable(path, systemReason(errno));
    }
    if (::fstat(fd, &st) != 0) {
        // close() may change errno, so the reason is saved before it.
        const int error = errno;
        ::close(fd);
        throw ConfigError::unreadable(path, systemReason(error));
    }
    if (auto refusedFile = refusal(path, st)) {
        ::close(fd);
        throw *refusedFile;
    }
    FileContents contents;
    contents.mode = st.st_mode;
    if (const int error = readToEnd(fd, contents.bytes); error != 0) {
        ::close(fd);
        throw ConfigError::unreadable(path, systemReason(error));
    }
    ::close(fd);

    // decode() works only once its result becomes a string.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Stateless makes a sequence cut off at the end of the file an error instead of holding it
    // back for a next chunk. The decoded text is dropped; the caller gets the original bytes.
    if (const QString text = decoder.decode(contents.bytes); decoder.hasError())
        throw refused(path, "it is not UTF-8 text");
    return contents;
}

// Whether one of the document's api_key values is the key itself rather than a reference to it.
bool holdsLiteralKey(const QByteArray& bytes)
{
    // Missing sections and values of the wrong type become empty objects or undefined values, so
    // the lookups below answer false for them instead of failing.
    const QJsonObject top = QJsonDocument::fromJson(bytes).object();
    // "abc" is literal; "env:KEY", an empty string and a number are not.
    auto literal = [](const QJsonValue& section) {
        const QJsonValue key = section.toObject().value(QStringLiteral("api_key"));
        return key.isString() && !key.toString().isEmpty() && !isSecretReference(key.toString());
    };
    if (literal(top.value(QStringLiteral("llm"))) || literal(top.value(QStringLiteral("llm_fallback")))
        || literal(top.value(QStringLiteral("question_detection")).toObject().value(QStringLiteral("llm"))))
        return true;
    const QJsonValue stt = top.value(QStringLiteral("stt"));
    // `stt` may be one section or a list of them; in a list a single literal key is enough.
    if (stt.isArray()) {
        const QJsonArray items = stt.toArray();
        return std::any_of(items.begin(), items.end(), literal);
    }
    return literal(stt);
}

ConfigWriteError writeFailure(const QString& path, int error)
{
    return ConfigWriteError(Localizer::string(
        QStringLiteral("Could not save the configuration %1$@: %2$@"), { path, systemReason(error) }));
}

// Creates `folder` (0700) when missing and keeps it 0700: the file in it may hold keys.
void ensurePrivateFolder(const QString& folder, const QString& path)
{
    const QByteArray native = nativePath(folder);
    struct stat st { };
    // stat() follows links, so a folder that is a link to another folder is accepted, unlike a
    // linked configuration file.
    if (::stat(native.constData(), &st) != 0) {
        const QString parent = QFileInfo(folder).absolutePath();
        // mkpath() tells only success or failure, so the reason is taken from errno, or EACCES
        // when errno is unset.
        if (!QDir().mkpath(parent))
            throw writeFailure(path, errno ? errno : EACCES);
        // EEXIST means something appeared at that name since the stat() above; the next stat()
        // finds out what it is.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            throw writeFailure(path, errno);
        if (::stat(native.constData(), &st) != 0)
            throw writeFailure(path, errno);
    }
    if (!S_ISDIR(st.st_mode))
        throw writeFailure(path, ENOTDIR);
    // 077 masks the group and other bits: 0755 leaves 055 and leads to chmod(), 0700 leaves 0 and
    // is not touched. A folder of another owner keeps its mode.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(native.constData(), 0700) != 0)
        throw writeFailure(path, errno);
}

} // namespace

QString path()
{
    // The XDG rules ignore a relative XDG_CONFIG_HOME.
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty() || !QDir::isAbsolutePath(configHome))
        configHome = QDir::homePath() + QStringLiteral("/.config");
    return configHome + QStringLiteral("/Interview Tessary/config.json");
}

bool isPresent(const QString& path)
{
    struct stat st { };
    return ::lstat(nativePath(path).constData(), &st) == 0;
}

ConfigEnvironment processEnvironment()
{
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    ConfigEnvironment environment;
    // A variable set to nothing stays in the map with an empty value; resolveSecretReference()
    // treats it as missing.
    for (const QString& name : system.keys())
        environment.insert(name, system.value(name));
    return environment;
}

AppConfig load(const QString& path, const ConfigEnvironment& environment, const KeyringLookup& keyring)
{
    const FileContents contents = readChecked(path);
    AppConfig config = AppConfig::parse(contents.bytes, environment, keyring);
    // Mode 0644 with a literal key gives the warning; 0600, or 0644 with references only, does
    // not. The mode is tested first, so the document is parsed a second time only when others can
    // read it.
    if ((contents.mode & (S_IRGRP | S_IROTH)) != 0 && holdsLiteralKey(contents.bytes))
        config.warnings.append(Localizer::string(
            QStringLiteral("%1$@ can be read by other users and holds a key written in it: run chmod 600 "
                           "\"%2$@\" or keep the key in the keyring (Services page)"),
            { QFileInfo(path).fileName(), path }));
    return config;
}

QJsonObject readDocument(const QString& path)
{
    // A dangling link counts as present, so it goes on to readChecked() and is refused there
    // instead of passing for a missing file.
    if (!isPresent(path))
        return {};
    const FileContents contents = readChecked(path);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(contents.bytes, &error);
    // A top level such as [] parses without an error but is not an object, so it goes on to the
    // error path below.
    if (error.error == QJsonParseError::NoError && document.isObject())
        return document.object();
    // The same error as loading it: the parser's own judgement of the top level.
    try {
        (void)ConfigParser::decode(contents.bytes);
    } catch (const ConfigDecodingError& failure) {
        throw ConfigParser::map(failure);
    }
    // Reached when decode() accepts what was refused above: the caller still gets an error, never
    // an empty document in place of the file's content.
    throw ConfigError::invalidJSON(Localizer::string(QStringLiteral("syntax error or invalid structure")));
}

void writeDocument(const QString& path, const QJsonObject& document)
{
    const QString folder = QFileInfo(path).absolutePath();
    ensurePrivateFolder(folder, path);

    const QByteArray target = nativePath(path);
    struct stat st { };
    // rename() would replace the link itself with a plain file and leave its target unchanged, so
    // a link is refused before anything is written. A target that does not exist yet is fine.
    if (::lstat(target.constData(), &st) == 0 && S_ISLNK(st.st_mode))
        throw ConfigWriteError(Localizer::string(
            QStringLiteral("Could not save the configuration %1$@: it is a symbolic link, which is not written through"),
            { path }));

    // In the target's own folder, because rename() cannot cross file systems. mkostemp() writes
    // the name it chose over the XXXXXX in `temp`, and the later steps use that.
    QByteArray temp = nativePath(folder + QStringLiteral("/.config.json.tmp-XXXXXX"));
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        throw writeFailure(path, errno);
    // The error comes in as an argument, read from errno before close() and unlink() can change
    // it. `open` is false once close() has been called, even if that failed: the descriptor number
    // may already belong to another thread's file.
    auto fail = [&](int error, bool open) {
        if (open)
            ::close(fd);
        ::unlink(temp.constData());
        return writeFailure(path, error);
    };
    // Before a byte is written: the file may hold keys.
    if (::fchmod(fd, 0600) != 0)
        throw fail(errno, true);
    const QByteArray text = QJsonDocument(document).toJson(QJsonDocument::Indented);
    qsizetype written = 0;
    // write() may take only part of the text: if 4096 of 5000 bytes go out, the next round sends
    // the remaining 904.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.constData() + written, size_t(text.size() - written));
        if (n < 0) {
            // A signal came before any byte was taken, so the same range is tried again.
            if (errno == EINTR)
                continue;
            throw fail(errno, true);
        }
        written += n;
    }
    // The data must be on disk before the rename; otherwise a power loss could leave the final
    // name on an empty or partial file.
    if (::fsync(fd) != 0)
        throw fail(errno, true);
    if (::close(fd) != 0)
        throw fail(errno, false);
    // The old file is untouched up to here, and rename() swaps the entry in one step.
    if (::rename(temp.constData(), target.constData()) != 0)
        throw fail(errno, false);
    // The rename itself reaches the disk only with the folder's entries.
    const int folderFd = ::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new document is already in place, so a folder that cannot be opened or flushed is not
    // reported as a failed write.
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
}

} // namespace UserConfiguration

} // namespace tessary
