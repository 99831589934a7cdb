/*
 * Drives an AccessTokenProvider against a scripted API, a token store and a clock that the tests
 * set by hand. Most tests put a token pair in the store, script what a refresh or logout will
 * answer, then ask for a token and check the token, the number of API calls, the account state and
 * what the store still holds. The coroutines are run to their end on the Qt event loop by
 * runUntilDone. Tests about overlapping work hold the refresh reply back, act in the meantime and
 * then let the reply go, so the order of events is fixed by the test.
 */
#include "Account/AccessTokenProvider.h"
#include "Account/FileTokenStore.h"
#include "AccountTestSupport.h"
#include "Async/QtCompat.h"
#include "Core/BackendFailure.h"
#include "support/QtMessageCatcher.h"
#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QDateTime>
#include <QProcess>
#include <gtest/gtest.h>

using namespace tessary;
using namespace std::chrono_literals;
using tessary::test::failing;
using tessary::test::runUntilDone;
using tessary::test::ScriptedAPI;

namespace {

// The moment that the expiry dates in these tests are counted from. It is a constant, so boundary
// cases such as exactly 300 seconds left come out the same on every run.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'800'000'000, async::utc());

// Both durations are seconds from kNow and may be negative: -5 gives a token that ran out five
// seconds before. The name goes into both tokens, so "access-old" or "refresh-other" in an
// expectation tells which pair was used. Moving the test clock does not move these dates.
TokenPair pair(const QString& name, qint64 accessLeft, qint64 refreshLeft = 86400)
{
    return TokenPair { QStringLiteral("access-") + name, kNow.addSecs(accessLeft),
        QStringLiteral("refresh-") + name, kNow.addSecs(refreshLeft) };
}

// The refresh token lasts a day unless a test says otherwise, so by default the access token's
// time alone decides whether a refresh is due.
StoredTokens stored(const QString& name, qint64 accessLeft,
    std::optional<QString> email = QStringLiteral("a@b.co"), qint64 refreshLeft = 86400)
{
    return StoredTokens(pair(name, accessLeft, refreshLeft), std::move(email));
}

// The error a task threw, if any (a task cannot give an exception_ptr itself).
struct Outcome {
    // Null when the task ended without throwing.
    std::exception_ptr error;
};

// Turns a throw into a value, so a spawned task that runs this can be joined without the join
// throwing. Everything is caught, async::Cancelled included, and the task's own result is dropped.
template <class T> QCoro::Task<Outcome> failureOf(QCoro::Task<T> task)
{
    try {
        co_await task;
    } catch (...) {
        co_return Outcome { std::current_exception() };
    }
    co_return Outcome {};
}

// An exception_ptr can only be inspected by throwing it again. A null pointer skips the rethrow
// and gives false, as does an exception of another type.
bool isSignInRequired(const std::exception_ptr& e)
{
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const BackendFailure& b) {
        return b == BackendFailure::signInRequired();
    } catch (...) {
    }
    return false;
}

// Googletest builds a new fixture for each test, so call counts, store and clock start afresh
// every time.
class ProviderTest : public ::testing::Test {
protected:
    // Puts a new store in the fixture and hands the same one to the provider, so a test can look
    // into it afterwards. A second call in one test replaces the member, while the earlier
    // provider goes on with its own store. The 300 is the leeway in seconds. The lambda shares the
    // clock by pointer, so a later write to *clock is seen by the provider.
    std::shared_ptr<AccessTokenProvider> make(std::optional<StoredTokens> initial)
    {
        store = std::make_shared<InMemoryTokenStore>(std::move(initial));
        return std::make_shared<AccessTokenProvider>(api, store, 300, [clock = clock] { return *clock; });
    }
    // Gives tasks that are still ending a moment on the event loop while the API, the store and
    // the clock are still there.
    void TearDown() override { test::spinFor(20ms); }

    std::shared_ptr<ScriptedAPI> api = std::make_shared<ScriptedAPI>();
    std::shared_ptr<InMemoryTokenStore> store;
    std::shared_ptr<QDateTime> clock = std::make_shared<QDateTime>(kNow);
};

// The provider is a by-value parameter because parameters are copied into the coroutine frame and
// live as long as it does. Captures of a lambda live in the lambda object instead, which is why
// the coroutine lambdas in these tests take the provider as an argument too.
QCoro::Task<QString> tokenOf(std::shared_ptr<AccessTokenProvider> p)
{
    co_return co_await p->accessToken();
}

// Seconds left on each token, then what must follow: the number of refresh calls, the token handed
// out and the state afterwards.
struct LeewayCase {
    qint64 accessLeft;
    qint64 refreshLeft;
    int refreshes;
    std::optional<QString> token; // none: signInRequired
    AccountState state;
};

class LeewayTest : public ProviderTest, public ::testing::WithParamInterface<LeewayCase> { };

TEST_P(LeewayTest, DecidesByTheTimeLeft)
{
    const LeewayCase c = GetParam();
    api->refreshes.otherwise = [] { return pair(QStringLiteral("new"), 900); };
    auto provider
        = make(stored(QStringLiteral("old"), c.accessLeft, QStringLiteral("a@b.co"), c.refreshLeft));
    std::optional<QString> token;
    std::exception_ptr failure;
    try {
        // A run that does not finish becomes an empty string here. That equals neither an expected
        // token nor the missing one, so it cannot pass for a sign-in error.
        token = runUntilDone(tokenOf(provider)).value_or(QString());
    } catch (...) {
        failure = std::current_exception();
    }
    EXPECT_EQ(token, c.token);
    // Ties the two results together: signInRequired must be thrown when no token is expected, and
    // must not be when one is.
    EXPECT_EQ(!c.token, isSignInRequired(failure));
    EXPECT_EQ(api->refreshes.calls, c.refreshes);
    EXPECT_EQ(provider->state(), c.state);
    // Being signed out for an expired session also empties the store.
    EXPECT_EQ(store->loadBlocking().has_value(), c.token.has_value());
}

// With 300 seconds left the token is within the leeway and one call brings "access-new"; with 301
// the old one is returned and the API is not called. In the third case the refresh token has 0
// seconds left, so no call is tried and the session ends. In the last, the access token ran out
// ten seconds ago, but one second on the refresh token is enough.
INSTANTIATE_TEST_SUITE_P(Boundaries, LeewayTest,
    ::testing::Values(
        // Exactly the leeway left is refreshed; one second more is not.
        LeewayCase {
            300, 86400, 1, QStringLiteral("access-new"), AccountState::signedIn(QStringLiteral("a@b.co")) },
        LeewayCase {
            301, 86400, 0, QStringLiteral("access-old"), AccountState::signedIn(QStringLiteral("a@b.co")) },
        // A refresh token whose expiry is now counts as expired.
        LeewayCase { 10, 0, 0, std::nullopt, AccountState::signedOut(SignedOutReason::sessionExpired) },
        LeewayCase {
            -10, 1, 1, QStringLiteral("access-new"), AccountState::signedIn(QStringLiteral("a@b.co")) }));

TEST_F(ProviderTest, StartsFromTheStoredPairAndPublishesOnlyChanges)
{
    auto signedOut = make(std::nullopt);
    EXPECT_EQ(signedOut->initialState(), AccountState::signedOut(SignedOutReason::notSignedIn));

    auto provider = make(stored(QStringLiteral("old"), -100)); // expired dates still count as signed in
    EXPECT_EQ(provider->initialState(), AccountState::signedIn(QStringLiteral("a@b.co")));
    auto states = provider->states();
    auto body = [](std::shared_ptr<AccessTokenProvider> p) -> QCoro::Task<void> {
        // The tokens differ from the stored ones but the e-mail is the same, and the state
        // compares equal.
        co_await p->signIn(pair(QStringLiteral("x"), 900), QStringLiteral("a@b.co")); // equal: not yielded
        co_await p->signIn(pair(QStringLiteral("y"), 900), QStringLiteral("c@d.co"));
        co_await p->signOut();
    };
    ASSERT_TRUE(runUntilDone(body(provider)));
    std::vector<AccountState> seen;
    auto collect = [](std::shared_ptr<async::AsyncStream<AccountState>> s,
                       std::vector<AccountState>* out) -> QCoro::Task<void> {
        // Three reads match the three states expected: the one at the start, the new e-mail and
        // the sign-out. The states were buffered while the first coroutine ran, so they can be
        // read afterwards.
        for (int i = 0; i < 3; ++i) {
            auto v = co_await s->next();
            if (v)
                out->push_back(*v);
        }
    };
    ASSERT_TRUE(runUntilDone(collect(states, &seen)));
    EXPECT_EQ(seen,
        (std::vector<AccountState> { AccountState::signedIn(QStringLiteral("a@b.co")),
            AccountState::signedIn(QStringLiteral("c@d.co")),
            AccountState::signedOut(SignedOutReason::userRequested) }));
    // Nothing may be left over, otherwise the repeated sign-in would have yielded a state of its
    // own.
    EXPECT_EQ(states->buffered(), 0u);
    // The logout carries the refresh token of the latest pair, not of the one loaded at the start.
    EXPECT_EQ(api->logouts.arguments, QStringList { QStringLiteral("refresh-y") });
}

// Collects tokens and failures apart, so one waiter's failure does not hide those of the others.
// The vector behind the pointer must outlive the run.
QCoro::Task<std::vector<std::exception_ptr>> concurrently(
    std::shared_ptr<AccessTokenProvider> p, int n, std::vector<QString>* tokens)
{
    std::vector<async::TaskHandle<QString>> handles;
    // All tasks are spawned before the first join. Joining inside this loop would run them one
    // after another, and they would never share a refresh.
    for (int i = 0; i < n; ++i)
        handles.push_back(async::spawn(QCoreApplication::instance(), &tokenOf, p));
    std::vector<std::exception_ptr> failures;
    for (auto& h : handles) {
        try {
            tokens->push_back(co_await h.join());
        } catch (...) {
            failures.push_back(std::current_exception());
        }
    }
    co_return failures;
}

// Whether the server calls the refresh token reused decides the reason given for the sign-out.
struct RejectionCase {
    bool reused;
    SignedOutReason reason;
};

class RejectionTest : public ProviderTest, public ::testing::WithParamInterface<RejectionCase> { };

TEST_P(RejectionTest, SignsOutAndEveryWaiterHearsSignInRequired)
{
    api->refreshes.otherwise = failing<TokenPair>(AccountError::refreshRejected(GetParam().reused));
    auto provider = make(stored(QStringLiteral("old"), 10));
    std::vector<QString> tokens;
    const auto failures = runUntilDone(concurrently(provider, 3, &tokens));
    ASSERT_TRUE(failures);
    EXPECT_TRUE(tokens.empty());
    ASSERT_EQ(failures->size(), 3u);
    for (const auto& f : *failures)
        EXPECT_TRUE(isSignInRequired(f));
    // Three waiters, one call: they share the refresh under way, and its refusal reaches each of
    // them.
    EXPECT_EQ(api->refreshes.calls, 1);
    EXPECT_EQ(provider->state(), AccountState::signedOut(GetParam().reason));
    EXPECT_FALSE(store->loadBlocking());
}

INSTANTIATE_TEST_SUITE_P(Reasons, RejectionTest,
    ::testing::Values(RejectionCase { false, SignedOutReason::sessionExpired },
        RejectionCase { true, SignedOutReason::sessionRevoked }));

// With 100 seconds left the token is inside the leeway, so a refresh is tried. It fails on the
// network, and the old token, still valid for those 100 seconds, is handed out instead.
TEST_F(ProviderTest, TransientFailureKeepsTheOldTokenWhileItIsValid)
{
    api->refreshes.otherwise = failing<TokenPair>(AccountError(AccountError::Kind::network));
    auto provider = make(stored(QStringLiteral("old"), 100));
    EXPECT_EQ(runUntilDone(tokenOf(provider)), QStringLiteral("access-old"));
    EXPECT_EQ(api->refreshes.calls, 1);
    // After a 401 there is no falling back to the refused token.
    auto retry = [](std::shared_ptr<AccessTokenProvider> p) -> QCoro::Task<QString> {
        co_return co_await p->refreshAfterUnauthorized(QStringLiteral("access-old"));
    };
    EXPECT_THROW(runUntilDone(retry(provider)), AccountError);
    EXPECT_EQ(api->refreshes.calls, 2);

    *clock = kNow.addSecs(101);
    // The clock is now 101 seconds on and the old token had 100, so there is nothing to fall back
    // on and the network error reaches the caller.
    EXPECT_THROW(runUntilDone(tokenOf(provider)), AccountError);
    // A network failure says nothing about the session, so the user stays signed in and the store
    // keeps its tokens for a later try.
    EXPECT_EQ(provider->state(), AccountState::signedIn(QStringLiteral("a@b.co")));
    EXPECT_TRUE(store->loadBlocking());
}

// The refused token is "access-before" but the provider already holds "access-now". The pair was
// replaced in the meantime, so the current token is the answer and a refresh would be wasted.
TEST_F(ProviderTest, AStaleRejectionGetsTheStoredTokenWithoutACall)
{
    auto provider = make(stored(QStringLiteral("now"), 900));
    auto retry = [](std::shared_ptr<AccessTokenProvider> p) -> QCoro::Task<QString> {
        co_return co_await p->refreshAfterUnauthorized(QStringLiteral("access-before"));
    };
    EXPECT_EQ(runUntilDone(retry(provider)), QStringLiteral("access-now"));
    EXPECT_EQ(api->refreshes.calls, 0);
}

TEST_F(ProviderTest, ASignInDuringARefreshWins)
{
    api->refreshes.otherwise = [] { return pair(QStringLiteral("late"), 900); };
    // Holds the refresh reply until fire() is called, which leaves room to act while the call is
    // under way.
    api->refreshes.hold.emplace();
    auto provider = make(stored(QStringLiteral("old"), 10));
    const int savesBefore = store->saveCount();
    auto waiter = async::spawn(
        QCoreApplication::instance(), [provider] { return failureOf(provider->accessToken()); });
    // Lets the waiter get as far as the held call. The assertion below makes sure of it, since a
    // sign-in before the refresh would test something else.
    test::spinFor(30ms);
    ASSERT_EQ(api->refreshes.calls, 1);

    auto signIn = [](std::shared_ptr<AccessTokenProvider> p) {
        return p->signIn(pair(QStringLiteral("fresh"), 900), QStringLiteral("c@d.co"));
    };
    ASSERT_TRUE(runUntilDone(signIn(provider)));
    // The reply with the "late" pair arrives only now, after the sign-in has finished.
    api->refreshes.hold->fire(true);
    auto join = [](async::TaskHandle<Outcome> h) -> QCoro::Task<Outcome> { co_return co_await h.join(); };
    const auto failure = runUntilDone(join(waiter));
    ASSERT_TRUE(failure);
    // The waiter asked on behalf of the session that was replaced, so it gets neither the late
    // token nor that of the new account.
    EXPECT_TRUE(isSignInRequired(failure->error));
    EXPECT_EQ(store->loadBlocking(), stored(QStringLiteral("fresh"), 900, QStringLiteral("c@d.co")));
    EXPECT_EQ(store->saveCount(), savesBefore + 1); // the sign-in's save only
    EXPECT_EQ(runUntilDone(tokenOf(provider)), QStringLiteral("access-fresh"));
}

TEST_F(ProviderTest, ACancelledWaiterGivesUpWhileTheRefreshGoesOn)
{
    api->refreshes.otherwise = [] { return pair(QStringLiteral("new"), 900); };
    api->refreshes.hold.emplace();
    auto provider = make(stored(QStringLiteral("old"), -5)); // expired: no old token to fall back on
    auto patient = async::spawn(QCoreApplication::instance(), &tokenOf, provider);
    // This waiter passes the stop token of its own task on to the provider, so cancel() reaches
    // its wait. The patient one passes none.
    auto impatient = async::spawn(QCoreApplication::instance(),
        [provider](std::stop_token st) { return failureOf(provider->accessToken(st)); });
    test::spinFor(30ms);
    impatient.cancel();
    auto joinFailure
        = [](async::TaskHandle<Outcome> h) -> QCoro::Task<Outcome> { co_return co_await h.join(); };
    // The refresh is still held here, so the cancelled waiter can only end by leaving its wait.
    const auto gaveUp = runUntilDone(joinFailure(impatient), 2s);
    ASSERT_TRUE(gaveUp && gaveUp->error);
    EXPECT_THROW(std::rethrow_exception(gaveUp->error), async::Cancelled);
    EXPECT_FALSE(patient.isFinished());

    api->refreshes.hold->fire(true);
    auto joinToken
        = [](async::TaskHandle<QString> h) -> QCoro::Task<QString> { co_return co_await h.join(); };
    EXPECT_EQ(runUntilDone(joinToken(patient)), QStringLiteral("access-new"));
    // The call that went on after the cancellation served the remaining waiter, with no second one
    // made.
    EXPECT_EQ(api->refreshes.calls, 1);
}

// The run that asked for the token stops while the refresh is on its way, and the server then refuses the
// refresh: the provider signs out, and the refresh's own end is no lost error of an unawaited task.
TEST_F(ProviderTest, ARefusedRefreshThatEveryWaiterLeftSignsOutWithoutALostError)
{
    // Created first so that messages logged at any point of the test are caught.
    const test::QtMessageCatcher catcher;
    api->refreshes.otherwise = failing<TokenPair>(AccountError::refreshRejected(false));
    api->refreshes.hold.emplace();
    auto provider = make(stored(QStringLiteral("old"), -5));
    auto waiter = async::spawn(QCoreApplication::instance(),
        [provider](std::stop_token st) { return failureOf(provider->accessToken(st)); });
    test::spinFor(30ms);
    ASSERT_EQ(api->refreshes.calls, 1);
    waiter.cancel();
    auto joinFailure
        = [](async::TaskHandle<Outcome> h) -> QCoro::Task<Outcome> { co_return co_await h.join(); };
    ASSERT_TRUE(runUntilDone(joinFailure(waiter), 2s));
    api->refreshes.hold->fire(true);
    const auto until = std::chrono::steady_clock::now() + 5s;
    // No waiter is left to join, so the state is polled. After five seconds the loop gives up and
    // the expectation below reports the failure.
    while (provider->state() != AccountState::signedOut(SignedOutReason::sessionExpired)
        && std::chrono::steady_clock::now() < until)
        test::spinFor(5ms);
    test::spinFor(20ms); // the refresh task's state goes once it has ended
    const QStringList& seen = catcher.messages();
    EXPECT_EQ(provider->state(), AccountState::signedOut(SignedOutReason::sessionExpired));
    EXPECT_TRUE(seen.filter(QStringLiteral("nobody awaited")).isEmpty()) << seen.join(u'\n').toStdString();
}

// The logout call is tried once and fails, yet the sign-out completes: the state changes, the
// store is emptied, and a later request for a token demands a sign-in.
TEST_F(ProviderTest, SignOutOfflineStillSignsOutLocally)
{
    api->logouts.otherwise = failing<ScriptedAPI::Void>(AccountError(AccountError::Kind::network));
    auto provider = make(stored(QStringLiteral("old"), 900));
    auto signOut = [](std::shared_ptr<AccessTokenProvider> p) { return p->signOut(); };
    ASSERT_TRUE(runUntilDone(signOut(provider)));
    EXPECT_EQ(provider->state(), AccountState::signedOut(SignedOutReason::userRequested));
    EXPECT_FALSE(store->loadBlocking());
    EXPECT_EQ(api->logouts.calls, 1);
    EXPECT_TRUE(isSignInRequired(runUntilDone(failureOf(provider->accessToken()))->error));
}

// A store that another process has written to since this one loaded.
class ChangedStore : public InMemoryTokenStore {
public:
    using InMemoryTokenStore::InMemoryTokenStore;
    // What load() returns, whatever the constructor was given. The constructor's tokens stand for
    // what the provider read at its start.
    std::optional<StoredTokens> onDisk;
    QCoro::Task<std::optional<StoredTokens>> load() override
    {
        co_return std::optional<StoredTokens>(onDisk);
    }
};

// The provider holds a pair with 10 seconds left, so it must act, and finds a different pair in
// the store. With 900 seconds left that pair is adopted as it is, e-mail included. With 200,
// inside the leeway, it is refreshed, and the call must carry "refresh-other" rather than the
// token in memory.
TEST_F(ProviderTest, ThePairOfAnotherProcessIsAdoptedOrRefreshedByItsOwnToken)
{
    struct Case {
        qint64 otherAccessLeft;
        int refreshes;
        QString refreshedWith;
        QString token;
    };
    for (const Case& c : { Case { 900, 0, QString(), QStringLiteral("access-other") },
             Case { 200, 1, QStringLiteral("refresh-other"), QStringLiteral("access-new") } }) {
        SCOPED_TRACE(c.otherAccessLeft);
        // A new API for each case, so that its call count starts from zero.
        api = std::make_shared<ScriptedAPI>();
        api->refreshes.otherwise = [] { return pair(QStringLiteral("new"), 900); };
        auto changed
            = std::make_shared<ChangedStore>(stored(QStringLiteral("old"), 10, QStringLiteral("mine@b.co")));
        changed->onDisk = stored(QStringLiteral("other"), c.otherAccessLeft, QStringLiteral("theirs@b.co"));
        auto provider
            = std::make_shared<AccessTokenProvider>(api, changed, 300, [clock = clock] { return *clock; });
        EXPECT_EQ(runUntilDone(tokenOf(provider)), c.token);
        EXPECT_EQ(api->refreshes.calls, c.refreshes);
        if (c.refreshes) {
            EXPECT_EQ(api->refreshes.arguments, QStringList { c.refreshedWith });
            EXPECT_EQ(provider->state(),
                AccountState::signedIn(QStringLiteral("mine@b.co"))); // the in-memory e-mail
        } else {
            EXPECT_EQ(provider->state(), AccountState::signedIn(QStringLiteral("theirs@b.co")));
        }
    }
}

TEST_F(ProviderTest, AFailedSaveKeepsTheSignInAndIsReported)
{
    auto dir = std::make_shared<QTemporaryDir>();
    // A folder where the account folder should be makes every write fail.
    ASSERT_TRUE(QFile(dir->filePath(QStringLiteral("Parlanta"))).open(QIODevice::WriteOnly));
    // The store's folder would lie beneath a plain file, so it cannot be created, whatever rights
    // the test runs with.
    auto files = std::make_shared<FileTokenStore>(
        dir->filePath(QStringLiteral("Parlanta/sub")), QStringLiteral("k"), std::nullopt);
    auto provider
        = std::make_shared<AccessTokenProvider>(api, files, 300, [clock = clock] { return *clock; });
    auto signIn = [](std::shared_ptr<AccessTokenProvider> p) {
        return p->signIn(pair(QStringLiteral("x"), 900), QStringLiteral("a@b.co"));
    };
    const auto error = runUntilDone(signIn(provider));
    ASSERT_TRUE(error);
    // The outer optional says that the run finished, the inner one that signIn handed back a store
    // error. It is returned rather than thrown because the sign-in itself stands.
    ASSERT_TRUE(error->has_value());
    EXPECT_EQ(provider->storeError(), **error);
    EXPECT_EQ(provider->state(), AccountState::signedIn(QStringLiteral("a@b.co")));
    // The token comes from memory, as nothing could be written.
    EXPECT_EQ(runUntilDone(tokenOf(provider)), QStringLiteral("access-x"));
}

} // namespace
