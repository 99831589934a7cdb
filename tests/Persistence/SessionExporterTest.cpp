#include "Async/QtCompat.h"
#include "Persistence/JSONCodingError.h"
#include "Persistence/PersistenceError.h"
#include "Persistence/SessionExporter.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <limits>

using namespace tessary;

namespace {

const QDateTime start = QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9, 250), async::utc());
const QUuid sessionID = QUuid::fromString(QStringLiteral("6f1c2b9e-2d7a-4e44-9b8c-0e5f4c3a2b10"));
const QUuid requestID = QUuid::fromString(QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
const SecretScrubber scrubber({ QStringLiteral("TOPSECRETKEY") });

SessionEvent at(double seconds, SessionEvent::Payload payload)
{
    return { QUuid::createUuid(), start.addMSecs(qRound64(seconds * 1000)), std::move(payload) };
}

TranscriptEvent utterance(QString text, AudioSourceKind source, double startTime, std::optional<QString> speaker,
                          TranscriptEvent::Kind kind = TranscriptEvent::Kind::final)
{
    return { QStringLiteral("u"), kind, std::move(text), source, startTime, startTime + 1, std::move(speaker) };
}

StoredSession fullSession()
{
    StoredSession s;
    s.session = { sessionID, start, {} };
    s.session.events = {
        at(1, SessionEvent::Payload::transcript(utterance(QStringLiteral("partial TOPSECRETKEY"), AudioSourceKind::system, 0.5,
                                                          std::nullopt, TranscriptEvent::Kind::partial))),
        at(2, SessionEvent::Payload::transcript(utterance(QStringLiteral("What is RAII? TOPSECRETKEY"), AudioSourceKind::system, 1.2, std::nullopt))),
        at(3, SessionEvent::Payload::transcript(utterance(QStringLiteral("Let me think."), AudioSourceKind::microphone, 3.9, QStringLiteral("A")))),
        at(4, SessionEvent::Payload::question(QStringLiteral("What is RAII?"))),
        at(5.5, SessionEvent::Payload::answer(requestID, QStringLiteral("It ties resources\nto lifetimes."), true)),
        at(7, SessionEvent::Payload::answer(requestID, QStringLiteral("Half"), false)),
        at(3725.5, SessionEvent::Payload::error(QStringLiteral("token=TOPSECRETKEY rejected"))),
        at(-5, SessionEvent::Payload::error(QStringLiteral("early"))),
    };
    s.screenshots = {
        { QUuid::createUuid(), sessionID, QStringLiteral("sessions/x/y.png"), QStringLiteral("image/png"), QStringLiteral("board TOPSECRETKEY"),
          2048, start.addSecs(61) },
        { QUuid::createUuid(), sessionID, QStringLiteral("sessions/x/z.jpg"), QStringLiteral("image/jpeg"), std::nullopt, 10, start.addSecs(62) },
    };
    return s;
}

// The member names of every object in document order, checked at each depth.
void expectSortedKeys(const QString& text)
{
    // Pretty printing puts one member per line: collect the keys per indentation level between braces.
    QList<QStringList> stack;
    static const QRegularExpression member(QStringLiteral("^(\\s*)\"([^\"]+)\": "));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (auto m = member.match(line); m.hasMatch()) {
            ASSERT_FALSE(stack.isEmpty());
            stack.last().append(m.captured(2));
        }
        if (trimmed.endsWith(QLatin1Char('{')))
            stack.append(QStringList());
        if (trimmed.startsWith(QLatin1Char('}'))) {
            ASSERT_FALSE(stack.isEmpty());
            QStringList keys = stack.takeLast();
            QStringList sorted = keys;
            sorted.sort();
            EXPECT_EQ(keys, sorted);
        }
    }
}

} // namespace

TEST(SessionExporterJSON, MembersSortedDatesAndIdsInTheirForms)
{
    const StoredSession s = fullSession();
    const QByteArray bytes = SessionExporter::json(s, scrubber, start.addSecs(3600));
    const QString text = QString::fromUtf8(bytes);
    expectSortedKeys(text);
    EXPECT_FALSE(text.contains(QStringLiteral("TOPSECRETKEY")));
    EXPECT_FALSE(text.contains(QStringLiteral("null")));

    const QJsonObject doc = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(doc.keys(), (QStringList { QStringLiteral("events"), QStringLiteral("exportedAt"), QStringLiteral("schemaVersion"),
                                         QStringLiteral("screenshots"), QStringLiteral("session") }));
    EXPECT_EQ(doc.value(QStringLiteral("schemaVersion")).toInt(), 1);
    EXPECT_EQ(doc.value(QStringLiteral("exportedAt")).toString(), QStringLiteral("2025-03-07T15:05:09Z"));
    const QJsonObject session = doc.value(QStringLiteral("session")).toObject();
    EXPECT_EQ(session.value(QStringLiteral("id")).toString(), QStringLiteral("6F1C2B9E-2D7A-4E44-9B8C-0E5F4C3A2B10"));
    EXPECT_EQ(session.value(QStringLiteral("startedAt")).toString(), QStringLiteral("2025-03-07T14:05:09Z"));

    const QJsonArray events = doc.value(QStringLiteral("events")).toArray();
    ASSERT_EQ(events.size(), s.session.events.size()); // partial lines included
    const QJsonObject answer = events[4].toObject();
    EXPECT_EQ(answer.value(QStringLiteral("timestamp")).toString(), QStringLiteral("2025-03-07T14:05:14Z"));
    const QJsonObject payload = answer.value(QStringLiteral("payload")).toObject();
    EXPECT_EQ(payload.keys(), (QStringList { QStringLiteral("completed"), QStringLiteral("requestID"), QStringLiteral("text"), QStringLiteral("type") }));
    EXPECT_EQ(payload.value(QStringLiteral("requestID")).toString(), QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
    EXPECT_EQ(events[3].toObject().value(QStringLiteral("payload")).toObject().keys(),
              (QStringList { QStringLiteral("text"), QStringLiteral("type") }));

    const QJsonArray shots = doc.value(QStringLiteral("screenshots")).toArray();
    ASSERT_EQ(shots.size(), 2);
    EXPECT_EQ(shots[0].toObject().keys(), (QStringList { QStringLiteral("byteCount"), QStringLiteral("createdAt"), QStringLiteral("id"),
                                                         QStringLiteral("mimeType"), QStringLiteral("name") }));
    EXPECT_EQ(shots[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("board ***"));
    EXPECT_FALSE(shots[1].toObject().contains(QStringLiteral("name")));
    EXPECT_FALSE(text.contains(QStringLiteral("relativePath")));
}

TEST(SessionExporterJSON, EmptySessionAndExportTimeOnlyChangesExportedAt)
{
    StoredSession s;
    s.session = { sessionID, start, {} };
    const QJsonObject a = QJsonDocument::fromJson(SessionExporter::json(s, scrubber, start)).object();
    EXPECT_EQ(a.value(QStringLiteral("events")), QJsonValue(QJsonArray()));
    EXPECT_EQ(a.value(QStringLiteral("screenshots")), QJsonValue(QJsonArray()));
    EXPECT_EQ(a.value(QStringLiteral("schemaVersion")).toInt(), 1);

    const StoredSession full = fullSession();
    QJsonObject x = QJsonDocument::fromJson(SessionExporter::json(full, scrubber, start)).object();
    QJsonObject y = QJsonDocument::fromJson(SessionExporter::json(full, scrubber, start.addDays(1))).object();
    EXPECT_NE(x, y);
    x.remove(QStringLiteral("exportedAt"));
    y.remove(QStringLiteral("exportedAt"));
    EXPECT_EQ(x, y);
}

TEST(SessionExporterJSON, NonFiniteTimeIsAnEncoderError)
{
    StoredSession s;
    s.session = { sessionID, start, { at(1, SessionEvent::Payload::transcript(utterance(QStringLiteral("x"), AudioSourceKind::system,
                                                                                      std::numeric_limits<double>::quiet_NaN(), std::nullopt))) } };
    EXPECT_THROW(SessionExporter::json(s, scrubber, start), JSONCodingError);
}

TEST(SessionExporterMarkdown, EmptySessionLayout)
{
    StoredSession s;
    s.session = { sessionID, start, {} };
    const QString date = start.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QString expected = QStringLiteral("# Session %1\n"
                                            "\n"
                                            "- ID: 6F1C2B9E-2D7A-4E44-9B8C-0E5F4C3A2B10\n"
                                            "- Started: %1\n"
                                            "- Utterances: 0, questions: 0, answers: 0, errors: 0, screenshots: 0\n"
                                            "\n"
                                            "## Transcript\n"
                                            "\n"
                                            "_No utterances._\n"
                                            "\n"
                                            "## Questions and answers\n"
                                            "\n"
                                            "_No questions._\n"
                                            "## Screenshots\n"
                                            "\n"
                                            "_No screenshots._\n")
                                 .arg(date);
    EXPECT_EQ(SessionExporter::markdown(s, scrubber).toStdString(), expected.toStdString());
}

TEST(SessionExporterMarkdown, FullReportLayout)
{
    const QString date = start.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QString expected = QStringLiteral("# Session %1\n"
                                            "\n"
                                            "- ID: 6F1C2B9E-2D7A-4E44-9B8C-0E5F4C3A2B10\n"
                                            "- Started: %1\n"
                                            "- Utterances: 2, questions: 1, answers: 2, errors: 2, screenshots: 2\n"
                                            "\n"
                                            "## Transcript\n"
                                            "\n"
                                            "- [00:00:01] **Interviewer**: What is RAII? ***\n"
                                            "- [00:00:03] **Me** (A): Let me think.\n"
                                            "\n"
                                            "## Questions and answers\n"
                                            "\n"
                                            "### [00:00:04] Question\n"
                                            "\n"
                                            "What is RAII?\n"
                                            "\n"
                                            "### [00:00:05] Answer\n"
                                            "\n"
                                            "It ties resources\n"
                                            "to lifetimes.\n"
                                            "\n"
                                            "### [00:00:07] Answer (interrupted)\n"
                                            "\n"
                                            "Half\n"
                                            "\n"
                                            "## Errors\n"
                                            "\n"
                                            "- [01:02:05] token=*** rejected\n"
                                            "- [00:00:00] early\n"
                                            "\n"
                                            "## Screenshots\n"
                                            "\n"
                                            "- [00:01:01] board *** (image/png, 2048 bytes)\n"
                                            "- [00:01:02] unnamed (image/jpeg, 10 bytes)\n")
                                 .arg(date);
    EXPECT_EQ(SessionExporter::markdown(fullSession(), scrubber).toStdString(), expected.toStdString());
}

TEST(SessionExporterMarkdown, ClockFormatting)
{
    EXPECT_EQ(SessionExporter::clock(3.9), QStringLiteral("00:00:03"));
    EXPECT_EQ(SessionExporter::clock(3725.5), QStringLiteral("01:02:05"));
    EXPECT_EQ(SessionExporter::clock(-0.5), QStringLiteral("00:00:00"));
    EXPECT_EQ(SessionExporter::clock(360000), QStringLiteral("100:00:00"));
}

// A stored transcript time is any JSON number; the clock must stay a plain count of whole seconds.
struct ClockCase {
    double seconds;
    const char* text;
};

class SessionExporterClock : public ::testing::TestWithParam<ClockCase> { };

TEST_P(SessionExporterClock, HugeAndNonFiniteTimesStayPlainClocks)
{
    EXPECT_EQ(SessionExporter::clock(GetParam().seconds), QString::fromLatin1(GetParam().text)) << GetParam().seconds;
}

INSTANTIATE_TEST_SUITE_P(Range, SessionExporterClock, ::testing::Values(
    ClockCase { 9223372036854774784.0, "2562047788015215:13:04" }, // the largest double below 2^63
    ClockCase { 9223372036854775808.0, "2562047788015215:30:07" }, // 2^63: beyond the count, the largest
    ClockCase { 1e300, "2562047788015215:30:07" },
    ClockCase { std::numeric_limits<double>::max(), "2562047788015215:30:07" },
    ClockCase { -1e300, "00:00:00" },
    ClockCase { std::numeric_limits<double>::infinity(), "00:00:00" },
    ClockCase { std::numeric_limits<double>::quiet_NaN(), "00:00:00" }));

TEST(SessionExporterMarkdown, UtteranceAtAHugeStoredTimeKeepsItsClock)
{
    StoredSession s;
    s.session = { sessionID, start, { at(1, SessionEvent::Payload::transcript(utterance(QStringLiteral("Hi"),
                                                    AudioSourceKind::system, 1e300, std::nullopt))) } };
    const QString report = SessionExporter::markdown(s, scrubber);
    EXPECT_TRUE(report.contains(QStringLiteral("- [2562047788015215:30:07] **Interviewer**: Hi"))) << report.toStdString();
}
