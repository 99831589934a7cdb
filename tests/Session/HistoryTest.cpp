#include "Session/History.h"

#include <gtest/gtest.h>

using namespace tessary;

namespace {

SessionEvent transcript(const QString& text, AudioSourceKind source = AudioSourceKind::system,
                        TranscriptEvent::Kind kind = TranscriptEvent::Kind::final)
{
    TranscriptEvent t;
    t.id = QStringLiteral("t");
    t.kind = kind;
    t.text = text;
    t.source = source;
    return SessionEvent::make(SessionEvent::Payload::transcript(t));
}
SessionEvent question(const QString& text) { return SessionEvent::make(SessionEvent::Payload::question(text)); }
SessionEvent answer(const QString& text, bool completed)
{
    return SessionEvent::make(SessionEvent::Payload::answer(QUuid::createUuid(), text, completed));
}
SessionEvent error(const QString& text) { return SessionEvent::make(SessionEvent::Payload::error(text)); }

Session sessionOf(QList<SessionEvent> events)
{
    Session s = Session::makeNew();
    s.events = std::move(events);
    return s;
}

} // namespace

TEST(HistoryLines, EmptySessionOrNoBudgetGivesNothing)
{
    EXPECT_TRUE(historyLines(Session::makeNew(), 1000).isEmpty());
    const Session s = sessionOf({ transcript(QStringLiteral("Hello")) });
    EXPECT_TRUE(historyLines(s, 0).isEmpty());
    EXPECT_TRUE(historyLines(s, -5).isEmpty());
}

TEST(HistoryLines, SettledContentOnlyWithLabels)
{
    const Session s = sessionOf({
        transcript(QStringLiteral("typing"), AudioSourceKind::system, TranscriptEvent::Kind::partial),
        transcript(QStringLiteral("Tell me about yourself.")),
        transcript(QStringLiteral("Sure."), AudioSourceKind::microphone),
        answer(QStringLiteral("half an answer"), false),
        error(QStringLiteral("network down")),
        answer(QStringLiteral("I build desktop tools."), true),
    });
    EXPECT_EQ(historyLines(s, 1000), (QStringList { QStringLiteral("Interviewer: Tell me about yourself."),
                                                    QStringLiteral("Me: Sure."),
                                                    QStringLiteral("Answer: I build desktop tools.") }));
}

TEST(HistoryLines, BudgetKeepsNewestLines)
{
    const Session s = sessionOf({ transcript(QStringLiteral("aaaa")), transcript(QStringLiteral("bbbb")) });
    // "Interviewer: bbbb" is 17 characters; the older line does not fit beside it.
    EXPECT_EQ(historyLines(s, 20), (QStringList { QStringLiteral("Interviewer: bbbb") }));
}

struct RepeatCase {
    const char* name;
    QList<SessionEvent> events;
    QStringList expected;
};

class HistoryRepeat : public ::testing::TestWithParam<RepeatCase> { };

TEST_P(HistoryRepeat, QuestionReplacesTheLineItRepeats)
{
    EXPECT_EQ(historyLines(sessionOf(GetParam().events), 100000), GetParam().expected);
}

QList<SessionEvent> eightNewerLinesCase()
{
    QList<SessionEvent> events { transcript(QStringLiteral("What is a mutex?")) };
    for (int i = 0; i < 8; ++i) {
        events << transcript(QStringLiteral("line %1").arg(i));
        events << question(QStringLiteral("unrelated %1").arg(i)); // do not count towards the eight
    }
    events << question(QStringLiteral("What is a mutex?"));
    return events;
}

QList<SessionEvent> sevenNewerLinesCase()
{
    QList<SessionEvent> events { transcript(QStringLiteral("What is a mutex?")) };
    for (int i = 0; i < 7; ++i)
        events << transcript(QStringLiteral("line %1").arg(i)) << answer(QStringLiteral("a"), true);
    events << question(QStringLiteral("What is a mutex?"));
    return events;
}

QStringList linesOf(const QList<SessionEvent>& events, bool dropFirst)
{
    QStringList out;
    for (qsizetype i = dropFirst ? 1 : 0; i < events.size(); ++i) {
        const auto& p = events[i].payload;
        if (const auto* t = p.asTranscript())
            out << QStringLiteral("Interviewer: ") + t->event.text;
        else if (const auto* q = p.asQuestion())
            out << QStringLiteral("Question: ") + q->text;
        else if (const auto* a = p.asAnswer())
            out << QStringLiteral("Answer: ") + a->text;
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryRepeat,
    ::testing::Values(
        RepeatCase { "ContainedWithinTwiceTheLength",
                     { transcript(QStringLiteral("So, what is a mutex?")), question(QStringLiteral("What is a mutex?")) },
                     { QStringLiteral("Question: What is a mutex?") } },
        RepeatCase { "LongLineStays",
                     { transcript(QStringLiteral("Before we go on, and I mean it, tell me: what is a mutex?")),
                       question(QStringLiteral("What is a mutex?")) },
                     { QStringLiteral("Interviewer: Before we go on, and I mean it, tell me: what is a mutex?"),
                       QStringLiteral("Question: What is a mutex?") } },
        RepeatCase { "EmptyNormalisedQuestionRemovesNothing",
                     { transcript(QStringLiteral("Hmm")), question(QStringLiteral("?")) },
                     { QStringLiteral("Interviewer: Hmm"), QStringLiteral("Question: ?") } },
        RepeatCase { "MicrophoneLineRemovedToo",
                     { transcript(QStringLiteral("How do I reverse a list?"), AudioSourceKind::microphone),
                       question(QStringLiteral("how do i reverse a list")) },
                     { QStringLiteral("Question: how do i reverse a list") } },
        RepeatCase { "OnlyNewestMatchRemoved",
                     { transcript(QStringLiteral("Why Rust?")), transcript(QStringLiteral("Why Rust?")),
                       question(QStringLiteral("Why Rust?")) },
                     { QStringLiteral("Interviewer: Why Rust?"), QStringLiteral("Question: Why Rust?") } },
        RepeatCase { "NinthTranscriptLineNotExamined", eightNewerLinesCase(), linesOf(eightNewerLinesCase(), false) },
        RepeatCase { "EighthTranscriptLineExamined", sevenNewerLinesCase(), linesOf(sevenNewerLinesCase(), true) }),
    [](const auto& info) { return std::string(info.param.name); });
