#include "Account/TokenStore.h"

namespace tessary {

QCoro::Task<void> TokenStore::withExclusiveLock(LockedBody body, std::stop_token)
{
    co_await body();
}

QCoro::Task<std::optional<StoredTokens>> InMemoryTokenStore::load()
{
    std::optional<StoredTokens> copy;
    {
        std::lock_guard guard(lock_);
        copy = tokens_; // a copy: QCoro moves from what co_return names
    }
    co_return copy;
}

std::optional<StoredTokens> InMemoryTokenStore::loadBlocking() const
{
    std::lock_guard guard(lock_);
    return tokens_;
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
