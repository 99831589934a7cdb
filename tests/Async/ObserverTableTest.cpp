/*
 * Checks how a table of observers hands out values: a subscriber's stream begins with the value
 * given to subscribe, then carries what publish sends afterwards. The tests read streams through a
 * bounded reader driven by the event loop. They turn that loop between a consumer's cancellation
 * and the check that its entry has left the table.
 */
#include "Async/ObserverTable.h"
#include "support/RunUntilDone.h"

#include <gtest/gtest.h>

using namespace tessary::async;
using tessary::test::runUntilDone;
using tessary::test::spinFor;

namespace {

// Stops at n values without asking for one more, since next() on a live, drained stream would
// wait. An empty next() ends the loop early with what was read.
QCoro::Task<std::vector<int>> take(std::shared_ptr<AsyncStream<int>> s, int n)
{
    std::vector<int> got;
    for (int i = 0; i < n; ++i) {
        auto v = co_await s->next();
        if (!v)
            break;
        got.push_back(*v);
    }
    co_return got;
}

} // namespace

TEST(ObserverTable, EachObserverStartsWithTheCurrentValueThenGetsEveryPublishedOne)
{
    ObserverTable<int> table;
    auto early = table.subscribe(1);
    table.publish(2);
    auto late = table.subscribe(2);
    table.publish(3);

    EXPECT_EQ(runUntilDone(take(early, 3)), (std::vector<int> {1, 2, 3}));
    EXPECT_EQ(runUntilDone(take(late, 2)), (std::vector<int> {2, 3}));
    table.finishAll();
    // The stream was drained above, so after finishAll the first next() is empty and take returns
    // no values.
    EXPECT_EQ(runUntilDone(take(early, 1)), std::vector<int> {});
}

TEST(ObserverTable, AnObserverWhoseConsumerWentLeavesTheTableOnALaterTurn)
{
    ObserverTable<int> table;
    auto kept = table.subscribe(0);
    auto gone = table.subscribe(0);
    gone->cancelConsumer();
    EXPECT_EQ(table.size(), 2u); // removal is posted, never done inside the consumer's step
    spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(table.size(), 1u);
    table.publish(5);
    EXPECT_EQ(runUntilDone(take(kept, 2)), (std::vector<int> {0, 5}));
    kept->cancelConsumer();
}

TEST(ObserverTable, ATableThatIsGoneIgnoresLateTerminations)
{
    std::shared_ptr<AsyncStream<int>> stream;
    {
        ObserverTable<int> table;
        stream = table.subscribe(0);
    }
    stream->cancelConsumer();
    spinFor(std::chrono::milliseconds(20)); // the posted removal finds no table and does nothing
    EXPECT_TRUE(stream->isTerminated());
}
