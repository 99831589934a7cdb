/*
 * Checks sessions, events and payloads as plain values. Equality has to cover the payload's case
 * and its data, the order and content of a session's event list, and each event's own id. The
 * factories are expected to give a new id on each call and UTC times taken from the current clock.
 * Values are built and compared in memory, so no event loop is involved.
 */
#include "Core/Session.h"
#include "Core/SessionStore.h"

#include <gtest/gtest.h>

using namespace tessary;

namespace {

TEST(SessionEventPayloadValue, SameCaseWithEqualDataOnly)
{
    const QUuid request = QUuid::createUuid();
    using P = SessionEvent::Payload;
    EXPECT_EQ(P::answer(request, "Text", true), P::answer(request, "Text", true));
    EXPECT_NE(P::answer(request, "Text", true), P::answer(request, "Text", false));
    EXPECT_NE(P::answer(request, "Text", true), P::answer(QUuid::createUuid(), "Text", true));
    // The same text under another case is another payload.
    EXPECT_NE(P::question("Boom"), P::error("Boom"));
    TranscriptEvent line;
    line.id = "t1";
    line.kind = TranscriptEvent::Kind::final;
    line.text = "Hello";
    TranscriptEvent other = line;
    other.speaker = "1";
    EXPECT_NE(P::transcript(line), P::transcript(other));
}

TEST(SessionValue, EventListsCompareElementByElement)
{
    Session a = Session::makeNew();
    Session b = a;
    EXPECT_EQ(a, b);
    b.events.append(SessionEvent::make(SessionEvent::Payload::question("Why?")));
    EXPECT_NE(a, b);
    // Reuses b's timestamp and payload, which leaves the id as the single difference. Another
    // make() call could also differ in its timestamp, and an equality that skipped the id would go
    // unnoticed.
    a.events.append(SessionEvent { QUuid::createUuid(), b.events[0].timestamp, b.events[0].payload });
    EXPECT_NE(a, b); // same length and payload, another event id
}

TEST(SessionValue, NewSessionsAndEventsAreFreshAndUtc)
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Session s = Session::makeNew();
    const SessionEvent e = SessionEvent::make(SessionEvent::Payload::error("Failed"));
    EXPECT_NE(s.id, Session::makeNew().id);
    EXPECT_NE(e.id, SessionEvent::make(e.payload).id);
    EXPECT_FALSE(s.id.isNull());
    EXPECT_TRUE(s.events.isEmpty());
    EXPECT_GE(s.startedAt, before);
    EXPECT_GE(e.timestamp, s.startedAt);
    EXPECT_EQ(s.startedAt.timeSpec(), Qt::UTC);
}

} // namespace
