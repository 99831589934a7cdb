// The token provider against the stand-in backend: one refresh for many callers, one refresh and one
// retry after a 401, and a second process that adopts the first one's new pair.
#include "Account/AccessTokenProvider.h"
#include "Account/FileTokenStore.h"
#include "AccountTestSupport.h"
#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QCryptographicHash>
#include <QProcess>
#include <gtest/gtest.h>

using namespace tessary;
using namespace std::chrono_literals;
using tessary::test::runUntilDone;

namespace {

class ProviderStandinTest : public test::TempDirTest {
protected:
    void SetUp() override
    {
        // Must come first: the token store's folder below is made with path() inside the temporary
        // directory.
        TempDirTest::SetUp();
        base = standin.waitForAddress();
        ASSERT_TRUE(base.isValid()) << standin.output().constData();
        client = std::make_shared<AccountClient>(base);
        store = std::make_shared<FileTokenStore>(path(QStringLiteral("Parlanta")), base.toString(), std::nullopt);
        // A real pair whose access token the client believes to be about to run out.
        const auto fresh = runUntilDone(test::signInAtStandin(client, test::kEmail));
        ASSERT_TRUE(fresh);
        first = *fresh;
        StoredTokens expiring(first, test::kEmail);
        // Only the stored expiry is changed; the server still accepts the token. With 60 seconds
        // left, the provider refreshes before handing it out.
        expiring.accessExpiresAt = QDateTime::currentDateTimeUtc().addSecs(60);
        store->saveBlocking(expiring);
        // The sign-in leaves the log, so the refreshes counted later are the provider's own.
        test::adminCall(base, "DELETE", QStringLiteral("requests"));
    }
    void TearDown() override { test::spinFor(20ms); }

    // Gives a new provider at each call, over the same client and file store. Save the tokens a
    // test needs before calling it, as the tests here do.
    std::shared_ptr<AccessTokenProvider> provider()
    {
        return std::make_shared<AccessTokenProvider>(client, store, 300, [] { return QDateTime::currentDateTimeUtc(); });
    }

    test::StandinBackendProcess standin;
    QUrl base;
    std::shared_ptr<AccountClient> client;
    std::shared_ptr<FileTokenStore> store;
    TokenPair first;
};

// Takes the provider by value, so the coroutine frame keeps it alive until the token arrives.
QCoro::Task<QString> tokenOf(std::shared_ptr<AccessTokenProvider> p) { co_return co_await p->accessToken(); }

QCoro::Task<QStringList> tenCallers(std::shared_ptr<AccessTokenProvider> p)
{
    std::vector<async::TaskHandle<QString>> handles;
    // All ten are started before the first is joined. Joining each one inside this loop would run
    // them one after another, and sharing a refresh in flight would not be tested.
    for (int i = 0; i < 10; ++i)
        handles.push_back(async::spawn(QCoreApplication::instance(), &tokenOf, p));
    QStringList tokens;
    for (auto& h : handles)
        tokens.append(co_await h.join());
    co_return tokens;
}

TEST_F(ProviderStandinTest, TenCallersOfAnExpiringTokenShareOneRefresh)
{
    auto p = provider();
    const auto tokens = runUntilDone(tenCallers(p), 20s);
    ASSERT_TRUE(tokens);
    ASSERT_EQ(tokens->size(), 10);
    // Equal tokens alone could also be the old one ten times, so the next check rules that out.
    EXPECT_EQ(tokens->count(tokens->first()), 10);
    EXPECT_NE(tokens->first(), first.accessToken);
    const QJsonArray refreshes = test::requestLog(base, QStringLiteral("auth/refresh"));
    ASSERT_EQ(refreshes.size(), 1);
    EXPECT_EQ(test::statusOf(refreshes[0]), 200);
    EXPECT_EQ(test::bodyOf(refreshes[0]).value(QStringLiteral("refresh_token")).toString(),
        test::redacted(first.refreshToken));
    // The new pair is in the file, with the e-mail.
    const auto saved = store->loadBlocking();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->accessToken, tokens->first());
    EXPECT_EQ(saved->email, test::kEmail);
}

QCoro::Task<AccountInfo> me(std::shared_ptr<AccessTokenProvider> p, std::shared_ptr<AccountClient> client)
{
    // The operation takes the token as a parameter because authorized may run it twice, the second
    // time with the refreshed token. A captured token would be sent again unchanged.
    std::function<QCoro::Task<AccountInfo>(QString)> op = [client](QString token) { return client->me(token); };
    co_return co_await p->authorized(op);
}

TEST_F(ProviderStandinTest, AnUnauthorizedAnswerGivesOneRefreshAndOneRetry)
{
    // Valid here, refused there.
    StoredTokens valid(first, test::kEmail);
    // An hour ahead, so the provider sees no reason to refresh by itself and only the server's 401
    // can cause it.
    valid.accessExpiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
    store->saveBlocking(valid);
    auto p = provider();
    test::adminCall(base, "POST", QStringLiteral("expire"), { { "access", true } });

    const auto info = runUntilDone(me(p, client), 20s);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->email, test::kEmail);
    const QJsonArray log = test::requestLog(base);
    // The exact count excludes a refresh before the first attempt as well as a second retry.
    ASSERT_EQ(log.size(), 3);
    EXPECT_EQ(log[0].toObject().value(QStringLiteral("path")).toString(), QStringLiteral("me"));
    EXPECT_EQ(test::statusOf(log[0]), 401);
    EXPECT_EQ(test::headerOf(log[0], "authorization"),
        QStringLiteral("Bearer ") + test::redacted(first.accessToken));
    EXPECT_EQ(log[1].toObject().value(QStringLiteral("path")).toString(), QStringLiteral("auth/refresh"));
    EXPECT_EQ(log[2].toObject().value(QStringLiteral("path")).toString(), QStringLiteral("me"));
    EXPECT_EQ(test::statusOf(log[2]), 200);
    // Compared with the pair now in the file, which ties the retry to the token that was saved and
    // not just to some new one.
    EXPECT_EQ(test::headerOf(log[2], "authorization"),
        QStringLiteral("Bearer ") + test::redacted(store->loadBlocking()->accessToken));
    EXPECT_NE(store->loadBlocking()->accessToken, first.accessToken);
}

TEST_F(ProviderStandinTest, ASecondProcessAdoptsTheNewPairInsteadOfRefreshingAgain)
{
    // The first refresh is held at the backend while the other process queues behind the file lock.
    test::adminCall(base, "POST", QStringLiteral("stall"), { { "path", "auth/refresh" }, { "ms", 3000 } });
    auto p = provider();
    auto mine = async::spawn(QCoreApplication::instance(), &tokenOf, p);
    // Gives this process time to take the lock and send its refresh before the other one starts.
    test::spinFor(300ms);
    // A stalled request enters the log only when it is answered, so an empty log means the refresh
    // is still on its way.
    ASSERT_EQ(test::requestLog(base, QStringLiteral("auth/refresh")).size(), 0); // still stalled

    QProcess other;
    // The child gets the same folder and base strings as this fixture's store, so both processes
    // work on the same saved pair.
    other.start(QStringLiteral(TESSARY_PROVIDERCHILD_PATH),
                { base.toString(), path(QStringLiteral("Parlanta")), base.toString() });
    ASSERT_TRUE(other.waitForStarted(5000));
    auto join = [](async::TaskHandle<QString> h) -> QCoro::Task<QString> { co_return co_await h.join(); };
    const auto token = runUntilDone(join(mine), 20s);
    ASSERT_TRUE(token);
    // Waits by spinning, so this process's event loop goes on running, for at most 200 rounds of
    // 50 ms, about ten seconds.
    auto waitOther = [&other]() -> bool {
        for (int i = 0; i < 200 && other.state() != QProcess::NotRunning; ++i)
            test::spinFor(50ms);
        return other.state() == QProcess::NotRunning;
    };
    ASSERT_TRUE(waitOther());
    EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().constData();
    // The child prints the first 16 hex digits of its token's SHA-256 and not the token, which is
    // enough to show that both hold the same one.
    const QByteArray digest = QCryptographicHash::hash(token->toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    EXPECT_EQ(other.readAllStandardOutput().trimmed(), QByteArray("token ") + digest);
    const QJsonArray refreshes = test::requestLog(base, QStringLiteral("auth/refresh"));
    // Counts both processes together: the child used the pair saved by the first and sent no
    // refresh of its own.
    ASSERT_EQ(refreshes.size(), 1);
    EXPECT_EQ(test::statusOf(refreshes[0]), 200);
}

} // namespace
