// GCC 12.2 destroys a closure (or any braced aggregate) temporary that is written inside a co_await
// operand twice: `co_await awaitWithTimeout<T>(..., [x] { ... })` or `co_await spawn(ctx, [x] { ... }).join()`
// drops a capture's reference count twice. The idiom this project uses instead: name the lambda in its
// own statement and pass the name. This test keeps that idiom honest (counts stay exact).
#include "AsyncTestSupport.h"

using namespace tessary::async;
using namespace tessary::async::test;
using tessary::test::runUntilDone;

namespace {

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
