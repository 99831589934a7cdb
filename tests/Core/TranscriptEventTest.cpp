/*
 * Covers the JSON form of transcript events, the text names of their kinds, and equality of events
 * and transcription statuses. Most JSON tests start from one sample event, turn it into an object,
 * change that object or its text, and read it back. Reading is strict about the required keys,
 * their types and the exact spelling of names, and a single bad value rejects the whole event. The
 * speaker is the optional part: absent and null both read as none.
 */
#include "Core/TranscriptEvent.h"
#include "Core/TranscriptionService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

namespace tessary {
namespace {

// The baseline has no speaker, so tests add one where they need it. Its times, 1.25 and 3.5, are
// exact in binary, which lets a round trip be compared with plain equality.
TranscriptEvent sampleEvent()
{
    return TranscriptEvent {QStringLiteral("u7"),         TranscriptEvent::Kind::final, QStringLiteral("Why Qt?"),
                            AudioSourceKind::microphone, 1.25,                          3.5,
                            std::nullopt};
}

// Text that does not parse gives an empty object, not an error. In the rejection test a mistyped
// patch would then change nothing, the event would be read successfully, and the test would fail
// instead of passing by accident.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

TEST(TranscriptEventJson, WithoutSpeakerLeavesTheKeyOutAndRoundTrips)
{
    const TranscriptEvent event = sampleEvent();
    const QJsonObject json = event.toJson();

    // Objects compare by keys and values, so the order of keys in the literal does not matter, but
    // one key too many or too few does.
    EXPECT_EQ(json, parse(R"({"id":"u7","kind":"final","text":"Why Qt?","source":"microphone",
                              "startTime":1.25,"endTime":3.5})"));
    EXPECT_FALSE(json.contains(QStringLiteral("speaker")));
    EXPECT_EQ(TranscriptEvent::fromJson(json), event);
}

TEST(TranscriptEventJson, WithSpeakerWritesItAndRoundTrips)
{
    TranscriptEvent event = sampleEvent();
    // Kind and source are switched to the values the sample does not use, so that both names of
    // each are written and read across the two round trips.
    event.kind = TranscriptEvent::Kind::partial;
    event.source = AudioSourceKind::system;
    event.speaker = QStringLiteral("S1");
    const QJsonObject json = event.toJson();

    EXPECT_EQ(json.value(QStringLiteral("speaker")), QJsonValue(QStringLiteral("S1")));
    EXPECT_EQ(json.value(QStringLiteral("kind")), QJsonValue(QStringLiteral("partial")));
    EXPECT_EQ(json.value(QStringLiteral("source")), QJsonValue(QStringLiteral("system")));
    // Through the text form too, as a store keeps it.
    const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Compact);
    EXPECT_EQ(TranscriptEvent::fromJson(QJsonDocument::fromJson(text).object()), event);
}

TEST(TranscriptEventJson, NullOrMissingSpeakerGivesNoneAndOtherKeysAreIgnored)
{
    const auto withNull = TranscriptEvent::fromJson(parse(R"({"id":"u7","kind":"final","text":"Why Qt?",
        "source":"microphone","startTime":1.25,"endTime":3.5,"speaker":null,"confidence":0.9})"));
    ASSERT_TRUE(withNull);
    EXPECT_EQ(*withNull, sampleEvent());

    // Whole numbers without a fraction must be accepted as seconds. The empty text is accepted as
    // well, in contrast to a missing or null one.
    const auto wholeSeconds = TranscriptEvent::fromJson(
        parse(R"({"id":"u7","kind":"final","text":"","source":"system","startTime":1,"endTime":2})"));
    ASSERT_TRUE(wholeSeconds);
    EXPECT_DOUBLE_EQ(wholeSeconds->startTime, 1.0);
    EXPECT_DOUBLE_EQ(wholeSeconds->endTime, 2.0);
}

// The parameter is a JSON patch for the sample event, and each patch on its own must be enough to
// reject it.
class TranscriptEventJsonRejects : public ::testing::TestWithParam<const char*> { };

TEST_P(TranscriptEventJsonRejects, TheWholeEvent)
{
    QJsonObject json = sampleEvent().toJson();
    const QJsonObject patch = parse(GetParam());
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        // The marker string deletes a key, since JSON has no value that means absent and null is a
        // case of its own. Other values replace the key or add it, as with "speaker":3, which the
        // sample lacks.
        if (it.value().isString() && it.value().toString() == QStringLiteral("<remove>"))
            json.remove(it.key());
        else
            json.insert(it.key(), it.value());
    }
    EXPECT_EQ(TranscriptEvent::fromJson(json), std::nullopt) << GetParam();
}

// Strings are not converted to numbers, so "1.25" fails as a startTime although 1.25 passes. Names
// match by exact case: "Final" and "System" are rejected. The speaker may be missing or null, but
// a number there still spoils the event.
INSTANTIATE_TEST_SUITE_P(Events, TranscriptEventJsonRejects,
                         ::testing::Values(R"({"id":"<remove>"})", R"({"kind":"<remove>"})",
                                           R"({"text":"<remove>"})", R"({"source":"<remove>"})",
                                           R"({"startTime":"<remove>"})", R"({"endTime":"<remove>"})",
                                           R"({"id":7})", R"({"text":null})", R"({"startTime":"1.25"})",
                                           R"({"endTime":null})", R"({"kind":"Final"})", R"({"kind":"interim"})",
                                           R"({"source":"mic"})", R"({"source":"System"})", R"({"speaker":3})"));

TEST(TranscriptEventJson, RejectsWhatIsNotAnObject)
{
    EXPECT_EQ(TranscriptEvent::fromJson(QJsonValue(QStringLiteral("u7"))), std::nullopt);
    // The array holds a valid event, so it is the wrapping that must cause the rejection.
    EXPECT_EQ(TranscriptEvent::fromJson(QJsonArray {sampleEvent().toJson()}), std::nullopt);
}

TEST(TranscriptEvent, KindTextForms)
{
    EXPECT_EQ(rawValue(TranscriptEvent::Kind::partial), QStringLiteral("partial"));
    EXPECT_EQ(rawValue(TranscriptEvent::Kind::final), QStringLiteral("final"));
    EXPECT_EQ(transcriptEventKindFromRawValue(QStringLiteral("final")), TranscriptEvent::Kind::final);
    // An unknown spelling gives an empty optional and does not fall back to a default kind.
    EXPECT_EQ(transcriptEventKindFromRawValue(QStringLiteral("FINAL")), std::nullopt);
}

TEST(TranscriptEvent, EqualityIncludesTheSpeaker)
{
    TranscriptEvent withSpeaker = sampleEvent();
    withSpeaker.speaker = QStringLiteral("S1");
    EXPECT_NE(sampleEvent(), withSpeaker);
    TranscriptEvent emptySpeaker = sampleEvent();
    // This sets the optional to an empty string, which is different from having no speaker at all.
    emptySpeaker.speaker = QString();
    EXPECT_NE(sampleEvent(), emptySpeaker);
}

TEST(TranscriptionStatus, ComparesCaseAndPayload)
{
    EXPECT_EQ(TranscriptionStatus::reconnecting(2), TranscriptionStatus::reconnecting(2));
    EXPECT_NE(TranscriptionStatus::reconnecting(1), TranscriptionStatus::reconnecting(2));
    EXPECT_EQ(TranscriptionStatus::failed(QStringLiteral("x")), TranscriptionStatus::failed(QStringLiteral("x")));
    EXPECT_NE(TranscriptionStatus::failed(QStringLiteral("x")), TranscriptionStatus::failed(QStringLiteral("y")));
    EXPECT_NE(TranscriptionStatus::connected(), TranscriptionStatus::finished());
    // A default-constructed status has to equal idle, so code that holds a fresh status can
    // compare it directly.
    EXPECT_EQ(TranscriptionStatus {}, TranscriptionStatus::idle());
}

} // namespace
} // namespace tessary
