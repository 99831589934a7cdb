#pragma once

#include "Account/AccountFiles.h"
#include "Account/LegacyMigration.h"
#include "Account/TokenStore.h"
#include "Async/SerialExecutor.h"

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace tessary {

// The token pair of one backend address in the account folder: "tokens-" and 16 hex digits of the
// address's SHA-256, shared by every process of the application under the lock file beside it. File work
// runs on the store's worker; copies share it. Loading and clearing also remove the temporary files that
// killed writes left in the folder (AccountFiles::removeLeftovers).
class FileTokenStore : public TokenStore {
public:
    FileTokenStore(QString directory, QString key, std::optional<LegacyMigration> migration,
                   AccountFilesTiming timing = {}, std::shared_ptr<async::SerialExecutor> executor = nullptr);
    // The default folder, the address's text as the key, and the legacy keychain item of that address.
    explicit FileTokenStore(const QUrl& baseURL, std::shared_ptr<async::SerialExecutor> executor = nullptr);

    const QString& directory() const { return directory_; }
    const QString& key() const { return key_; }
    QString fileURL() const;
    QString lockFileURL() const;
    QString markerURL() const;

    QCoro::Task<std::optional<StoredTokens>> load() override;
    QCoro::Task<void> save(StoredTokens tokens) override;
    QCoro::Task<void> clear() override;
    QCoro::Task<void> withExclusiveLock(LockedBody body, std::stop_token stop = {}) override;

    // The same operations, blocking, for callers already on a worker.
    std::optional<StoredTokens> loadBlocking() const override;
    void saveBlocking(const StoredTokens& tokens) const;
    void clearBlocking() const;

    static QByteArray encode(const StoredTokens& tokens);
    static std::optional<StoredTokens> decode(const QByteArray& bytes);

private:
    QString stem() const;
    FileTokenStore detached() const;

    QString directory_;
    QString key_;
    std::optional<LegacyMigration> migration_;
    AccountFilesTiming timing_;
    std::shared_ptr<async::SerialExecutor> executor_;
};

} // namespace tessary
