// GCC 12.2 gets two shapes of co_await wrong (see Async/Async.h): a closure or braced temporary inside the
// co_await operand is destroyed twice, and a suspending co_await that is itself an if/while condition
// resumes into a null frame pointer. These tests keep the idioms used instead honest: a named lambda, a
// named result, and a declaration as the loop condition.
#include "AsyncTestSupport.h"

using namespace tessary::async;
using namespace tessary::async::test;
using tessary::test::runUntilDone;

namespace {

QCoro::Task<int> namedResultsAndDeclarationConditions()
{
    auto stream = AsyncStream<int>::make();
    int turns = 0;
    for (int i = 0; i < 200; ++i) {
        const bool slept = co_await sleepFor(0ns, {}); // suspends: the resumption is posted
        if (slept)
            ++turns;
        stream->yield(i);
    }
    stream->finish();
    int sum = 0;
    while (auto v = co_await stream->next({}))
        sum += *v;
    co_return turns * 100000 + sum;
}

struct Counted {
    static inline int live = 0;
    Counted() { ++live; }
    Counted(const Counted&) { ++live; }
    Counted(Counted&&) noexcept { ++live; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { --live; }
};

QCoro::Task<int> namedLambdasInCoAwait(Counted c)
{
    auto onLate = [c](int) { };
    auto op = [c]() -> QCoro::Task<int> { co_return Counted::live; };
    auto v = co_await awaitWithTimeout<int>(1s, false, {}, onLate, op);
    auto body = [c]() -> QCoro::Task<int> { co_return 2; };
    const int joined = co_await spawn(qApp, body).join();
    co_return v.value_or(-100) > 0 ? joined : -1;
}

} // namespace

TEST_F(AsyncTest, NamedLambdasPassedInACoAwaitKeepExactCounts)
{
    const int before = Counted::live;
    {
        Counted c;
        auto v = runUntilDone(namedLambdasInCoAwait(c));
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, 2);
        EXPECT_EQ(Counted::live, before + 1);
    }
    EXPECT_EQ(Counted::live, before);
}

TEST_F(AsyncTest, NamedResultsAndDeclarationConditionsSurviveRealSuspensions)
{
    auto v = runUntilDone(namedResultsAndDeclarationConditions());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 200 * 100000 + 199 * 200 / 2);
}
