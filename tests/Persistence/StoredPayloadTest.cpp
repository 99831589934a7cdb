/*
 * Pins down the JSON text in which an event's payload is stored. Payloads are encoded through a
 * scrubber that masks secrets, then either decoded again and compared or opened as plain JSON to
 * look at single keys. Hand-written texts cover the other direction and separate two kinds of
 * failure: a PersistenceError when a known shape lacks its data or the type is unknown, and a
 * JSONCodingError when the text cannot be read as the expected JSON at all.
 */
#include "Persistence/JSONCodingError.h"
#include "Persistence/PersistenceError.h"
#include "Persistence/StoredPayload.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <limits>

using namespace tessary;

namespace {

// Text that is not a JSON object gives an empty object, so a bad encoding shows up as missing
// keys.
QJsonObject objectOf(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

// The text holds the secret that the shared scrubber masks. Both times are exact in binary, so
// they can be compared for equality after a round trip.
TranscriptEvent transcriptEvent(std::optional<QString> speaker)
{
    TranscriptEvent t;
    t.id = QStringLiteral("system-1");
    t.kind = TranscriptEvent::Kind::final;
    t.text = QStringLiteral("my key is SECRETKEY1");
    t.source = AudioSourceKind::microphone;
    t.startTime = 1.5;
    t.endTime = 2.25;
    t.speaker = std::move(speaker);
    return t;
}

const SecretScrubber scrubber({ QStringLiteral("SECRETKEY1") });

} // namespace

TEST(StoredPayload, RoundTripsEveryCase)
{
    const QUuid request = QUuid::createUuid();
    for (const auto& payload : { SessionEvent::Payload::transcript(transcriptEvent(QStringLiteral("A"))),
                                 SessionEvent::Payload::question(QStringLiteral("Why?")),
                                 SessionEvent::Payload::answer(request, QStringLiteral("Because."), false),
                                 SessionEvent::Payload::error(QStringLiteral("boom")) }) {
        // A scrubber without secrets leaves these texts alone, so the decoded payload has to equal
        // the original.
        const QString text = StoredPayload::encoded(payload, SecretScrubber());
        EXPECT_EQ(StoredPayload::decode(text), payload) << text.toStdString();
    }
}

TEST(StoredPayload, KeysPerCase)
{
    const QJsonObject question = objectOf(StoredPayload::encoded(SessionEvent::Payload::question(QStringLiteral("q")), scrubber));
    // keys() is sorted, and the exact list shows that fields of other cases are left out, not
    // written as null.
    EXPECT_EQ(question.keys(), (QStringList { QStringLiteral("text"), QStringLiteral("type") }));

    const QUuid request = QUuid::createUuid();
    const QJsonObject answer = objectOf(StoredPayload::encoded(SessionEvent::Payload::answer(request, QStringLiteral("a"), false), scrubber));
    // A missing key would give an undefined value, which is not equal to false, so this proves
    // that the flag is written even when it is false.
    EXPECT_EQ(answer.value(QStringLiteral("completed")), QJsonValue(false));
    EXPECT_EQ(answer.value(QStringLiteral("requestID")).toString(), request.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(answer.value(QStringLiteral("type")).toString(), QStringLiteral("answer"));
}

TEST(StoredPayload, TranscriptTextScrubbedSpeakerKeptAndOptional)
{
    const QJsonObject withSpeaker = objectOf(
        StoredPayload::encoded(SessionEvent::Payload::transcript(transcriptEvent(QStringLiteral("SECRETKEY1"))), scrubber));
    const QJsonObject t = withSpeaker.value(QStringLiteral("transcript")).toObject();
    EXPECT_EQ(t.value(QStringLiteral("text")).toString(), QStringLiteral("my key is ***"));
    // Only the spoken text is masked; the speaker is stored as given, even when it equals the
    // secret.
    EXPECT_EQ(t.value(QStringLiteral("speaker")).toString(), QStringLiteral("SECRETKEY1"));

    const QJsonObject without = objectOf(StoredPayload::encoded(SessionEvent::Payload::transcript(transcriptEvent(std::nullopt)), scrubber));
    EXPECT_FALSE(without.value(QStringLiteral("transcript")).toObject().contains(QStringLiteral("speaker")));
}

// Masking happens while encoding, so the stored text no longer holds the secret and decoding
// cannot bring it back.
TEST(StoredPayload, SecretStaysMaskedAfterDecode)
{
    const QString text = StoredPayload::encoded(SessionEvent::Payload::error(QStringLiteral("failed with SECRETKEY1")), scrubber);
    EXPECT_FALSE(text.contains(QStringLiteral("SECRETKEY1")));
    EXPECT_EQ(StoredPayload::decode(text), SessionEvent::Payload::error(QStringLiteral("failed with ***")));
}

// JSON has no number for infinity, so encoding throws and does not store a time that could not be
// read back.
TEST(StoredPayload, NonFiniteTimeRefused)
{
    TranscriptEvent t = transcriptEvent(std::nullopt);
    t.endTime = std::numeric_limits<double>::infinity();
    EXPECT_THROW(StoredPayload::encoded(SessionEvent::Payload::transcript(t), scrubber), JSONCodingError);
}

struct CorruptCase {
    const char* name;
    QString json;
    QString message;
};

class StoredPayloadCorrupt : public ::testing::TestWithParam<CorruptCase> { };

TEST_P(StoredPayloadCorrupt, FailsWithCorruptRecord)
{
    try {
        StoredPayload::decode(GetParam().json);
        FAIL() << "decoded";
    } catch (const PersistenceError& e) {
        EXPECT_EQ(e, PersistenceError::corruptRecord(GetParam().message));
    }
}

// Each text is valid JSON with a type but fails on what that type needs. Answer has its id and
// text and lacks only "completed"; Transcript has a text, but outside the "transcript" object.
// CapitalType shows that types are matched by case and that the message repeats the type as found.
INSTANTIATE_TEST_SUITE_P(
    Texts, StoredPayloadCorrupt,
    ::testing::Values(
        CorruptCase { "Transcript", QStringLiteral(R"({"type":"transcript","text":"x"})"), QStringLiteral("transcript without data") },
        CorruptCase { "Question", QStringLiteral(R"({"type":"question","completed":true})"), QStringLiteral("question without text") },
        CorruptCase { "Answer", QStringLiteral(R"({"requestID":"6F1C2B9E-2D7A-4E44-9B8C-0E5F4C3A2B10","text":"a","type":"answer"})"),
                      QStringLiteral("answer without fields") },
        CorruptCase { "Error", QStringLiteral(R"({"type":"error"})"), QStringLiteral("error without text") },
        CorruptCase { "CapitalType", QStringLiteral(R"({"type":"Question","text":"x"})"), QStringLiteral("unknown event type Question") }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoredPayload, ExtraFieldsIgnoredAndAnyOrderAccepted)
{
    // "completed" belongs to answers and "extra" to no case here; neither disturbs the question.
    EXPECT_EQ(StoredPayload::decode(QStringLiteral(R"({"completed":true,"extra":1,"text":"q","type":"question"})")),
              SessionEvent::Payload::question(QStringLiteral("q")));
}

TEST(StoredPayload, DecoderErrorsAreNotCorruptRecords)
{
    EXPECT_THROW(StoredPayload::decode(QStringLiteral("not json")), JSONCodingError);
    EXPECT_THROW(StoredPayload::decode(QStringLiteral(R"({"text":"q"})")), JSONCodingError);
    // A text of the wrong type is a coding error, while a question with no text at all is a
    // corrupt record, as in the cases above.
    EXPECT_THROW(StoredPayload::decode(QStringLiteral(R"({"type":"question","text":5})")), JSONCodingError);
}
