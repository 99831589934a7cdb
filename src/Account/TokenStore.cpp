#include "Account/TokenStore.h"

namespace tessary {

QCoro::Task<void> TokenStore::withExclusiveLock(LockedBody body, std::stop_token)
{
    co_await body();
}

QCoro::Task<std::optional<StoredTokens>> InMemoryTokenStore::load()
{
    std::lock_guard guard(lock_);
    co_return tokens_;
}

QCoro::Task<void> InMemoryTokenStore::save(StoredTokens tokens)
{
    std::lock_guard guard(lock_);
    tokens_ = std::move(tokens);
    ++saveCount_;
    co_return;
}

QCoro::Task<void> InMemoryTokenStore::clear()
{
    std::lock_guard guard(lock_);
    tokens_.reset();
    co_return;
}

} // namespace tessary
