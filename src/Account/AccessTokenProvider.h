#pragma once

#include "Account/AccountAPI.h"
#include "Account/AccountState.h"
#include "Account/TokenStore.h"
#include "Account/TokenStoreError.h"
#include "Async/AsyncStream.h"
#include "Async/ObserverTable.h"
#include "Async/TaskHandle.h"
#include "Core/AccessTokenSource.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessary {

// The one owner of the signed-in user's token pair inside the process. Hands out access tokens and
// refreshes the pair when less than the leeway is left: one refresh per sign-in at a time in the process
// (every caller shares it), one at a time across processes (the store's exclusive lock), adopting a pair
// another process has already refreshed. Publishes the account state.
//
// Main thread only; its state is touched only by its own coroutines. Make it with std::make_shared: its
// coroutines keep it alive while they run.
class AccessTokenProvider : public AccessTokenSource, public std::enable_shared_from_this<AccessTokenProvider> {
public:
    using Clock = std::function<QDateTime()>;

    // Loads the stored pair at once; a failure leaves the user signed out and is kept in storeError().
    AccessTokenProvider(std::shared_ptr<AccountAPI> api, std::shared_ptr<TokenStore> store, double refreshLeeway,
                        Clock now);
    ~AccessTokenProvider() override;
    AccessTokenProvider(const AccessTokenProvider&) = delete;
    AccessTokenProvider& operator=(const AccessTokenProvider&) = delete;

    // A stream that gives the current state first, then every change.
    std::shared_ptr<async::AsyncStream<AccountState>> states();
    const AccountState& state() const { return state_; }
    const AccountState& initialState() const { return initialState_; }
    const std::optional<TokenStoreError>& storeError() const { return storeError_; }

    // The current access token, refreshed first when it is within the leeway. `stop` ends this caller's
    // wait for a shared refresh (async::Cancelled, unless the stored token is still valid); the refresh
    // goes on for the others.
    QCoro::Task<QString> accessToken(std::stop_token stop);
    // A token to retry with after the server refused `rejected`: the stored one when it already differs,
    // else a refreshed one. No fallback to the old token.
    QCoro::Task<QString> refreshAfterUnauthorized(QString rejected, std::stop_token stop);

    QCoro::Task<QString> accessToken() override { return accessToken(std::stop_token {}); }
    QCoro::Task<QString> refreshAfterUnauthorized(QString rejected) override
    {
        return refreshAfterUnauthorized(std::move(rejected), std::stop_token {});
    }

    // Holds in memory even when saving fails; gives the saving error.
    QCoro::Task<std::optional<TokenStoreError>> signIn(TokenPair pair, std::optional<QString> email);
    // Drops the pair locally, then tells the backend on a best-effort basis. Never throws.
    QCoro::Task<void> signOut();

    // Runs op with a token; after AccountError::unauthorized once more with a token from
    // refreshAfterUnauthorized.
    template<class T>
    QCoro::Task<T> authorized(std::function<QCoro::Task<T>(QString)> op, std::stop_token stop = {});

private:
    struct Inflight {
        int epoch = 0;
        async::TaskHandle<StoredTokens> task;
    };
    struct RefreshOutcome {
        bool adopted = false;
        StoredTokens tokens;
        std::optional<TokenStoreError> saveError; // exchanged only
    };

    void set(const AccountState& state);
    QCoro::Task<StoredTokens> refreshShared(std::stop_token stop);
    static QCoro::Task<StoredTokens> performRefresh(std::stop_token stop, std::shared_ptr<AccessTokenProvider> self,
                                                    StoredTokens given, int epoch);
    static QCoro::Task<void> lockedRefresh(std::shared_ptr<AccessTokenProvider> self, StoredTokens given, int epoch,
                                           std::shared_ptr<std::optional<RefreshOutcome>> out);
    QCoro::Task<void> drop(SignedOutReason reason, int epoch);
    // Seconds from now until `date`.
    double secondsLeft(const QDateTime& date) const;

    std::shared_ptr<AccountAPI> api_;
    std::shared_ptr<TokenStore> store_;
    Clock now_;
    double refreshLeeway_;
    std::optional<StoredTokens> tokens_;
    int epoch_ = 0;
    std::optional<Inflight> inflight_;
    async::ObserverTable<AccountState> observers_;
    AccountState state_;
    std::optional<TokenStoreError> storeError_;
    AccountState initialState_;
};

template<class T>
QCoro::Task<T> AccessTokenProvider::authorized(std::function<QCoro::Task<T>(QString)> op, std::stop_token stop)
{
    auto self = shared_from_this();
    const QString token = co_await accessToken(stop);
    try {
        co_return co_await op(token);
    } catch (const AccountError& e) {
        if (e.kind() != AccountError::Kind::unauthorized)
            throw;
    }
    const QString fresh = co_await refreshAfterUnauthorized(token, stop);
    co_return co_await op(fresh);
}

} // namespace tessary
