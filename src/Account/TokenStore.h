#pragma once

#include "Account/AccountRecords.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tessary {

// Where the token pair is kept. Errors are TokenStoreError.
class TokenStore {
public:
    virtual ~TokenStore() = default;

    virtual QCoro::Task<std::optional<StoredTokens>> load() = 0;
    // The same, at once on the calling thread: for start-up, before anything else can run.
    virtual std::optional<StoredTokens> loadBlocking() const = 0;
    virtual QCoro::Task<void> save(StoredTokens tokens) = 0;
    virtual QCoro::Task<void> clear() = 0;

    // Runs body under the store's exclusive lock and rethrows its error. By default there is no lock.
    using LockedBody = std::function<QCoro::Task<void>()>;
    virtual QCoro::Task<void> withExclusiveLock(LockedBody body, std::stop_token stop = {});
};

// A store in memory (tests and previews); nothing in the application builds one.
class InMemoryTokenStore : public TokenStore {
public:
    explicit InMemoryTokenStore(std::optional<StoredTokens> tokens = std::nullopt) : tokens_(std::move(tokens)) { }

    QCoro::Task<std::optional<StoredTokens>> load() override;
    std::optional<StoredTokens> loadBlocking() const override;
    QCoro::Task<void> save(StoredTokens tokens) override;
    QCoro::Task<void> clear() override;

    int saveCount() const
    {
        std::lock_guard guard(lock_);
        return saveCount_;
    }

private:
    mutable std::mutex lock_;
    std::optional<StoredTokens> tokens_;
    int saveCount_ = 0;
};

} // namespace tessary
