/*
 * Drives BackendAuth::retryingOnUnauthorized with a scripted token source and a scripted request,
 * and checks which tokens are used, which are rejected and which result comes back. The attempt
 * runs with an access token; a 401 causes one refresh and one more attempt, whose result stands
 * even if it is another 401. Tokens are numbered and the attempt's value holds both status and
 * token, so a value such as "200@t2" tells which attempt produced it. Failures from the token
 * source or the attempt must reach the caller.
 */
#include "Core/BackendAuth.h"
#include "Core/BackendFailure.h"

#include "support/RunUntilDone.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <memory>
#include <stdexcept>

using namespace tessary;
using tessary::test::runUntilDone;

namespace {

// Hands out "t1", then "t2", ... and records what it was asked.
class ScriptedTokens : public AccessTokenSource {
public:
    bool failAccess = false;
    bool failRefresh = false;
    QStringList rejected;
    // Both methods count here, so a refresh after accessToken() gave "t1" yields "t2".
    int issued = 0;

    QCoro::Task<QString> accessToken() override
    {
        if (failAccess)
            throw BackendFailure::signInRequired();
        co_return QStringLiteral("t%1").arg(++issued);
    }
    QCoro::Task<QString> refreshAfterUnauthorized(QString token) override
    {
        // Recorded before the failure check, so a failed refresh still shows which token was
        // turned down.
        rejected.append(token);
        if (failRefresh)
            throw BackendFailure::signInRequired();
        co_return QStringLiteral("t%1").arg(++issued);
    }
};

// An attempt that answers with the scripted statuses in turn and records the tokens it was given.
struct ScriptedAttempt {
    // Shared pointers let the test read the same lists that the returned function, and copies of
    // it, work on.
    std::shared_ptr<QList<int>> statuses;
    std::shared_ptr<QStringList> tokens = std::make_shared<QStringList>();

    auto operator()() const
    {
        return [statuses = statuses, tokens = tokens](QString token) -> QCoro::Task<std::pair<QString, int>> {
            tokens->append(token);
            // Takes from the front of the script, which must therefore hold at least one status
            // for each attempt made.
            const int status = statuses->takeFirst();
            co_return std::pair { QStringLiteral("%1@%2").arg(status).arg(token), status };
        };
    }
};

struct RetryCase {
    const char* name;
    QList<int> statuses;
    QString value;
    QStringList tokensUsed;
    QStringList rejected;
};

class RetryingOnUnauthorized : public testing::TestWithParam<RetryCase> { };

TEST_P(RetryingOnUnauthorized, RefreshesOnceOn401)
{
    const RetryCase& c = GetParam();
    auto source = std::make_shared<ScriptedTokens>();
    ScriptedAttempt attempt { std::make_shared<QList<int>>(c.statuses) };
    const auto value = runUntilDone(BackendAuth::retryingOnUnauthorized(source, attempt()));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, c.value);
    EXPECT_EQ(*attempt.tokens, c.tokensUsed);
    EXPECT_EQ(source->rejected, c.rejected);
}

// For { 401, 200 } the value "401@t1" is dropped, "t1" is handed in as rejected, and the second
// attempt gives "200@t2".
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryingOnUnauthorized,
    testing::Values(RetryCase { "Success", { 200 }, "200@t1", { "t1" }, {} },
                    RetryCase { "OtherFailureIsNotRetried", { 403 }, "403@t1", { "t1" }, {} },
                    RetryCase { "RetriedWithFreshToken", { 401, 200 }, "200@t2", { "t1", "t2" }, { "t1" } },
                    RetryCase { "SecondUnauthorizedIsGivenBack", { 401, 401 }, "401@t2", { "t1", "t2" }, { "t1" } }),
    [](const testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST(RetryingOnUnauthorizedFailures, TokenFailurePropagatesWithoutAnAttempt)
{
    auto source = std::make_shared<ScriptedTokens>();
    source->failAccess = true;
    ScriptedAttempt attempt { std::make_shared<QList<int>>(QList<int> { 200 }) };
    EXPECT_THROW(runUntilDone(BackendAuth::retryingOnUnauthorized(source, attempt())), BackendFailure);
    EXPECT_TRUE(attempt.tokens->isEmpty());
}

TEST(RetryingOnUnauthorizedFailures, RefreshFailurePropagatesAndDropsTheFirstValue)
{
    auto source = std::make_shared<ScriptedTokens>();
    source->failRefresh = true;
    // The 200 would be taken by a second attempt; the token list below shows that none was made.
    ScriptedAttempt attempt { std::make_shared<QList<int>>(QList<int> { 401, 200 }) };
    try {
        runUntilDone(BackendAuth::retryingOnUnauthorized(source, attempt()));
        ADD_FAILURE() << "no failure";
    } catch (const BackendFailure& f) {
        EXPECT_EQ(f, BackendFailure::signInRequired());
    }
    EXPECT_EQ(*attempt.tokens, QStringList { "t1" });
    EXPECT_EQ(source->rejected, QStringList { "t1" });
}

TEST(RetryingOnUnauthorizedFailures, AttemptFailurePropagatesUnchanged)
{
    auto source = std::make_shared<ScriptedTokens>();
    auto attempt = [](QString) -> QCoro::Task<std::pair<int, int>> {
        throw std::runtime_error("connection refused");
        // Not reached, but co_return makes the lambda a coroutine, so the exception travels
        // through the task instead of leaving the call itself.
        co_return std::pair { 0, 200 };
    };
    try {
        runUntilDone(BackendAuth::retryingOnUnauthorized(source, attempt));
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "connection refused");
    }
    EXPECT_TRUE(source->rejected.isEmpty());
}

TEST(AccessTokenSourceDefault, HasNoSession)
{
    // ScriptedTokens does not override sessionID(), so this reaches the default of the base class.
    const ScriptedTokens source;
    EXPECT_EQ(source.sessionID(), std::nullopt);
}

} // namespace
