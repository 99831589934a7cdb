/*
 * Keeps one token record per key as a JSON file: the blocking functions do the work, and the
 * coroutines run them on the executor. Token file, lock file and marker take their names from one
 * hash of the key, so stores with the same folder and key meet in the same files. A load without a
 * token file turns to the legacy item unless the marker stands. load, save and clear do not take
 * the lock themselves; a caller that needs several of them as one step runs them inside
 * withExclusiveLock.
 */
#include "Account/FileTokenStore.h"

#include "Account/TokenStoreError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <unistd.h>

namespace tessary {

namespace {

void writeMarker(const QString& marker, const QString& directory)
{
    try {
        AccountFiles::write({}, marker, directory);
    } catch (const TokenStoreError&) {
        // A missing marker only means the legacy item is looked at once more.
    }
}

} // namespace

FileTokenStore::FileTokenStore(QString directory, QString key, std::optional<LegacyMigration> migration,
                               AccountFilesTiming timing, std::shared_ptr<async::SerialExecutor> executor)
    : directory_(std::move(directory))
    , key_(std::move(key))
    , migration_(std::move(migration))
    , timing_(timing)
    , executor_(executor ? std::move(executor) : std::make_shared<async::SerialExecutor>())
{
}

// The encoded address names both the files and the legacy item, so even a trailing slash more or
// less gives a separate record.
FileTokenStore::FileTokenStore(const QUrl& baseURL, std::shared_ptr<async::SerialExecutor> executor)
    : FileTokenStore(AccountFiles::defaultDirectory(), baseURL.toString(QUrl::FullyEncoded),
                     LegacyMigration::keychain(QStringLiteral("Vorelly.account"), baseURL.toString(QUrl::FullyEncoded)),
                     {}, std::move(executor))
{
}

QString FileTokenStore::stem() const
{
    // 8 of the digest's 32 bytes become 16 hex digits: a fixed length, and no character of the key
    // that a file name could not hold.
    const QByteArray digest = QCryptographicHash::hash(key_.toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("tokens-") + QString::fromLatin1(digest.left(8).toHex());
}

QString FileTokenStore::fileURL() const
{
    return QDir(directory_).filePath(stem() + QStringLiteral(".json"));
}

QString FileTokenStore::lockFileURL() const
{
    return QDir(directory_).filePath(stem() + QStringLiteral(".lock"));
}

QString FileTokenStore::markerURL() const
{
    return fileURL() + QStringLiteral(".migrated");
}

QByteArray FileTokenStore::encode(const StoredTokens& tokens)
{
    return QJsonDocument(tokens.toJson()).toJson(QJsonDocument::Compact);
}

std::optional<StoredTokens> FileTokenStore::decode(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    // Well-formed JSON that is not an object, such as an array, is refused like broken text.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    try {
        return StoredTokens::fromJson(doc.object());
    } catch (const RecordDecodingError&) {
        return std::nullopt;
    }
}

std::optional<StoredTokens> FileTokenStore::loadBlocking() const
{
    // The first load is at start: a copy of the tokens that a killed write left must not outlive its run.
    AccountFiles::removeLeftovers(directory_);
    if (const auto bytes = AccountFiles::read(fileURL())) {
        auto tokens = decode(*bytes);
        // Thrown rather than returned as nothing, which the caller would read as "no tokens
        // stored". The legacy item is not tried in its place.
        if (!tokens)
            throw TokenStoreError::corrupted();
        return tokens;
    }
    if (!migration_ || QFileInfo::exists(markerURL()))
        return std::nullopt;
    std::optional<StoredTokens> result;
    if (const auto legacy = migration_->read ? migration_->read() : std::nullopt) {
        result = decode(*legacy);
        if (result) {
            try {
                // Saved before the legacy item is removed: if the write throws, the removal is
                // skipped.
                saveBlocking(*result);
                if (migration_->remove)
                    migration_->remove();
            } catch (const TokenStoreError&) {
                // Kept in the keychain; the record still serves this run.
            }
        }
    }
    writeMarker(markerURL(), directory_);
    return result;
}

void FileTokenStore::saveBlocking(const StoredTokens& tokens) const
{
    AccountFiles::write(encode(tokens), fileURL(), directory_);
}

void FileTokenStore::clearBlocking() const
{
    // The legacy item has to go too: with no token file and no marker, the next load would import
    // it and bring the cleared tokens back.
    if (migration_ && !QFileInfo::exists(markerURL()) && migration_->remove)
        migration_->remove();
    AccountFiles::removeLeftovers(directory_); // a signed-out user's tokens leave no copy behind
    // A file that is already gone counts as cleared, so clearing twice succeeds; other errors
    // reach the caller.
    if (::unlink(QFile::encodeName(fileURL()).constData()) != 0 && errno != ENOENT)
        throw TokenStoreError::file(errno);
    if (migration_)
        writeMarker(markerURL(), directory_);
}

FileTokenStore FileTokenStore::detached() const
{
    // Jobs never hold the worker itself: the last owner could otherwise be the worker's own thread.
    FileTokenStore copy = *this;
    // Without an executor the copy is fit for the blocking functions only; its coroutines would
    // dereference null.
    copy.executor_.reset();
    return copy;
}

QCoro::Task<std::optional<StoredTokens>> FileTokenStore::load()
{
    // Executor and job live in the coroutine's frame and the job carries its own copy of the
    // settings, so the store itself is not needed while the work runs.
    auto executor = executor_;
    auto job = [files = detached()] { return files.loadBlocking(); };
    co_return co_await executor->run(job);
}

QCoro::Task<void> FileTokenStore::save(StoredTokens tokens)
{
    auto executor = executor_;
    auto job = [files = detached(), tokens] { files.saveBlocking(tokens); };
    co_await executor->run(job);
}

QCoro::Task<void> FileTokenStore::clear()
{
    auto executor = executor_;
    auto job = [files = detached()] { files.clearBlocking(); };
    co_await executor->run(job);
}

QCoro::Task<void> FileTokenStore::withExclusiveLock(LockedBody body, std::stop_token stop)
{
    // The lock has its own file because clear() unlinks the token file, which would take the
    // lock's name away from other processes.
    co_await AccountFiles::withLock(lockFileURL(), directory_, timing_, executor_, std::move(body), std::move(stop));
}

} // namespace tessary
