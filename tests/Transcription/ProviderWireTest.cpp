/*
 * Drives ProviderWire purely through values, with no connection of its own: settings go in, and a
 * request, outgoing messages and parsed transcript events come out. Most receive tests get a wire
 * from streaming(), which has already been given audio, then pass it JSON from text() or a
 * fixture. The wire keeps state between calls, such as the open utterance's id, the audio source
 * and whether the end message was sent, so the order of calls inside a test is part of what it
 * checks. Refusals arrive as STTFailure exceptions, which failureOf() turns into a kind that can
 * be compared.
 */
#include "Transcription/ProviderWire.h"

#include "Transcription/PCM16.h"
#include "Transcription/STTFailure.h"
#include "WireFixtures.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace tessary {
namespace {

using test::fixture;

// An absent url or key leaves the STTConfig default in place, which is how the request cases reach
// a provider's standard address. The model and language are assigned even when absent, so they end
// up empty whatever the struct started with.
STTConfig config(STTProvider provider, std::optional<QString> url = std::nullopt, std::optional<QString> key = std::nullopt,
                 std::optional<QString> model = std::nullopt, std::optional<QString> language = std::nullopt)
{
    STTConfig c;
    c.provider = provider;
    if (url)
        c.url = QUrl(*url);
    if (key)
        c.apiKey = Secret(*key);
    c.model = std::move(model);
    c.language = std::move(language);
    return c;
}

// The bytes are passed on unchecked, two per sample, so a caller can build a broken frame by
// giving an odd length. The timestamp is fixed at 0 because these tests compare no capture times.
AudioFrame int16Frame(QByteArray samples, AudioSourceKind source = AudioSourceKind::system)
{
    return AudioFrame {source, PCMSampleFormat::int16, std::move(samples), 0};
}

// A message of the wrong kind is recorded as a failure but does not stop the caller. Text that is
// not a JSON object gives an empty object, so the caller's own comparison is what fails then.
QJsonObject objectOf(const WebSocketMessage& message)
{
    EXPECT_EQ(message.kind, WebSocketMessage::Kind::text);
    return QJsonDocument::fromJson(message.text.toUtf8()).object();
}

// A wire that has seen audio, so incoming results carry a source.
ProviderWire streaming(STTProvider provider, AudioSourceKind source = AudioSourceKind::system)
{
    ProviderWire wire(config(provider));
    // The returned messages are dropped, as only the state left behind matters. 640 bytes are 320
    // samples, or 20 ms at 16 kHz.
    wire.audio(int16Frame(QByteArray(640, '\0'), source));
    return wire;
}

// Only STTFailure is caught, so another exception type escapes and fails the test by itself. If
// nothing is thrown, the failure is recorded and backend is returned, a kind that no caller in
// these tests expects, so their comparison fails as well.
STTFailure::Kind failureOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const STTFailure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no STTFailure thrown";
    return STTFailure::Kind::backend;
}

// --- Requests

struct RequestCase {
    // Becomes part of the generated test name, so it must be unique within its table and hold only
    // letters, digits and underscores.
    const char* name;
    STTConfig config;
    const char* url;
    const char* authorization; // nullptr: no header
};

class WireRequest : public ::testing::TestWithParam<RequestCase> { };

TEST_P(WireRequest, buildsTheAddressAndAuthorization)
{
    const RequestCase& c = GetParam();
    const QNetworkRequest request = ProviderWire(c.config).request();
    // The fully encoded form is compared so that escapes count character by character: %2B and a
    // plain plus sign must not pass as equal.
    EXPECT_EQ(request.url().toString(QUrl::FullyEncoded).toStdString(), c.url);
    if (c.authorization)
        EXPECT_EQ(request.rawHeader("Authorization").toStdString(), c.authorization);
    else
        EXPECT_FALSE(request.hasRawHeader("Authorization"));
    // In milliseconds, so one minute.
    EXPECT_EQ(request.transferTimeout(), 60000);
    EXPECT_FALSE(request.hasRawHeader("X-App-Version")) << "the connection adds it, only in backend mode";
}

// For Deepgram, the address's own parameters stay in front, except those the wire sets itself: x=1
// and session_id survive, while model=old gives way to nova-2 and language=de to the default en.
// The scheme moves from http to ws and from https to wss, in any case of letters shown here. %2541
// must stay as it is, since decoding it once would leave %41, which reads as the letter A. Soniox
// addresses keep their query whole, even a model parameter. The header word is Token for Deepgram
// and Bearer for the other two.
INSTANTIATE_TEST_SUITE_P(
    Providers, WireRequest,
    ::testing::Values(
        RequestCase {"deepgramDefaults", config(STTProvider::deepgram, std::nullopt, QStringLiteral("dg-key")),
                     "wss://api.deepgram.com/v1/listen?encoding=linear16&sample_rate=16000&channels=1"
                     "&interim_results=true&model=nova-3&language=en",
                     "Token dg-key"},
        RequestCase {"deepgramAddressQueryMerged",
                     config(STTProvider::deepgram, QStringLiteral("HTTPS://stt.example.test/v1/listen?x=1&model=old"),
                            std::nullopt, QStringLiteral("nova-2"), QStringLiteral("ru")),
                     "wss://stt.example.test/v1/listen?x=1&encoding=linear16&sample_rate=16000&channels=1"
                     "&interim_results=true&model=nova-2&language=ru",
                     nullptr},
        RequestCase {"backendProxyKeepsSession",
                     config(STTProvider::deepgram, QStringLiteral("http://127.0.0.1:8080/stt/v1/listen?session_id=S-1&language=de"),
                            QStringLiteral("access-token")),
                     "ws://127.0.0.1:8080/stt/v1/listen?session_id=S-1&encoding=linear16&sample_rate=16000&channels=1"
                     "&interim_results=true&model=nova-3&language=en",
                     "Token access-token"},
        RequestCase {"escapedPercentInAddressQueryKept",
                     config(STTProvider::deepgram,
                            QStringLiteral("wss://stt.example.test/v1/listen?x=a%2541&session_id=%2B1"), std::nullopt),
                     "wss://stt.example.test/v1/listen?x=a%2541&session_id=%2B1&encoding=linear16&sample_rate=16000"
                     "&channels=1&interim_results=true&model=nova-3&language=en",
                     nullptr},
        RequestCase {"sonioxDefault", config(STTProvider::soniox, std::nullopt, QStringLiteral("sx-key")),
                     "wss://stt-rt.soniox.com/transcribe-websocket", "Bearer sx-key"},
        RequestCase {"sonioxQueryUntouched",
                     config(STTProvider::soniox, QStringLiteral("wss://sx.example.test/ws?model=a&b=c")),
                     "wss://sx.example.test/ws?model=a&b=c", nullptr},
        RequestCase {"openAIDefault", config(STTProvider::openaiRealtime, std::nullopt, QStringLiteral("sk-key")),
                     "wss://api.openai.com/v1/realtime?intent=transcription", "Bearer sk-key"}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

struct RefusedRequest {
    const char* name;
    STTConfig config;
    STTFailure::Kind expected;
};

class WireRequestRefused : public ::testing::TestWithParam<RefusedRequest> { };

// Construction and request() both sit inside the lambda, so a refusal from either one satisfies
// the test.
TEST_P(WireRequestRefused, beforeAnythingIsSent)
{
    const RefusedRequest& c = GetParam();
    EXPECT_EQ(failureOf([&] { ProviderWire(c.config).request(); }), c.expected);
}

// Unusable addresses are expected as invalid, unusable keys as authorization. Without a scheme,
// QUrl reads stt.example.test/v1 as a relative path, so it has no host either. A newline in a key
// would end the header line early, and U+2028 is a line separator outside ASCII, which checks that
// more than the plain newline is caught.
INSTANTIATE_TEST_SUITE_P(
    Addresses, WireRequestRefused,
    ::testing::Values(
        RefusedRequest {"mock", config(STTProvider::mock), STTFailure::Kind::invalid},
        RefusedRequest {"ftpScheme", config(STTProvider::deepgram, QStringLiteral("ftp://stt.example.test/v1/listen")),
                        STTFailure::Kind::invalid},
        RefusedRequest {"emptyHost", config(STTProvider::soniox, QStringLiteral("wss:///transcribe")), STTFailure::Kind::invalid},
        RefusedRequest {"userInfo", config(STTProvider::deepgram, QStringLiteral("wss://user:pw@stt.example.test/v1/listen")),
                        STTFailure::Kind::invalid},
        RefusedRequest {"noScheme", config(STTProvider::openaiRealtime, QStringLiteral("stt.example.test/v1")),
                        STTFailure::Kind::invalid},
        RefusedRequest {"keyEndingInNewline", config(STTProvider::deepgram, std::nullopt, QStringLiteral("key\n")),
                        STTFailure::Kind::authorization},
        RefusedRequest {"keyWithLineSeparator", config(STTProvider::soniox, std::nullopt, QStringLiteral("ke\u2028y")),
                        STTFailure::Kind::authorization}),
    [](const ::testing::TestParamInfo<RefusedRequest>& info) { return std::string(info.param.name); });

// --- Opening, audio, keep-alive and end messages

TEST(ProviderWire, openingMessages)
{
    // Deepgram's settings all travel in the address query, so there is nothing to send first.
    EXPECT_TRUE(ProviderWire(config(STTProvider::deepgram)).start().isEmpty());

    // Soniox takes its settings and key in the first message instead of the query. The single
    // language becomes a list of one hint. The whole object is compared, so an unexpected extra
    // field fails the test too.
    const auto soniox = ProviderWire(config(STTProvider::soniox, std::nullopt, QStringLiteral("sx-key"), std::nullopt,
                                            QStringLiteral("en")))
                            .start();
    ASSERT_EQ(soniox.size(), 1);
    EXPECT_EQ(objectOf(soniox[0]), QJsonDocument::fromJson(R"({"model":"stt-rt-v6","audio_format":"pcm_s16le",
        "sample_rate":16000,"num_channels":1,"enable_endpoint_detection":true,"api_key":"sx-key",
        "language_hints":["en"]})").object());

    // Without a key or language the fields must be missing altogether. The checks use contains()
    // because a field holding null would still count as present.
    const auto bare = ProviderWire(config(STTProvider::soniox, std::nullopt, std::nullopt, QStringLiteral("stt-rt-v7"))).start();
    ASSERT_EQ(bare.size(), 1);
    const QJsonObject object = objectOf(bare[0]);
    EXPECT_EQ(object.value("model").toString(), QStringLiteral("stt-rt-v7"));
    EXPECT_FALSE(object.contains("api_key"));
    EXPECT_FALSE(object.contains("language_hints"));

    const auto openAI = ProviderWire(config(STTProvider::openaiRealtime)).start();
    ASSERT_EQ(openAI.size(), 1);
    EXPECT_EQ(objectOf(openAI[0]).value("type").toString(), QStringLiteral("session.update"));
}

TEST(ProviderWire, audioFramesBecomeDataMessages)
{
    ProviderWire wire(config(STTProvider::deepgram));
    QByteArray samples(640, '\0');
    // A pattern that climbs and wraps every 256 bytes makes swapped, shifted or lost bytes
    // visible, so equality below shows that int16 audio passes through unchanged.
    for (int i = 0; i < samples.size(); ++i)
        samples[i] = char(i);
    auto messages = wire.audio(int16Frame(samples, AudioSourceKind::microphone));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], WebSocketMessage::makeData(samples));
    EXPECT_EQ(wire.source(), AudioSourceKind::microphone);

    // 320 samples of four bytes are 1280 bytes in; converted to two bytes each, they must come out
    // as 640.
    AudioFrame floats {AudioSourceKind::system, PCMSampleFormat::float32, QByteArray(320 * 4, '\0'), 0};
    messages = wire.audio(floats);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].data.size(), 640);

    EXPECT_TRUE(wire.audio(int16Frame({}, AudioSourceKind::microphone)).isEmpty());
    EXPECT_EQ(wire.source(), AudioSourceKind::system) << "an empty frame changes nothing";
    // Three bytes do not divide into two-byte samples, and the six bytes below do not divide into
    // four-byte floats. Both are refused rather than cut short.
    EXPECT_EQ(failureOf([&] { wire.audio(int16Frame(QByteArray(3, '\0'))); }), STTFailure::Kind::invalid);
    EXPECT_EQ(failureOf([&] { wire.audio({AudioSourceKind::system, PCMSampleFormat::float32, QByteArray(6, '\0'), 0}); }),
              STTFailure::Kind::invalid);

    // Beyond 2 MiB less 8 bytes the samples are split, in order.
    QByteArray big(ProviderWire::maximumDataMessage + 2, 'a');
    // Marking the last byte shows the order of the pieces. The limit is an even number, so the cut
    // falls between samples and the second message holds exactly one, the bytes "az".
    big[big.size() - 1] = 'z';
    messages = wire.audio(int16Frame(big));
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].data.size(), ProviderWire::maximumDataMessage);
    EXPECT_EQ(messages[1].data, QByteArray("az"));
}

// The expected values fit a scale of 32768 with clamping: 0.5 gives 16384, while 1.0 would give
// 32768, one more than a qint16 holds, and becomes 32767. Values beyond the range and infinities
// stop at the nearer end, and NaN becomes silence.
TEST(PCM16, encodesFloatSamples)
{
    const float values[] = {1.0f, -1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), 2.0f,
                            -std::numeric_limits<float>::infinity(), -0.5f, 0.0f};
    const qint16 expected[] = {32767, -32768, 16384, 0, 32767, -32768, -16384, 0};
    QByteArray bytes(sizeof values, '\0');
    for (size_t i = 0; i < std::size(values); ++i) {
        quint32 bits = 0;
        // Copying the bits into an integer avoids reading a float through a pointer of another
        // type, and lets the next line fix the byte order to little-endian on any host.
        std::memcpy(&bits, &values[i], 4);
        qToLittleEndian<quint32>(bits, bytes.data() + i * 4);
    }
    const QByteArray out = PCM16::encode({AudioSourceKind::system, PCMSampleFormat::float32, bytes, 0});
    // Must stop the test on a mismatch, because the loop below reads at offsets computed from the
    // expected count.
    ASSERT_EQ(out.size(), qsizetype(std::size(expected) * 2));
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(qFromLittleEndian<qint16>(out.constData() + i * 2), expected[i]) << "sample " << i;
}

TEST(ProviderWire, endAndKeepAliveMessages)
{
    // The order matters: keepAlive() has to be asked once before end() and once after it, since
    // ending is what silences it.
    ProviderWire deepgram(config(STTProvider::deepgram));
    EXPECT_EQ(deepgram.keepAlive(), WebSocketMessage::makeText(QStringLiteral("{\"type\":\"KeepAlive\"}")));
    EXPECT_EQ(deepgram.end(), QList {WebSocketMessage::makeText(QStringLiteral("{\"type\":\"CloseStream\"}"))});
    EXPECT_TRUE(deepgram.isEnding());
    EXPECT_FALSE(deepgram.keepAlive());

    ProviderWire soniox(config(STTProvider::soniox));
    // The type is all lower case here but KeepAlive for Deepgram, so the exact text is compared.
    EXPECT_EQ(soniox.keepAlive(), WebSocketMessage::makeText(QStringLiteral("{\"type\":\"keepalive\"}")));
    EXPECT_EQ(soniox.end(), QList {WebSocketMessage::makeText(QString())});
    EXPECT_FALSE(soniox.keepAlive());

    // This provider offers no keep-alive message even while the stream is open. Ending without
    // audio finishes the wire at once, so a caller has no reply to wait for.
    ProviderWire openAI(config(STTProvider::openaiRealtime));
    EXPECT_FALSE(openAI.keepAlive());
    EXPECT_TRUE(openAI.end().isEmpty()) << "no audio: nothing to commit";
    EXPECT_TRUE(openAI.isFinished());
}

// --- Refused and unexpected messages

struct MalformedCase {
    // A std::string, since these names are put together at run time from the provider and the
    // defect.
    std::string name;
    STTProvider provider;
    WebSocketMessage message;
    bool refused; // true: invalid; false: ignored without events
};

class WireMalformed : public ::testing::TestWithParam<MalformedCase> { };

TEST_P(WireMalformed, isRefusedOrIgnored)
{
    const MalformedCase& c = GetParam();
    // The wire must have seen audio. Otherwise results would be dropped for lack of a source, and
    // the ignored cases would pass whatever their content.
    ProviderWire wire = streaming(c.provider);
    if (c.refused) {
        EXPECT_EQ(failureOf([&] { wire.receive(c.message); }), STTFailure::Kind::invalid);
    } else {
        // Declared out here because EXPECT_NO_THROW runs its statement in a scope of its own, and
        // the result is still needed after it.
        ProviderWire::Received received;
        EXPECT_NO_THROW(received = wire.receive(c.message));
        EXPECT_TRUE(received.events.isEmpty());
        EXPECT_FALSE(received.finished);
    }
}

WebSocketMessage text(const char* json)
{
    return WebSocketMessage::makeText(QString::fromUtf8(json));
}

// The cases draw one line: a message that is not a JSON object at all is refused, while an object
// whose fields are missing, unknown or of the wrong type is ignored. Eight messages run against
// each of three providers, and twelve more target fields that one provider reads, which makes 36
// cases.
std::vector<MalformedCase> malformedCases()
{
    std::vector<MalformedCase> cases;
    const std::pair<const char*, STTProvider> providers[] = {
        {"deepgram", STTProvider::deepgram}, {"soniox", STTProvider::soniox}, {"openAI", STTProvider::openaiRealtime}};
    for (const auto& [name, provider] : providers) {
        const std::string p = name;
        auto add = [&](const char* what, WebSocketMessage m, bool refused) {
            cases.push_back({p + "_" + what, provider, std::move(m), refused});
        };
        add("otherKind", WebSocketMessage {WebSocketMessage::Kind::other, {}, {}}, true);
        add("notJSON", text("{\"type\":"), true);
        add("array", text("[{\"type\":\"Results\"}]"), true);
        add("string", text("\"Results\""), true);
        // The length is given because the first byte is zero; taken as a C string, the data would
        // be empty.
        add("binaryNotJSON", WebSocketMessage::makeData(QByteArray("\x00\x01", 2)), true);
        add("emptyObject", text("{}"), false);
        add("typeNotAString", text("{\"type\":5}"), false);
        add("unknownType", text("{\"type\":\"UtteranceEnd\",\"item_id\":\"x\"}"), false);
    }
    // Each case added from here on is a well-formed object, so the flag is fixed to ignored.
    auto add = [&](const char* name, STTProvider provider, const char* json) {
        cases.push_back({name, provider, text(json), false});
    };
    add("deepgram_noChannel", STTProvider::deepgram, R"({"type":"Results","start":0,"duration":1})");
    add("deepgram_noAlternatives", STTProvider::deepgram, R"({"type":"Results","start":0,"duration":1,"channel":{"alternatives":[]}})");
    add("deepgram_transcriptNotText", STTProvider::deepgram,
        R"({"type":"Results","start":0,"duration":1,"channel":{"alternatives":[{"transcript":7}]}})");
    add("deepgram_negativeStart", STTProvider::deepgram,
        R"({"type":"Results","start":-1,"duration":1,"channel":{"alternatives":[{"transcript":"hi"}]}})");
    add("deepgram_durationNotNumber", STTProvider::deepgram,
        R"({"type":"Results","start":0,"duration":"1","channel":{"alternatives":[{"transcript":"hi"}]}})");
    // Each number is a valid double, but their sum passes the maximum of about 1.8e308 and becomes
    // infinite. The end time must therefore be checked after the addition, not just the two
    // inputs.
    add("deepgram_hugeTimes", STTProvider::deepgram,
        R"({"type":"Results","start":1e308,"duration":1e308,"is_final":true,"channel":{"alternatives":[{"transcript":"hi"}]}})");
    add("soniox_tokensNotArray", STTProvider::soniox, R"({"tokens":"How"})");
    // Four tokens, each broken in its own way: not an object, a text that is a number, no
    // is_final, and an is_final that is a string. A missing is_final must not be taken to mean a
    // partial.
    add("soniox_badTokens", STTProvider::soniox,
        R"({"tokens":[1,{"text":5,"is_final":true},{"text":"a"},{"text":"b","is_final":"yes"}]})");
    // Only an integer counts as an error code. The string "503" is passed over, whereas numeric
    // codes throw, as the table of codes further down shows.
    add("soniox_errorCodeNotInteger", STTProvider::soniox, R"({"error_code":"503","tokens":[]})");
    add("openAI_deltaWithoutItem", STTProvider::openaiRealtime,
        R"({"type":"conversation.item.input_audio_transcription.delta","delta":"hi"})");
    // Items have to be known to the wire first: a confirmation with no commit waiting, like the
    // completion of an unknown item below, produces no event.
    add("openAI_committedWithNothingWaiting", STTProvider::openaiRealtime,
        R"({"type":"input_audio_buffer.committed","item_id":"item_9"})");
    add("openAI_completedForUnknownItem", STTProvider::openaiRealtime,
        R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"item_9","transcript":"hi"})");
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Messages, WireMalformed, ::testing::ValuesIn(malformedCases()),
                         [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

// --- Deepgram

TEST(DeepgramWire, partialsAndTheirFinalShareAnIdAndTheNextUtteranceGetsANewOne)
{
    // The microphone is chosen over the helper's default so that a source fixed to system would be
    // noticed.
    ProviderWire wire = streaming(STTProvider::deepgram, AudioSourceKind::microphone);
    auto partial = wire.receive(fixture("deepgram-partial.json"));
    ASSERT_EQ(partial.events.size(), 1);
    const TranscriptEvent& p = partial.events[0];
    EXPECT_EQ(p.kind, TranscriptEvent::Kind::partial);
    EXPECT_EQ(p.text, QStringLiteral("tell me about"));
    EXPECT_EQ(p.source, AudioSourceKind::microphone);
    EXPECT_DOUBLE_EQ(p.startTime, 0.5);
    EXPECT_DOUBLE_EQ(p.endTime, 1.52);
    EXPECT_EQ(p.speaker, std::nullopt);
    // QUuid::fromString() gives a null id for text that is not a UUID, but it accepts either case,
    // so upper case needs the separate check that follows.
    EXPECT_EQ(QUuid::fromString(p.id).isNull(), false);
    EXPECT_EQ(p.id, p.id.toUpper());

    auto final = wire.receive(fixture("deepgram-final.json"));
    ASSERT_EQ(final.events.size(), 1);
    EXPECT_EQ(final.events[0].kind, TranscriptEvent::Kind::final);
    EXPECT_EQ(final.events[0].id, p.id);
    EXPECT_EQ(final.events[0].text, QStringLiteral("Tell me about yourself."));
    EXPECT_DOUBLE_EQ(final.events[0].endTime, 2.0);

    // The same message as the first one, with equal text and times. Only the final in between
    // explains why it now gets a new id.
    auto next = wire.receive(fixture("deepgram-partial.json"));
    ASSERT_EQ(next.events.size(), 1);
    EXPECT_NE(next.events[0].id, p.id);

    // An empty final closes the open partial under its id.
    auto closing = wire.receive(fixture("deepgram-final-empty.json"));
    ASSERT_EQ(closing.events.size(), 1);
    EXPECT_EQ(closing.events[0].id, next.events[0].id);
    EXPECT_EQ(closing.events[0].kind, TranscriptEvent::Kind::final);
    EXPECT_TRUE(closing.events[0].text.isEmpty());

    // Without an open partial it yields nothing, but still starts a new utterance.
    EXPECT_TRUE(wire.receive(fixture("deepgram-final-empty.json")).events.isEmpty());
    auto after = wire.receive(fixture("deepgram-partial.json"));
    ASSERT_EQ(after.events.size(), 1);
    EXPECT_NE(after.events[0].id, next.events[0].id);
}

// The message carries no is_final at all, so speech_final has to be enough to close the utterance.
TEST(DeepgramWire, speechFinalAloneCountsAsFinal)
{
    ProviderWire wire = streaming(STTProvider::deepgram);
    auto r = wire.receive(text(R"({"type":"Results","start":1,"duration":0.5,"speech_final":true,
        "channel":{"alternatives":[{"transcript":"yes"}]}})"));
    ASSERT_EQ(r.events.size(), 1);
    EXPECT_EQ(r.events[0].kind, TranscriptEvent::Kind::final);
}

// This wire is built without streaming(): an event needs a source, and none is known until a frame
// has been accepted.
TEST(DeepgramWire, resultsBeforeAnyAudioAreDropped)
{
    ProviderWire wire(config(STTProvider::deepgram));
    EXPECT_TRUE(wire.receive(fixture("deepgram-partial.json")).events.isEmpty());
}

TEST(DeepgramWire, metadataFinishesOnlyAfterCloseStreamAndErrorsAreInvalid)
{
    ProviderWire wire = streaming(STTProvider::deepgram);
    // The same metadata message is received twice. Before end() it has no effect; after end() it
    // is the signal that the stream is complete.
    EXPECT_FALSE(wire.receive(fixture("deepgram-metadata.json")).finished);
    EXPECT_TRUE(wire.receive(fixture("deepgram-speech-started.json")).events.isEmpty());
    wire.end();
    auto r = wire.receive(fixture("deepgram-metadata.json"));
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(r.events.isEmpty());

    // A new wire is used because the first one has already finished.
    ProviderWire failing = streaming(STTProvider::deepgram);
    EXPECT_EQ(failureOf([&] { failing.receive(fixture("deepgram-error.json")); }), STTFailure::Kind::invalid);
}

// --- Soniox

TEST(SonioxWire, finalTokensThenAPartialUnderTheNextId)
{
    ProviderWire wire = streaming(STTProvider::soniox);
    auto r = wire.receive(fixture("soniox-tokens.json"));
    // One message can give two events: its final tokens joined into one final, then the remaining
    // tokens as a partial. The final comes first, and the partial already belongs to the next
    // utterance, hence the different id.
    ASSERT_EQ(r.events.size(), 2);
    const TranscriptEvent& final = r.events[0];
    EXPECT_EQ(final.kind, TranscriptEvent::Kind::final);
    EXPECT_EQ(final.text, QStringLiteral("How are"));
    EXPECT_DOUBLE_EQ(final.startTime, 0.6);
    EXPECT_DOUBLE_EQ(final.endTime, 0.9);
    EXPECT_EQ(final.speaker, QStringLiteral("1"));
    const TranscriptEvent& partial = r.events[1];
    EXPECT_EQ(partial.kind, TranscriptEvent::Kind::partial);
    // The leading space is part of the token and is kept, so that texts can be joined without
    // guessing at word breaks.
    EXPECT_EQ(partial.text, QStringLiteral(" you"));
    EXPECT_NE(partial.id, final.id);
    EXPECT_DOUBLE_EQ(partial.startTime, 0.92);
    EXPECT_DOUBLE_EQ(partial.endTime, 1.04);

    // The same non-final tokens again add nothing.
    auto again = wire.receive(text(R"({"tokens":[{"text":" you","start_ms":920,"end_ms":1040,"is_final":false,"speaker":"1"}]})"));
    EXPECT_TRUE(again.events.isEmpty());

    // Endpoint markers never reach a text; the final keeps the partial's id.
    auto endpoint = wire.receive(fixture("soniox-endpoint.json"));
    ASSERT_EQ(endpoint.events.size(), 1);
    EXPECT_EQ(endpoint.events[0].text, QStringLiteral(" doing?"));
    EXPECT_EQ(endpoint.events[0].id, partial.id);
    EXPECT_FALSE(endpoint.events[0].text.contains(QStringLiteral("<end>")));
}

TEST(SonioxWire, untimedFinalStartsAtTheOpenPartialAndEndsAtTheProcessedAudio)
{
    ProviderWire wire = streaming(STTProvider::soniox);
    auto partial = wire.receive(text(R"({"tokens":[{"text":"So","start_ms":2000,"end_ms":2100,"is_final":false}]})"));
    ASSERT_EQ(partial.events.size(), 1);
    auto r = wire.receive(text(R"({"tokens":[{"text":"So.","is_final":true},{"text":"<fin>","is_final":true}],
        "final_audio_proc_ms":2600})"));
    ASSERT_EQ(r.events.size(), 1);
    // The final token has no times of its own. Its start comes from the open partial, 2000 ms or
    // 2.0 s, and its end from final_audio_proc_ms, 2600 ms or 2.6 s.
    EXPECT_DOUBLE_EQ(r.events[0].startTime, 2.0);
    EXPECT_DOUBLE_EQ(r.events[0].endTime, 2.6);
    EXPECT_EQ(r.events[0].id, partial.events[0].id);

    // The next one starts at the previous final's end and never ends before its start.
    auto next = wire.receive(text(R"({"tokens":[{"text":"Ok","is_final":true}],"final_audio_proc_ms":1000})"));
    ASSERT_EQ(next.events.size(), 1);
    // No partial is open now, so the start is the previous end, 2.6. The processed time of 1.0 s
    // lies before that, so the end is raised to 2.6 and the event has no length.
    EXPECT_DOUBLE_EQ(next.events[0].startTime, 2.6);
    EXPECT_DOUBLE_EQ(next.events[0].endTime, 2.6);

    // A blank final changes nothing.
    EXPECT_TRUE(wire.receive(text(R"({"tokens":[{"text":"  ","is_final":true}]})")).events.isEmpty());
}

TEST(SonioxWire, finishedOnlyAfterTheEndMessage)
{
    // Until end() has been called, a finished message means that the stream stopped too soon, so
    // it is reported as a network failure.
    ProviderWire early = streaming(STTProvider::soniox);
    EXPECT_EQ(failureOf([&] { early.receive(fixture("soniox-finished.json")); }), STTFailure::Kind::network);

    ProviderWire wire = streaming(STTProvider::soniox);
    wire.end();
    auto r = wire.receive(fixture("soniox-finished.json"));
    // The finishing message still carries the last words, so a caller has to handle its events
    // before acting on the finished flag.
    EXPECT_TRUE(r.finished);
    ASSERT_EQ(r.events.size(), 1);
    EXPECT_EQ(r.events[0].text, QStringLiteral("Thanks."));
    EXPECT_DOUBLE_EQ(r.events[0].endTime, 2.4);
}

class SonioxErrorCode : public ::testing::TestWithParam<std::tuple<const char*, STTFailure::Kind>> { };

TEST_P(SonioxErrorCode, mapsToAFailure)
{
    ProviderWire wire = streaming(STTProvider::soniox);
    const auto& [json, expected] = GetParam();
    EXPECT_EQ(failureOf([&] { wire.receive(text(json)); }), expected) << json;
}

// 401 and 403 concern the key. 408, 429 and the 5xx range, tested at both of its ends, count as
// network failures, and 600 lies just outside. 413 depends on error_type: reaching the maximum
// duration is a network failure, while any other type shown is invalid.
INSTANTIATE_TEST_SUITE_P(
    Codes, SonioxErrorCode,
    ::testing::Values(
        std::make_tuple(R"({"error_code":401,"error_message":"Invalid API key."})", STTFailure::Kind::authorization),
        std::make_tuple(R"({"error_code":403})", STTFailure::Kind::authorization),
        std::make_tuple(R"({"error_code":408})", STTFailure::Kind::network),
        std::make_tuple(R"({"error_code":429})", STTFailure::Kind::network),
        std::make_tuple(R"({"error_code":500})", STTFailure::Kind::network),
        std::make_tuple(R"({"error_code":599})", STTFailure::Kind::network),
        std::make_tuple(R"({"error_code":413,"error_type":"max_duration_reached"})", STTFailure::Kind::network),
        std::make_tuple(R"({"error_code":413,"error_type":"too_large"})", STTFailure::Kind::invalid),
        std::make_tuple(R"({"error_code":400,"error_message":"Invalid model."})", STTFailure::Kind::invalid),
        std::make_tuple(R"({"error_code":600})", STTFailure::Kind::invalid)));

TEST(SonioxWire, fixtureErrorIsANetworkFailure)
{
    ProviderWire wire = streaming(STTProvider::soniox);
    EXPECT_EQ(failureOf([&] { wire.receive(fixture("soniox-error.json")); }), STTFailure::Kind::network);
}

} // namespace
} // namespace tessary
