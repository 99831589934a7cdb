#include "Async/Async.h"
#include "support/RunUntilDone.h"

#include <gtest/gtest.h>

using namespace tessary::async;
using tessary::test::runUntilDone;

TEST(TaskHandle, SpawnedBodyRunsOnALaterTurnAndGivesItsResult)
{
    bool started = false;
    auto h = spawn(qApp, [&started]() -> QCoro::Task<int> {
        started = true;
        co_return 42;
    });
    EXPECT_FALSE(started);
    auto v = runUntilDone(h.join());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 42);
    EXPECT_TRUE(started);
}
