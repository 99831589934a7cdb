/*
 * Checks how historyLines turns a session's events into labelled text lines that fit a character
 * budget. Small hand-written sessions test the rules one at a time: what counts as settled, what
 * the budget keeps, and when a question replaces the transcript line it repeats. The last test
 * compares historyLines with a plain implementation kept here, referenceHistory, over seeded
 * random sessions. A change to the rules therefore has to be made in the reference too, or that
 * comparison fails.
 */
#include "Session/History.h"

#include "Core/TextBudget.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>

using namespace tessary;

namespace {

// The defaults give a settled line from the system source, labelled "Interviewer". All transcripts
// made here share the id "t", so leaving out an utterance by id would drop all of them.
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
    // Three of the six events must vanish: the partial transcript, the answer that was not
    // completed and the error. The source picks the label of a transcript, "Me" for the microphone
    // and "Interviewer" for the system.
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
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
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

// Applies none of the history's rules: a transcript is labelled "Interviewer" whatever its source,
// and an answer is taken as completed. It therefore suits only events like those of the two
// functions above.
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

// Lengths are compared after case, spaces and punctuation are dropped. "What is a mutex?" becomes
// "whatisamutex", 12 characters, so a line containing it may have up to 24: "So, what is a mutex?"
// has 14 and goes, the long line has 40 and stays. A question of "?" becomes empty, which any line
// contains, so it has to be kept from matching at all.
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

namespace {

// The walk over the whole session as it was first written: the reference for the property test below.
QString referenceNormalized(const QString& s)
{
    const QString lower = s.toLower();
    QString out;
    for (auto it = lower.cbegin(); it != lower.cend(); ++it) {
        char32_t cp = it->unicode();
        // Characters beyond the 16-bit range come as two units, and neither half is a letter by
        // itself. The pair has to be judged as one code point, or letters such as U+1D400 would be
        // lost.
        if (it->isHighSurrogate() && it + 1 != lower.cend() && (it + 1)->isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(*it, *(it + 1));
            if (QChar::isLetterOrNumber(cp)) {
                out.append(*it);
                out.append(*(it + 1));
            }
            ++it;
            continue;
        }
        if (QChar::isLetterOrNumber(cp))
            out.append(*it);
    }
    return out;
}

// Gives the index of the newest transcript line that the question repeats. The owners list runs
// parallel to lines and is true where a line came from a transcript; other lines are passed over
// without counting towards the eight.
std::optional<qsizetype> referenceRepeatedLine(const QString& question, const QStringList& lines,
                                               const QList<bool>& owners)
{
    const QString q = referenceNormalized(question);
    if (q.isEmpty())
        return std::nullopt;
    const qint64 qCount = TextBudget::characterCount(q);
    int examined = 0;
    for (qsizetype i = lines.size() - 1; i >= 0 && examined < 8; --i) {
        if (!owners[i])
            continue;
        ++examined;
        // The label ends at the first colon, so colons in the spoken text itself survive.
        const qsizetype colon = lines[i].indexOf(QLatin1Char(':'));
        const QString t = colon < 0 ? QString() : referenceNormalized(lines[i].mid(colon + 1));
        // For "mutex", 5 characters, a line that normalises to "amutex" matches with 6 of at most
        // 10; a line of 11 or more does not, even if it contains the word.
        if (t == q || (t.contains(q) && TextBudget::characterCount(t) <= 2 * qCount))
            return i;
    }
    return std::nullopt;
}

QStringList referenceHistory(Session session, qint64 maxChars, const std::optional<QString>& excluding)
{
    // Left-out utterances go before any line is built, so they neither take one of the eight
    // places nor get removed in place of an older line with the same text.
    if (excluding) {
        QList<SessionEvent> kept;
        for (const SessionEvent& event : std::as_const(session.events)) {
            const auto* t = event.payload.asTranscript();
            if (!t || t->event.id != *excluding)
                kept.append(event);
        }
        session.events = std::move(kept);
    }
    QStringList lines;
    QList<bool> owners;
    for (const SessionEvent& event : std::as_const(session.events)) {
        const auto& payload = event.payload;
        if (const auto* t = payload.asTranscript()) {
            if (t->event.kind != TranscriptEvent::Kind::final)
                continue;
            lines.append((t->event.source == AudioSourceKind::microphone ? QStringLiteral("Me: ")
                                                                         : QStringLiteral("Interviewer: "))
                         + t->event.text);
            owners.append(true);
        } else if (const auto* q = payload.asQuestion()) {
            // The question sees only the lines before it. The line it repeats is taken out and the
            // question is added at the end. Both lists must lose the same index, or owners would
            // describe the wrong lines from there on.
            if (auto index = referenceRepeatedLine(q->text, lines, owners)) {
                lines.removeAt(*index);
                owners.removeAt(*index);
            }
            lines.append(QStringLiteral("Question: ") + q->text);
            owners.append(false);
        } else if (const auto* a = payload.asAnswer()) {
            if (!a->completed)
                continue;
            lines.append(QStringLiteral("Answer: ") + a->text);
            owners.append(false);
        }
    }
    // The budget comes last, so matching has seen the whole session and a replaced line takes up
    // no room.
    return TextBudget::newestLines(lines, maxChars);
}

// All choices come from one seeded generator, so the seed printed by a failing test makes the same
// session again in the same build. An added or moved pick changes what follows it in the sequence.
class RandomSession {
public:
    explicit RandomSession(unsigned seed) : rng_(seed) { }

    Session make()
    {
        QList<SessionEvent> events;
        QStringList recent; // texts of recent final transcript lines, for questions that repeat them
        const int count = pick(0, 3) == 0 ? pick(0, 6) : pick(10, 160);
        for (int i = 0; i < count; ++i) {
            const int kind = pick(0, 9);
            if (kind <= 4) {
                TranscriptEvent t;
                t.id = QStringLiteral("u%1").arg(pick(0, 5));
                t.kind = pick(0, 3) == 0 ? TranscriptEvent::Kind::partial : TranscriptEvent::Kind::final;
                t.source = pick(0, 1) == 0 ? AudioSourceKind::microphone : AudioSourceKind::system;
                t.text = text();
                if (t.kind == TranscriptEvent::Kind::final)
                    recent.append(t.text);
                events.append(SessionEvent::make(SessionEvent::Payload::transcript(t)));
            } else if (kind <= 6) {
                QString q = text();
                if (!recent.isEmpty() && pick(0, 2) != 0) {
                    // Repeat one of the last dozen lines: as it is, within a longer line, or shortened.
                    const QString& r = recent.at(recent.size() - 1 - pick(0, std::min<int>(11, recent.size() - 1)));
                    switch (pick(0, 3)) {
                    case 0: q = r; break;
                    case 1: q = r.toUpper() + QStringLiteral("?!"); break;
                    // The cut counts UTF-16 units, so it can split a word or a surrogate pair:
                    // "thread" gives "thre" here and "read" in the next case.
                    case 2: q = r.left(r.size() / 2 + 1); break;
                    default: q = r.mid(r.size() / 3); break;
                    }
                }
                events.append(SessionEvent::make(SessionEvent::Payload::question(q)));
            } else if (kind <= 8) {
                events.append(SessionEvent::make(SessionEvent::Payload::answer(QUuid(), text(), pick(0, 3) != 0)));
            } else {
                events.append(SessionEvent::make(SessionEvent::Payload::error(text())));
            }
        }
        Session s = Session::makeNew();
        s.events = std::move(events);
        return s;
    }

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

private:
    QString text()
    {
        // The list mixes composed and decomposed accents, surrogate pairs that are letters and
        // that are not, and entries of punctuation alone, which normalise to nothing.
        static const QStringList words {
            QStringLiteral("mutex"), QStringLiteral("What"), QStringLiteral("is"), QStringLiteral("a"),
            QStringLiteral("thread"), QStringLiteral("café"), QStringLiteral("e\u0301t\u00e9"),
            QStringLiteral("\U0001F44D\U0001F3FD"), QStringLiteral("\U0001D400x"), QStringLiteral("?"),
            QStringLiteral("so,"), QStringLiteral("Rust"), QStringLiteral("42"), QStringLiteral("..."),
        };
        const int n = pick(0, 9) == 0 ? pick(40, 300) : pick(0, 6);
        QStringList out;
        for (int i = 0; i < n; ++i)
            out.append(words.at(pick(0, int(words.size()) - 1)));
        return out.join(QLatin1Char(' '));
    }

    std::mt19937 rng_;
};

} // namespace

// The history is built from the newest events only; for any session, budget and left-out utterance it
// must equal the walk over the whole session.
TEST(HistoryLines, SameAsTheWalkOverTheWholeSession)
{
    const qint64 budgets[] = { std::numeric_limits<qint64>::min(), -1, 0, 1, 7, 25, 80, 300, 1200, 100000,
                               std::numeric_limits<qint64>::max() };
    int cutShort = 0; // sessions where the budget left lines out, so the shortcut was taken
    for (unsigned seed = 1; seed <= 400; ++seed) {
        RandomSession random(seed);
        const Session session = random.make();
        std::optional<QString> excluding;
        // The generator makes u0 to u5, so u6 leaves out an id that no event has.
        if (random.pick(0, 2) != 0)
            excluding = QStringLiteral("u%1").arg(random.pick(0, 6));
        for (const qint64 budget : budgets) {
            const QStringList expected = referenceHistory(session, budget, excluding);
            ASSERT_EQ(historyLines(session, budget, excluding), expected)
                << "seed " << seed << ", budget " << budget;
            // Compares with the result for an unlimited budget. Each budget counts by itself, so
            // one session can add up to seven.
            if (budget > 0 && expected != referenceHistory(session, std::numeric_limits<qint64>::max(), excluding))
                ++cutShort;
        }
    }
    // Guards the test itself: if nearly all sessions fitted their budgets, the comparisons above
    // would pass without showing anything about cutting.
    EXPECT_GT(cutShort, 500);
}
