#include "Account/AccessTokenProvider.h"

#include "Async/Cancelled.h"
#include "Core/BackendFailure.h"

#include <QCoreApplication>

namespace tessary {

namespace {

// Waits for a shared refresh to end. Its waiters may all have given up (a run that stopped meanwhile), and
// the provider acts on every end itself (a refused refresh signs out), so its error is no lost one.
QCoro::Task<> witnessEnd(async::TaskHandle<StoredTokens> refresh)
{
    try {
        co_await refresh.join();
    } catch (...) {
    }
}

} // namespace

AccessTokenProvider::AccessTokenProvider(std::shared_ptr<AccountAPI> api, std::shared_ptr<TokenStore> store,
                                         double refreshLeeway, Clock now)
    : api_(std::move(api))
    , store_(std::move(store))
    , now_(std::move(now))
    , refreshLeeway_(refreshLeeway)
{
    try {
        tokens_ = store_->loadBlocking();
    } catch (const TokenStoreError& e) {
        storeError_ = e;
    } catch (...) {
    }
    // Whatever the dates say: an expired pair is found out when a token is asked for.
    state_ = tokens_ ? AccountState::signedIn(tokens_->email) : AccountState::signedOut(SignedOutReason::notSignedIn);
    initialState_ = state_;
}

AccessTokenProvider::~AccessTokenProvider()
{
    observers_.finishAll();
}

std::shared_ptr<async::AsyncStream<AccountState>> AccessTokenProvider::states()
{
    return observers_.subscribe(state_);
}

void AccessTokenProvider::set(const AccountState& state)
{
    if (state == state_)
        return;
    state_ = state;
    observers_.publish(state);
}

double AccessTokenProvider::secondsLeft(const QDateTime& date) const
{
    return static_cast<double>(now_().msecsTo(date)) / 1000.0;
}

// QCoro 0.8 moves from a non-const lvalue given to co_return: members are returned as copies.
QCoro::Task<QString> AccessTokenProvider::accessToken(std::stop_token stop)
{
    auto self = shared_from_this();
    if (!tokens_)
        throw BackendFailure::signInRequired();
    if (secondsLeft(tokens_->accessExpiresAt) > refreshLeeway_)
        co_return QString(tokens_->accessToken);
    if (tokens_->refreshExpiresAt <= now_()) {
        co_await drop(SignedOutReason::sessionExpired, epoch_);
        throw BackendFailure::signInRequired();
    }
    std::exception_ptr failure;
    try {
        const StoredTokens fresh = co_await refreshShared(stop);
        co_return fresh.accessToken;
    } catch (const BackendFailure&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // A transient failure: requests go on while the old token has not run out.
    if (tokens_ && tokens_->accessExpiresAt > now_())
        co_return QString(tokens_->accessToken);
    std::rethrow_exception(failure);
}

QCoro::Task<QString> AccessTokenProvider::refreshAfterUnauthorized(QString rejected, std::stop_token stop)
{
    auto self = shared_from_this();
    if (!tokens_)
        throw BackendFailure::signInRequired();
    if (tokens_->accessToken != rejected)
        co_return QString(tokens_->accessToken); // someone else has refreshed meanwhile
    const StoredTokens fresh = co_await refreshShared(stop);
    co_return fresh.accessToken;
}

QCoro::Task<StoredTokens> AccessTokenProvider::refreshShared(std::stop_token stop)
{
    auto self = shared_from_this();
    async::TaskHandle<StoredTokens> task;
    if (inflight_ && inflight_->epoch == epoch_) {
        task = inflight_->task;
    } else {
        if (!tokens_)
            throw BackendFailure::signInRequired();
        task = async::spawn(QCoreApplication::instance(), &AccessTokenProvider::performRefresh, self, *tokens_, epoch_);
        inflight_ = Inflight { epoch_, task };
        auto witness = [task] { return witnessEnd(task); };
        async::spawn(QCoreApplication::instance(), witness);
    }
    // A caller that gives up leaves the refresh running for the others.
    auto result = co_await task.joinOrCancel(stop);
    if (!result)
        throw async::Cancelled();
    co_return std::move(*result);
}

QCoro::Task<StoredTokens> AccessTokenProvider::performRefresh(std::stop_token stop,
                                                              std::shared_ptr<AccessTokenProvider> self,
                                                              StoredTokens given, int epoch)
{
    auto out = std::make_shared<std::optional<RefreshOutcome>>();
    std::exception_ptr failure;
    try {
        TokenStore::LockedBody body = [self, given, epoch, out] { return lockedRefresh(self, given, epoch, out); };
        co_await self->store_->withExclusiveLock(body, stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self->inflight_ && self->inflight_->epoch == epoch)
        self->inflight_.reset();

    if (failure) {
        std::optional<bool> rejectedAsReused;
        try {
            std::rethrow_exception(failure);
        } catch (const AccountError& e) {
            if (e.kind() == AccountError::Kind::refreshRejected)
                rejectedAsReused = e.reused();
        } catch (...) {
        }
        if (rejectedAsReused) {
            co_await self->drop(*rejectedAsReused ? SignedOutReason::sessionRevoked : SignedOutReason::sessionExpired,
                                epoch);
            throw BackendFailure::signInRequired();
        }
        std::rethrow_exception(failure);
    }
    // A sign-in, sign-out or drop overtook this refresh.
    if (self->epoch_ != epoch || !*out)
        throw BackendFailure::signInRequired();

    const RefreshOutcome& outcome = **out;
    if (outcome.adopted) {
        self->tokens_ = outcome.tokens;
        self->set(AccountState::signedIn(outcome.tokens.email));
        co_return StoredTokens(outcome.tokens);
    }
    StoredTokens next = outcome.tokens;
    if (self->tokens_ && self->tokens_->email)
        next.email = self->tokens_->email;
    self->tokens_ = next;
    self->storeError_ = outcome.saveError;
    co_return next;
}

QCoro::Task<void> AccessTokenProvider::lockedRefresh(std::shared_ptr<AccessTokenProvider> self, StoredTokens given,
                                                     int epoch, std::shared_ptr<std::optional<RefreshOutcome>> out)
{
    std::optional<StoredTokens> stored;
    try {
        stored = co_await self->store_->load();
    } catch (...) {
        stored.reset();
    }
    StoredTokens source = given;
    if (stored && stored->refreshToken != given.refreshToken) {
        // Another process has refreshed: its pair serves unless it is itself about to run out. Our own
        // refresh token has been spent by then and must not be sent again.
        if (self->secondsLeft(stored->accessExpiresAt) > self->refreshLeeway_) {
            *out = RefreshOutcome { true, *stored, std::nullopt };
            co_return;
        }
        source = *stored;
    }
    const TokenPair pair = co_await self->api_->refresh(source.refreshToken);
    StoredTokens next(pair, source.email ? source.email : given.email);
    if (self->epoch_ != epoch)
        throw BackendFailure::signInRequired();
    std::optional<TokenStoreError> saveError;
    try {
        co_await self->store_->save(next);
    } catch (const TokenStoreError& e) {
        saveError = e;
    } catch (...) {
    }
    *out = RefreshOutcome { false, std::move(next), std::move(saveError) };
}

QCoro::Task<void> AccessTokenProvider::drop(SignedOutReason reason, int epoch)
{
    auto self = shared_from_this();
    if (epoch != epoch_)
        co_return; // a late failure of an old refresh does not sign out a newer sign-in
    ++epoch_;
    inflight_.reset();
    tokens_.reset();
    // Published before the file is cleared, so that a sign-in made meanwhile is never overtaken by it.
    set(AccountState::signedOut(reason));
    try {
        co_await store_->clear();
    } catch (const TokenStoreError& e) {
        storeError_ = e;
    } catch (...) {
        storeError_.reset();
    }
}

QCoro::Task<std::optional<TokenStoreError>> AccessTokenProvider::signIn(TokenPair pair, std::optional<QString> email)
{
    auto self = shared_from_this();
    ++epoch_;
    inflight_.reset(); // a refresh still running can no longer change anything
    const StoredTokens record(pair, email);
    tokens_ = record;
    set(AccountState::signedIn(email));
    std::optional<TokenStoreError> failure;
    try {
        co_await store_->save(record);
    } catch (const TokenStoreError& e) {
        failure = e;
    } catch (...) {
    }
    storeError_ = failure;
    co_return failure;
}

QCoro::Task<void> AccessTokenProvider::signOut()
{
    auto self = shared_from_this();
    const std::optional<StoredTokens> kept = tokens_;
    co_await drop(SignedOutReason::userRequested, epoch_);
    if (!kept)
        co_return;
    try {
        co_await api_->logout(kept->refreshToken, kept->accessToken);
    } catch (...) {
        // The local sign-out is complete; the server's answer changes nothing.
    }
}

} // namespace tessary
