/*
 * Checks that the store records events in order, hands out independent snapshots and passes new
 * events to the update streams opened on it. Small coroutines wrap the store's asynchronous calls,
 * and runUntilDone drives each to its end before the test goes on, so the steps run strictly in
 * the order written. Cancelling a stream removes it from the store later, through the event loop,
 * which is why some tests spin for a few milliseconds before they look.
 */
#include "Session/InMemorySessionStore.h"

#include "support/RunUntilDone.h"

#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::runUntilDone;
using tessary::test::spinFor;
using Stream = std::shared_ptr<async::AsyncStream<SessionEvent>>;

namespace {

// The wrappers take the store, the stream and the text by value. Their coroutine frames then own
// them while suspended; a reference to a temporary could dangle by the time the coroutine resumes.
QCoro::Task<SessionEvent> appendQuestion(std::shared_ptr<InMemorySessionStore> store, QString text)
{
    co_return co_await store->append(SessionEvent::Payload::question(text));
}
QCoro::Task<Session> snapshotOf(std::shared_ptr<InMemorySessionStore> store) { co_return co_await store->snapshot(); }
QCoro::Task<Stream> updatesOf(std::shared_ptr<InMemorySessionStore> store) { co_return co_await store->updates(); }
QCoro::Task<> resetOf(std::shared_ptr<InMemorySessionStore> store) { co_await store->reset(); }
QCoro::Task<std::optional<SessionEvent>> nextOf(Stream stream) { co_return co_await stream->next(); }

} // namespace

TEST(InMemorySessionStore, AppendRecordsInOrderAndReturnsTheStoredEvent)
{
    const Session initial = Session::makeNew();
    auto store = std::make_shared<InMemorySessionStore>(initial);
    // Taken before the append, so that the event's timestamp can be held between two clock
    // readings. Equal values are allowed because the clock may not move on within a millisecond.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const auto first = runUntilDone(appendQuestion(store, QStringLiteral("one")));
    const auto second = runUntilDone(appendQuestion(store, QStringLiteral("two")));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->id, second->id);
    EXPECT_GE(first->timestamp, before);
    EXPECT_LE(first->timestamp, QDateTime::currentDateTimeUtc());

    const auto snap = runUntilDone(snapshotOf(store));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->id, initial.id);
    EXPECT_EQ(snap->startedAt, initial.startedAt);
    EXPECT_EQ(snap->events, (QList<SessionEvent> { *first, *second }));

    // A snapshot is a copy, and taking one leaves the store's session whole.
    runUntilDone(appendQuestion(store, QStringLiteral("three")));
    EXPECT_EQ(snap->events.size(), 2);
    const auto again = runUntilDone(snapshotOf(store));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, initial.id);
    ASSERT_EQ(again->events.size(), 3);
    EXPECT_EQ(again->events.mid(0, 2), snap->events);
}

TEST(InMemorySessionStore, StreamsGetLaterEventsOnly)
{
    auto store = std::make_shared<InMemorySessionStore>();
    const auto a = *runUntilDone(updatesOf(store));
    const auto early = *runUntilDone(appendQuestion(store, QStringLiteral("early")));
    // Opened between the two appends: this stream must get "late" alone, while the first gets both
    // in order. Its empty buffer after one read shows that "early" was not replayed.
    const auto b = *runUntilDone(updatesOf(store));
    const auto late = *runUntilDone(appendQuestion(store, QStringLiteral("late")));

    EXPECT_EQ(*runUntilDone(nextOf(a)), early);
    EXPECT_EQ(*runUntilDone(nextOf(a)), late);
    EXPECT_EQ(*runUntilDone(nextOf(b)), late);
    EXPECT_EQ(b->buffered(), 0u);
    a->cancelConsumer();
    b->cancelConsumer();
}

TEST(InMemorySessionStore, ResetStartsANewSessionAndKeepsStreams)
{
    auto store = std::make_shared<InMemorySessionStore>();
    const auto stream = *runUntilDone(updatesOf(store));
    runUntilDone(appendQuestion(store, QStringLiteral("old")));
    const Session before = *runUntilDone(snapshotOf(store));
    // QDateTime counts whole milliseconds, so without the wait both sessions could start at the
    // same time and the strict comparison below would fail.
    spinFor(std::chrono::milliseconds(2));
    runUntilDone(resetOf(store));
    const Session after = *runUntilDone(snapshotOf(store));
    EXPECT_NE(after.id, before.id);
    EXPECT_GT(after.startedAt, before.startedAt);
    EXPECT_TRUE(after.events.isEmpty());
    EXPECT_EQ(stream->buffered(), 1u); // nothing delivered for the reset

    const auto next = *runUntilDone(appendQuestion(store, QStringLiteral("new")));
    // Takes "old" off the stream, so that the next read gives the event appended after the reset.
    runUntilDone(nextOf(stream));
    EXPECT_EQ(*runUntilDone(nextOf(stream)), next);
    stream->cancelConsumer();
}

TEST(InMemorySessionStore, EndedStreamLeavesTheTable)
{
    auto store = std::make_shared<InMemorySessionStore>();
    const auto kept = *runUntilDone(updatesOf(store));
    auto gone = *runUntilDone(updatesOf(store));
    EXPECT_EQ(store->observerCount(), 2);
    gone->cancelConsumer();
    spinFor(std::chrono::milliseconds(5)); // the removal is posted
    EXPECT_EQ(store->observerCount(), 1);
    runUntilDone(appendQuestion(store, QStringLiteral("x")));
    EXPECT_EQ(kept->buffered(), 1u);
    EXPECT_EQ(gone->buffered(), 0u);
    kept->cancelConsumer();
}

TEST(InMemorySessionStore, UnreadStreamNeverSlowsAppends)
{
    auto store = std::make_shared<InMemorySessionStore>();
    const auto idle = *runUntilDone(updatesOf(store));
    for (int i = 0; i < 500; ++i)
        runUntilDone(appendQuestion(store, QString::number(i)));
    // Nobody reads this stream, yet all 500 events wait in its buffer: the appends neither waited
    // for a reader nor dropped anything.
    EXPECT_EQ(idle->buffered(), 500u);
    EXPECT_EQ(idle->dropped(), 0u);
    idle->cancelConsumer();
}

TEST(InMemorySessionStore, StreamOutlivingTheStoreIsHarmless)
{
    auto store = std::make_shared<InMemorySessionStore>();
    const auto stream = *runUntilDone(updatesOf(store));
    // Gives up the test's hold on the store while the stream is still open. Getting to the end
    // without a crash is the whole check.
    store.reset();
    stream->cancelConsumer();
    spinFor(std::chrono::milliseconds(5)); // the posted removal finds no store
    SUCCEED();
}
