/*
 * Drives the OpenAI protocol logic without a socket: 16 kHz samples go in, the messages to be sent
 * are decoded and counted, and server events are handed back by hand. The wire keeps state, so the
 * order of calls is the subject of most tests here. Audio opens a turn, silence or the end of
 * input commits it, an acknowledgment binds an item to it, and a completion or failure closes it.
 * Further tests cover the resampling to 24 kHz, the bounds on what a server may send and the
 * mapping of errors. The last one runs the same path through ProviderWire.
 */
#include "Transcription/OpenAIWire.h"

#include "Transcription/ProviderWire.h"
#include "Transcription/STTFailure.h"
#include "WireFixtures.h"

#include <QJsonDocument>
#include <QtEndian>

#include <gtest/gtest.h>

#include <vector>

namespace tessary {
namespace {

using test::fixture;

// Writes little-endian explicitly, so the bytes are the same on any host.
QByteArray pcm(const std::vector<qint16>& samples)
{
    QByteArray out(qsizetype(samples.size() * 2), '\0');
    for (size_t i = 0; i < samples.size(); ++i)
        qToLittleEndian<qint16>(samples[i], out.data() + i * 2);
    return out;
}

std::vector<qint16> samplesOf(const QByteArray& bytes)
{
    std::vector<qint16> out;
    // Reads whole pairs only: an odd byte at the end is dropped, and empty input gives an empty
    // list.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(qFromLittleEndian<qint16>(bytes.constData() + i));
    return out;
}

// n 100 ms slices (1,600 samples each) at a constant amplitude.
QByteArray slices(int n, qint16 amplitude)
{
    // slices(3, 2000) is 4,800 samples, or 0.3 s at 16 kHz. Amplitude 0 serves as silence, the
    // values from 2,000 up as speech.
    return pcm(std::vector<qint16>(size_t(n) * 1600, amplitude));
}

// Text that isn't a JSON object gives an empty object, so a malformed message shows up as a failed
// comparison and not as a crash.
QJsonObject objectOf(const WebSocketMessage& m)
{
    return QJsonDocument::fromJson(m.text.toUtf8()).object();
}

QJsonObject parse(const WebSocketMessage& m)
{
    return objectOf(m);
}

// Compares the complete text, so a commit with further keys or other spacing would not be counted.
int commits(const QList<WebSocketMessage>& messages)
{
    int n = 0;
    for (const auto& m : messages)
        n += m.text == QStringLiteral("{\"type\":\"input_audio_buffer.commit\"}");
    return n;
}

// extra is spliced in before the closing brace and therefore has to start with a comma. A mistake
// in it doesn't fail here: the parse gives an empty object, which the wire then receives.
QJsonObject event(const char* type, const char* item, const char* extra = "")
{
    return QJsonDocument::fromJson(
               QStringLiteral("{\"type\":\"%1\",\"item_id\":\"%2\"%3}").arg(type, item, extra).toUtf8())
        .object();
}

constexpr auto system = AudioSourceKind::system;

// Two samples in give three out, at steps of 2/3 of an input sample. The expected values fit a
// first sample that also serves as its own predecessor: over 0, 0, 300, 600, 900 the positions 0,
// 2/3, 4/3, 2, 8/3 and 10/3 give 0, 0, 100, 300, 500 and 700. The final 900 is held for the next
// call.
TEST(PCM16Upsampler, interpolatesAcrossCallsAndTruncatesTowardZero)
{
    OpenAIWire::PCM16Upsampler whole;
    EXPECT_EQ(samplesOf(whole.convert(pcm({0, 300, 600, 900}))), (std::vector<qint16> {0, 0, 100, 300, 500, 700}));

    OpenAIWire::PCM16Upsampler split;
    auto first = samplesOf(split.convert(pcm({0, 300})));
    // Needs the 300 kept from the first call. A converter that started afresh would give 600, 600,
    // 700 here instead of 300, 500, 700.
    auto second = samplesOf(split.convert(pcm({600, 900})));
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, (std::vector<qint16> {0, 0, 100, 300, 500, 700}));

    OpenAIWire::PCM16Upsampler negative;
    // (-1 * 2 + 0) / 3 is 0, not -1.
    EXPECT_EQ(samplesOf(negative.convert(pcm({-1, 0}))), (std::vector<qint16> {-1, -1, 0}));
}

TEST(OpenAIWire, sessionUpdateCarriesTheLanguageAsTheModelExpects)
{
    // A null turn_detection switches off the server's own turn detection, which is why the wire
    // has to send commits itself. The comparison is between objects, so the order of keys doesn't
    // matter.
    const QJsonObject expected = QJsonDocument::fromJson(R"({"type":"session.update","session":{"type":"transcription",
        "audio":{"input":{"format":{"type":"audio/pcm","rate":24000},
        "transcription":{"model":"gpt-transcribe","languages":["de"]},"turn_detection":null}}}})").object();
    EXPECT_EQ(parse(OpenAIWire(QStringLiteral("gpt-transcribe"), QStringLiteral("de")).sessionUpdate()), expected);

    // Picks out the one part that varies by model: gpt-transcribe takes a languages array,
    // whisper-1 a single language string, and with no language set neither key may appear.
    auto transcription = [](const OpenAIWire& w) {
        return parse(w.sessionUpdate())["session"].toObject()["audio"].toObject()["input"].toObject()["transcription"].toObject();
    };
    EXPECT_EQ(transcription(OpenAIWire(QStringLiteral("whisper-1"), QStringLiteral("de"))),
              QJsonDocument::fromJson(R"({"model":"whisper-1","language":"de"})").object());
    EXPECT_EQ(transcription(OpenAIWire(QStringLiteral("gpt-live-transcribe"), std::nullopt)),
              QJsonDocument::fromJson(R"({"model":"gpt-live-transcribe"})").object());
}

// Follows one turn from the first append to a partial with its time range, checking on the way
// that the commit comes neither early nor late.
TEST(OpenAIWire, speechThenHalfASecondOfSilenceCommitsTheTurn)
{
    OpenAIWire wire(QStringLiteral("gpt-live-transcribe"), std::nullopt);
    auto messages = wire.audio(slices(3, 2000));
    ASSERT_EQ(messages.size(), 3);
    const QJsonObject append = parse(messages[0]);
    EXPECT_EQ(append["type"].toString(), QStringLiteral("input_audio_buffer.append"));
    // A slice of 1,600 samples becomes 2,400 at 24 kHz, with two bytes each.
    EXPECT_EQ(QByteArray::fromBase64(append["audio"].toString().toLatin1()).size(), 2400 * 2);
    EXPECT_EQ(commits(messages), 0);

    // Four silent slices are 6,400 samples: not yet.
    EXPECT_EQ(commits(wire.audio(slices(4, 0))), 0);
    // Brings the silence to 8,000 samples, exactly half a second at 16 kHz.
    messages = wire.audio(slices(1, 0));
    ASSERT_EQ(messages.size(), 2) << "the fifth silent slice commits right after its append";
    EXPECT_EQ(commits(messages), 1);
    EXPECT_EQ(messages[1].text, QStringLiteral("{\"type\":\"input_audio_buffer.commit\"}"));

    // The turn is bound to the first item acknowledged: 0 s to 0.8 s of input.
    EXPECT_TRUE(wire.receive(event("input_audio_buffer.committed", "item_1"), system).isEmpty());
    // The range comes from the turn and not from the event, which carries no times: three slices
    // of speech and five of silence make 0.8 s.
    auto events = wire.receive(event("conversation.item.input_audio_transcription.delta", "item_1", ",\"delta\":\"Hi\""), system);
    ASSERT_EQ(events.size(), 1);
    EXPECT_DOUBLE_EQ(events[0].startTime, 0.0);
    EXPECT_DOUBLE_EQ(events[0].endTime, 0.8);
}

TEST(OpenAIWire, silenceAloneCommitsOnlyAfterFifteenSeconds)
{
    OpenAIWire wire(QStringLiteral("gpt-live-transcribe"), std::nullopt);
    // 14.9 s without speech. The half-second rule must not apply here, as it needs speech before
    // the silence; one more slice reaches 15 s.
    EXPECT_EQ(commits(wire.audio(slices(149, 0))), 0);
    EXPECT_EQ(commits(wire.audio(slices(1, 0))), 1);
}

// Covers the three states in which the input can end: too little audio, just enough, and none at
// all.
TEST(OpenAIWire, shortTurnsArePaddedToAHundredMilliseconds)
{
    OpenAIWire wire(QStringLiteral("gpt-live-transcribe"), std::nullopt);
    wire.audio(pcm(std::vector<qint16>(320, 3000))); // 20 ms: 480 samples at 24 kHz
    // Two messages are expected, first an append with the padding and then the commit. The padding
    // has to come first to belong to the turn.
    auto messages = wire.finishInput();
    ASSERT_EQ(messages.size(), 2);
    // 2,400 - 480 leaves 1,920 samples, so the padding is 3,840 zero bytes or 80 ms.
    EXPECT_EQ(QByteArray::fromBase64(parse(messages[0])["audio"].toString().toLatin1()), QByteArray((2400 - 480) * 2, '\0'));
    EXPECT_EQ(commits(messages), 1);
    EXPECT_FALSE(wire.isDrained()) << "the committed turn is still open";

    OpenAIWire full(QStringLiteral("gpt-live-transcribe"), std::nullopt);
    full.audio(slices(1, 3000));
    // 1,600 input samples are 2,400 at the output, exactly the minimum, so the commit is the only
    // message left to send.
    messages = full.finishInput();
    ASSERT_EQ(messages.size(), 1) << "2,400 output samples need no padding";

    OpenAIWire empty(QStringLiteral("gpt-live-transcribe"), std::nullopt);
    // Without audio there is no turn to commit, and the wire is drained at once with nothing to
    // wait for.
    EXPECT_TRUE(empty.finishInput().isEmpty());
    EXPECT_TRUE(empty.isDrained());
}

// Two turns are committed and acknowledged in order but completed in reverse. The time ranges then
// show whether the items were bound by acknowledgment or by completion.
TEST(OpenAIWire, acknowledgmentsBindItemsToTurnsInCommitOrderAndDrain)
{
    OpenAIWire wire(QStringLiteral("gpt-live-transcribe"), std::nullopt);
    wire.audio(slices(2, 3000));
    wire.audio(slices(5, 0)); // commit 1: 0 .. 0.7 s
    wire.audio(slices(3, 3000));
    wire.finishInput(); // commit 2: 0.7 .. 1.0 s

    wire.receive(event("input_audio_buffer.committed", "a"), system);
    wire.receive(event("input_audio_buffer.committed", "b"), system);
    // Must not take up another turn or report anything, since b is already bound.
    EXPECT_TRUE(wire.receive(event("input_audio_buffer.committed", "b"), system).isEmpty()) << "duplicate";

    auto second = wire.receive(event("conversation.item.input_audio_transcription.completed", "b", ",\"transcript\":\"Two.\""), system);
    ASSERT_EQ(second.size(), 1);
    EXPECT_EQ(second[0].kind, TranscriptEvent::Kind::final);
    EXPECT_DOUBLE_EQ(second[0].startTime, 0.7);
    EXPECT_DOUBLE_EQ(second[0].endTime, 1.0);
    // Turn 1 is still open although the later one is done, so draining can't be judged by the
    // latest turn alone.
    EXPECT_FALSE(wire.isDrained());
    auto first = wire.receive(event("conversation.item.input_audio_transcription.completed", "a", ",\"transcript\":\"One.\""), system);
    ASSERT_EQ(first.size(), 1);
    EXPECT_DOUBLE_EQ(first[0].startTime, 0.0);
    EXPECT_DOUBLE_EQ(first[0].endTime, 0.7);
    EXPECT_TRUE(wire.isDrained());
    // A finished item stays finished.
    EXPECT_TRUE(wire.receive(event("conversation.item.input_audio_transcription.delta", "a", ",\"delta\":\"x\""), system).isEmpty());
}

// Checks that a completed transcript is held back until its item has a turn, as its time range
// isn't known before that.
TEST(OpenAIWire, completionBeforeItsAcknowledgmentWaitsForIt)
{
    OpenAIWire wire(QStringLiteral("gpt-live-transcribe"), std::nullopt);
    wire.audio(slices(3, 3000));
    wire.finishInput();
    EXPECT_TRUE(wire.receive(parse(fixture("openai-completed.json")), system).isEmpty());
    EXPECT_TRUE(wire.receive(parse(fixture("openai-delta.json")), system).isEmpty()) << "the early completion wins";
    // The acknowledgment itself releases the held event, now with the range of the turn: three
    // slices, 0 to 0.3 s.
    auto events = wire.receive(parse(fixture("openai-committed.json")), system);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0], (TranscriptEvent {QStringLiteral("item_001"), TranscriptEvent::Kind::final,
                                           QStringLiteral("What is your strength?"), system, 0.0, 0.3, std::nullopt}));
    EXPECT_TRUE(wire.isDrained());
}

TEST(OpenAIWire, deltasAccumulateExceptForWhisper)
{
    // The same two deltas go to both models. One appends them to give "What now", while for
    // whisper-1 a delta replaces the text so far and leaves "now".
    for (const char* model : {"gpt-live-transcribe", "whisper-1"}) {
        OpenAIWire wire(QString::fromLatin1(model), std::nullopt);
        wire.audio(slices(2, 3000));
        wire.receive(event("conversation.item.input_audio_transcription.delta", "i", ",\"delta\":\"What \""), system);
        auto events = wire.receive(event("conversation.item.input_audio_transcription.delta", "i", ",\"delta\":\"now\""), system);
        ASSERT_EQ(events.size(), 1);
        EXPECT_EQ(events[0].text, QString::fromLatin1(model) == QStringLiteral("whisper-1") ? QStringLiteral("now")
                                                                                           : QStringLiteral("What now"));
        EXPECT_EQ(events[0].kind, TranscriptEvent::Kind::partial);
        // Not committed yet: the open turn's range.
        EXPECT_DOUBLE_EQ(events[0].endTime, 0.2);
    }
}

// Builds the object directly instead of through a text template, so long or unusual text needs no
// escaping.
QJsonObject deltaOf(const QString& item, const QString& text)
{
    return QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "item_id", item },
        { "delta", text } };
}

// Really passes the object to the wire, so an accepted one changes its state. False stands for
// acceptance and also for an STTFailure of another kind, while other exceptions go through to the
// test.
bool isInvalid(OpenAIWire& wire, const QJsonObject& object)
{
    try {
        wire.receive(object, system);
    } catch (const STTFailure& failure) {
        return failure == STTFailure::invalid();
    }
    return false;
}

// An item's text stops at 16 Ki characters, however it grows: deltas joined, one delta that replaces the
// text, or the completed transcript.
TEST(OpenAIWire, anItemsTextPastItsBoundIsAnInvalidResponse)
{
    for (const char* model : { "gpt-live-transcribe", "whisper-1" }) {
        OpenAIWire wire(QString::fromLatin1(model), std::nullopt);
        wire.audio(slices(3, 3000));
        wire.finishInput();
        wire.receive(event("input_audio_buffer.committed", "a"), system);
        const bool joins = QString::fromLatin1(model) != QStringLiteral("whisper-1");
        // Four deltas of 4,096 characters come to 16,384 when joined, exactly the bound, and must
        // still be accepted.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(wire.receive(deltaOf(QStringLiteral("a"), QString(4096, u'w')), system).size(), 1);
        // One character more makes 16,385 for the model that joins. For whisper-1 the text is just
        // "x" again, so the same delta is valid.
        EXPECT_EQ(isInvalid(wire, deltaOf(QStringLiteral("a"), QStringLiteral("x"))), joins) << model;
        EXPECT_TRUE(isInvalid(wire, deltaOf(QStringLiteral("a"), QString(16 * 1024 + 1, u'w')))) << model;
    }
    OpenAIWire wire(QStringLiteral("gpt-live-transcribe"), std::nullopt);
    wire.audio(slices(3, 3000));
    wire.finishInput();
    wire.receive(event("input_audio_buffer.committed", "a"), system);
    // A fresh wire with no deltas before, so the bound is tested on the transcript alone.
    QJsonObject completed = event("conversation.item.input_audio_transcription.completed", "a");
    completed["transcript"] = QString(16 * 1024 + 1, u'w');
    EXPECT_TRUE(isInvalid(wire, completed));
}

// The service names an item when it acknowledges it: a few items named before may wait for theirs, more
// are a broken peer, and at a turn's end with no turn left waiting they are dropped.
TEST(OpenAIWire, itemsNamedBeforeTheirAcknowledgmentAreBoundedAndDroppedAtATurnsEnd)
{
    OpenAIWire wire(QStringLiteral("gpt-live-transcribe"), std::nullopt);
    wire.audio(slices(3, 3000));
    wire.audio(slices(5, 0)); // one committed turn, waiting for its acknowledgment
    // Sixteen unknown items fill the allowance, and the next new name is refused.
    for (int i = 0; i < 16; ++i)
        EXPECT_FALSE(isInvalid(wire, deltaOf(QStringLiteral("early-%1").arg(i), QStringLiteral("x"))));
    EXPECT_TRUE(isInvalid(wire, deltaOf(QStringLiteral("one-too-many"), QStringLiteral("x"))));
    // The limit is on names, not on events: even with the allowance full, an item already known
    // takes another delta.
    EXPECT_FALSE(isInvalid(wire, deltaOf(QStringLiteral("early-3"), QStringLiteral("y"))))
        << "a known item grows";

    wire.receive(event("input_audio_buffer.committed", "a"), system);
    // Closes the only committed turn. With none left waiting, the sixteen early items can no
    // longer be claimed and are discarded.
    EXPECT_EQ(wire.receive(event("conversation.item.input_audio_transcription.completed", "a",
                               ",\"transcript\":\"One.\""),
                      system)
                  .size(),
        1);
    // Would fail on the first name if the early items still held their places.
    for (int i = 0; i < 16; ++i)
        EXPECT_FALSE(isInvalid(wire, deltaOf(QStringLiteral("late-%1").arg(i), QStringLiteral("x"))));
    auto restarted = wire.receive(deltaOf(QStringLiteral("late-0"), QStringLiteral("z")), system);
    ASSERT_EQ(restarted.size(), 1);
    // The second delta is joined to the first, so late-0 was kept as a live item and not just
    // tolerated.
    EXPECT_EQ(restarted[0].text, QStringLiteral("xz"));
}

// An unintelligible turn is a normal outcome and closes quietly, with an empty final if a partial
// was shown. Other failures have to reach the caller as exceptions.
TEST(OpenAIWire, unintelligibleAudioClosesAPartialAndOtherFailuresThrow)
{
    OpenAIWire wire(QStringLiteral("gpt-live-transcribe"), std::nullopt);
    wire.audio(slices(2, 3000));
    // Half a second of silence commits the first turn, and finishInput() below commits the second,
    // so two acknowledgments can follow.
    wire.audio(slices(5, 0));
    wire.audio(slices(2, 3000));
    wire.finishInput();
    wire.receive(parse(fixture("openai-committed.json")), system);
    wire.receive(event("input_audio_buffer.committed", "item_002"), system);
    // Gives the first item a partial. The failure that follows must close it with an event, so
    // that no unfinished text is left standing.
    wire.receive(parse(fixture("openai-delta.json")), system);
    auto closed = wire.receive(parse(fixture("openai-failed-unintelligible.json")), system);
    ASSERT_EQ(closed.size(), 1);
    EXPECT_EQ(closed[0].kind, TranscriptEvent::Kind::final);
    EXPECT_TRUE(closed[0].text.isEmpty());

    // Reuses the failure for the second item, which had no delta. No event comes out, yet the turn
    // counts as closed and the wire is drained.
    QJsonObject silent = parse(fixture("openai-failed-unintelligible.json"));
    silent["item_id"] = QStringLiteral("item_002");
    EXPECT_TRUE(wire.receive(silent, system).isEmpty()) << "no partial: nothing to close";
    EXPECT_TRUE(wire.isDrained());

    OpenAIWire other(QStringLiteral("gpt-live-transcribe"), std::nullopt);
    QJsonObject failed = parse(fixture("openai-failed-unintelligible.json"));
    // Replaces the whole error object, so nothing of the unintelligible code remains and the
    // failure takes the throwing path.
    failed["error"] = QJsonObject {{"type", "transcription_error"}, {"code", "server_error"}};
    EXPECT_THROW(other.receive(failed, system), STTFailure);
    // A completion without a transcript key is refused as well; it isn't read as an empty text.
    EXPECT_THROW(other.receive(event("conversation.item.input_audio_transcription.completed", "x"), system), STTFailure);
}

class OpenAIError : public ::testing::TestWithParam<std::tuple<const char*, STTFailure::Kind>> { };

TEST_P(OpenAIError, mapsToAFailure)
{
    const auto& [json, expected] = GetParam();
    OpenAIWire wire(QStringLiteral("gpt-live-transcribe"), std::nullopt);
    try {
        // No source is passed, as an error event yields no transcript that would need one.
        // Reaching the next line means that nothing was thrown, which is recorded as a test
        // failure.
        wire.receive(QJsonDocument::fromJson(json).object(), std::nullopt);
        ADD_FAILURE() << "no failure for " << json;
    } catch (const STTFailure& failure) {
        EXPECT_EQ(failure.kind(), expected) << json;
    }
}

// The type alone doesn't decide: invalid_request_error leads to authorization, network or invalid
// depending on its code. An error event without an error object is invalid.
INSTANTIATE_TEST_SUITE_P(
    Errors, OpenAIError,
    ::testing::Values(
        std::make_tuple(R"({"type":"error","error":{"type":"invalid_request_error","code":"invalid_api_key"}})",
                        STTFailure::Kind::authorization),
        std::make_tuple(R"({"type":"error","error":{"type":"invalid_request_error","code":"session_expired"}})",
                        STTFailure::Kind::network),
        std::make_tuple(R"({"type":"error","error":{"type":"permission_error"}})", STTFailure::Kind::authorization),
        std::make_tuple(R"({"type":"error","error":{"type":"server_error"}})", STTFailure::Kind::network),
        std::make_tuple(R"({"type":"error","error":{"type":"invalid_request_error","code":"unknown_parameter"}})",
                        STTFailure::Kind::invalid),
        std::make_tuple(R"({"type":"error"})", STTFailure::Kind::invalid)));

TEST(OpenAIWire, throughTheProviderWire)
{
    // Only the provider is set, so the model name checked below is the default.
    STTConfig config;
    config.provider = STTProvider::openaiRealtime;
    ProviderWire wire(config);
    // Readiness comes from the server's session.updated event and not from creating the wire.
    EXPECT_FALSE(wire.openAI().isReady());
    wire.receive(fixture("openai-session-updated.json"));
    EXPECT_TRUE(wire.openAI().isReady());
    EXPECT_EQ(wire.openAI().model(), QStringLiteral("gpt-live-transcribe"));

    // The source is given here with the frame. The receive calls below take no source, so the
    // microphone on the final event must have been remembered from this call.
    wire.audio(AudioFrame {AudioSourceKind::microphone, PCMSampleFormat::int16, slices(3, 3000), 0});
    EXPECT_EQ(commits(wire.end()), 1);
    EXPECT_FALSE(wire.isFinished());
    wire.receive(fixture("openai-committed.json"));
    wire.receive(fixture("openai-delta.json"));
    // The result that carries the last transcript also reports the end, so a caller has to deliver
    // the events before acting on finished.
    auto r = wire.receive(fixture("openai-completed.json"));
    EXPECT_TRUE(r.finished);
    ASSERT_EQ(r.events.size(), 1);
    EXPECT_EQ(r.events[0].source, AudioSourceKind::microphone);

    // A new wire that hasn't become ready: an error during set-up is thrown through ProviderWire
    // just as it is from OpenAIWire.
    ProviderWire failing(config);
    EXPECT_THROW(failing.receive(fixture("openai-error-invalid-key.json")), STTFailure);
}

} // namespace
} // namespace tessary
