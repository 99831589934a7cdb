/*
 * Runs the streaming transcriber, its failover wrapper and the service factory, mostly against
 * local WebSocket servers that a test can set to refuse, stall, drop or answer. Numbered audio
 * frames go in through an async stream, cross the socket as binary messages, and come back as
 * Deepgram-style JSON whose text, ids and times are compared. What the server saw is checked
 * beside the statuses and events the client published. Status streams are taken before transcribe
 * is called, so a recorded list begins at idle.
 */
#include "Transcription/FailoverTranscriptionService.h"
#include "Transcription/ProviderWire.h"
#include "Transcription/StreamingTranscriber.h"
#include "Transcription/TranscriptionServiceFactory.h"

#include "Async/Async.h"
#include "Core/MockTranscriptionService.h"
#include "LiveSocketFixtures.h"
#include "support/RunUntilDone.h"
#include "support/StandinWebSocketServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <map>

using namespace std::chrono_literals;
using tessary::test::StandinWebSocketServer;

namespace tessary {
namespace {

using Kind = TranscriptEvent::Kind;
using Status = TranscriptionStatus;

// At 16 kHz this is 20 ms of audio, which is why frame i starts at i * 0.02 seconds and 0.31 s
// falls on sample 4960.
constexpr int frameSamples = 320;

// Sample values that tell every frame and position apart, so replayed bytes can be compared exactly.
AudioFrame numberedFrame(int i)
{
    QByteArray bytes(frameSamples * 2, '\0');
    for (int j = 0; j < frameSamples; ++j) {
        // Neighbouring frames differ by 7 at the same position, and the mask keeps the value
        // within a positive int16. Sample 0 of frame 40 is 280 (0x0118), stored low byte first as
        // 0x18, 0x01.
        const int v = (i * 7 + j) & 0x7fff;
        bytes[2 * j] = static_cast<char>(v & 0xff);
        bytes[2 * j + 1] = static_cast<char>(v >> 8);
    }
    return AudioFrame {AudioSourceKind::system, PCMSampleFormat::int16, bytes, i * 0.02};
}

// Yields the frames before anyone reads them, so the input is a ready backlog and not paced like
// live audio. With finish false the stream stays open, and a run must then end for another reason
// than the end of its input.
AudioFrameStream framesOf(int count, bool finish = true)
{
    auto frames = async::AsyncStream<AudioFrame>::make();
    for (int i = 0; i < count; ++i)
        frames->yield(numberedFrame(i));
    if (finish)
        frames->finish();
    return frames;
}

// Times are in seconds from the start of the audio on the connection that carries the message, not
// of the whole capture; the client has to add the offset.
QString deepgramResult(const QString& text, double start, double duration, bool final)
{
    QJsonObject alternative {{QStringLiteral("transcript"), text}};
    QJsonObject object {{QStringLiteral("type"), QStringLiteral("Results")},
                        {QStringLiteral("channel"), QJsonObject {{QStringLiteral("alternatives"), QJsonArray {alternative}}}},
                        {QStringLiteral("start"), start},
                        {QStringLiteral("duration"), duration},
                        {QStringLiteral("is_final"), final}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Answers CloseStream with the closing summary, as Deepgram does.
void confirmCloseStream(StandinWebSocketServer::Connection& c, const StandinWebSocketServer::Message& m)
{
    if (!m.binary && m.text().contains(QStringLiteral("CloseStream")))
        c.sendText(QStringLiteral("{\"type\":\"Metadata\"}"));
}

// Hands out token-0 until a refresh, then token-1 and so on, so a request header shows how many
// refreshes came before it. The rejected tokens are kept to show which one the client reported.
class CountingTokens : public AccessTokenSource {
public:
    QCoro::Task<QString> accessToken() override { co_return QStringLiteral("token-%1").arg(refreshes); }
    QCoro::Task<QString> refreshAfterUnauthorized(QString rejected) override
    {
        rejectedTokens.append(rejected);
        ++refreshes;
        co_return QStringLiteral("token-%1").arg(refreshes);
    }
    std::optional<QString> sessionID() const override { return QStringLiteral("S-1"); }

    int refreshes = 0;
    QStringList rejectedTokens;
};

// The server drops the first three connections and lets the fourth run to the end, which uses up
// the three retries the policy allows. The transcript must still hold each scripted final exactly
// once and in order.
TEST(StreamingTranscriber, dropsMidStreamReconnectWithBackOffAndKeepEveryFinalOnce)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    std::vector<std::chrono::steady_clock::time_point> upgrades;
    QObject::connect(&server, &StandinWebSocketServer::upgradeReceived, &server,
                     [&](int) { upgrades.push_back(std::chrono::steady_clock::now()); });
    QStringList sent; // every final text the server sent
    server.script([&](StandinWebSocketServer::Connection& c, const StandinWebSocketServer::Message& m) {
        confirmCloseStream(c, m);
        if (!m.binary)
            return;
        const int n = m.index + 1; // audio messages so far on this connection
        const double heard = n * 0.02;
        if (n == 5)
            c.sendText(deepgramResult(QStringLiteral("partial %1").arg(c.index()), 0, heard, false));
        if (n == 10) {
            const QString text = QStringLiteral("final %1").arg(c.index());
            sent.append(text);
            c.sendText(deepgramResult(text, 0, heard, true));
        }
        // By now 30 frames have arrived since the final at message 10, so the drop leaves audio
        // that no final covers. Connection indexes 0, 1 and 2 are cut and 3 survives.
        if (n == 40 && c.index() < 3)
            c.abort(); // drop without a close frame
    });

    auto transcriber = StreamingTranscriber::make(test::configAt(STTProvider::deepgram, server.url("/v1/listen")), STTProvider::deepgram, test::quickPolicy());
    auto statuses = transcriber->statusUpdates();
    auto events = transcriber->transcribe(framesOf(400));
    const auto out = test::runUntilDone(test::collectAll(events), 30s);
    ASSERT_TRUE(out);

    // The attempt number goes on from 1 to 3 although a connection succeeds in between, so a
    // short-lived connection does not reset the count here.
    const QList<Status> expected {Status::idle(), Status::connecting(), Status::connected(), Status::reconnecting(1),
                                  Status::connected(), Status::reconnecting(2), Status::connected(),
                                  Status::reconnecting(3), Status::connected(), Status::finished()};
    EXPECT_EQ(test::bufferedStatuses(statuses), expected);
    EXPECT_FALSE(transcriber->terminalFailure());

    ASSERT_EQ(upgrades.size(), 4u);
    // The delay doubles per retry: 40ms * (1 << 0) = 40 ms, then 80 and 160. These are lower
    // bounds, since a loaded machine may stretch the gaps.
    for (std::size_t i = 1; i < upgrades.size(); ++i) // 40, 80, 160 ms at least
        EXPECT_GE(upgrades[i] - upgrades[i - 1], 40ms * (1 << (i - 1)));

    QStringList finals;
    QSet<QString> ids;
    std::map<QString, QString> partialIDs;
    for (const TranscriptEvent& e : *out) {
        if (e.kind == Kind::final) {
            finals.append(e.text);
            ids.insert(e.id);
            // The partial and the final of one connection share one session id.
            const QString connection = e.text.section(' ', 1);
            // operator[] gives an empty id if no partial came before, so a final with a real id
            // also fails here when the order is wrong.
            EXPECT_EQ(partialIDs[connection], e.id);
        } else {
            partialIDs[e.text.section(' ', 1)] = e.id;
        }
    }
    // Comparing the whole list catches a lost, a repeated and a reordered final at once.
    EXPECT_EQ(finals, sent);
    EXPECT_EQ(ids.size(), sent.size());
    // Each connection's times are on the capture timeline: after the previous connection's audio.
    double lastStart = -1;
    // The server reports start 0 in each result, so rising times can come only from the client's
    // own offset. Starting lastStart at -1 lets the first final begin at 0.
    for (const TranscriptEvent& e : *out) {
        if (e.kind != Kind::final)
            continue;
        EXPECT_GT(e.startTime, lastStart);
        lastStart = e.startTime;
    }
    test::runUntilDone(transcriber->stop());
}

// Ten refusals are more than the client will use: one first attempt plus three retries make four
// requests. The input is left open, so the transcript ends because the retries ran out and not
// because the audio did.
TEST(StreamingTranscriber, aRunOfRetryableFailuresEndsAfterTheRetryLimit)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    server.refuseNextUpgrades(10, 503);
    auto transcriber = StreamingTranscriber::make(test::configAt(STTProvider::deepgram, server.url("/v1/listen")), STTProvider::deepgram, test::quickPolicy());
    auto statuses = transcriber->statusUpdates();
    ASSERT_TRUE(test::runUntilDone(test::collectAll(transcriber->transcribe(framesOf(50, false))), 20s));
    EXPECT_EQ(server.upgradeRequests().size(), 4);
    const QList<Status> expected {Status::idle(), Status::connecting(), Status::reconnecting(1), Status::reconnecting(2),
                                  Status::reconnecting(3), Status::failed(STTFailure::network().errorDescription())};
    EXPECT_EQ(test::bufferedStatuses(statuses), expected);
    EXPECT_EQ(transcriber->terminalFailure(), STTFailure::network());
}

// A 401 on the backend route is answered with a new token instead of a counted retry. The first
// request carries token-0, the server refuses it, the source is told which token failed, and the
// second request carries token-1.
TEST(StreamingTranscriber, backendUnauthorizedUpgradeRefreshesTheTokenOnceAndReconnects)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    server.refuseNextUpgrades(1, 401);
    server.script(confirmCloseStream);
    STTConfig config;
    config.provider = STTProvider::deepgram;
    config.useBackend = true;
    config.url = server.url("/stt/v1/listen?session_id=old");
    auto tokens = std::make_shared<CountingTokens>();
    DeepgramService service(config, tokens, test::quickPolicy());
    auto statuses = test::runUntilDone(service.statusUpdates());
    auto events = test::runUntilDone(service.transcribe(framesOf(20)));
    ASSERT_TRUE(test::runUntilDone(test::collectAll(*events), 20s));

    EXPECT_EQ(tokens->refreshes, 1);
    EXPECT_EQ(tokens->rejectedTokens, QStringList {QStringLiteral("token-0")});
    const auto upgrades = server.upgradeRequests();
    ASSERT_EQ(upgrades.size(), 2);
    EXPECT_EQ(upgrades[0].header("Authorization"), "Token token-0");
    EXPECT_EQ(upgrades[1].header("Authorization"), "Token token-1");
    // allQueryItemValues returns every match, so a list of one proves that the old id was replaced
    // and not joined by a second.
    EXPECT_EQ(upgrades[1].query.allQueryItemValues(QStringLiteral("session_id")), QStringList {QStringLiteral("S-1")});
    EXPECT_TRUE(upgrades[1].accepted);
    // No reconnecting status: the token refresh stays hidden behind connecting and is not shown as
    // a retry.
    const QList<Status> expected {Status::idle(), Status::connecting(), Status::connected(), Status::finished()};
    EXPECT_EQ(test::bufferedStatuses(*statuses), expected);
    test::runUntilDone(service.stop());
}

// A second 401 must not start another refresh, or a session that is really over would loop. The
// run ends with a sign-in failure although its input is still open.
TEST(StreamingTranscriber, backendUnauthorizedTwiceEndsWithSignInRequired)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    server.refuseNextUpgrades(2, 401);
    STTConfig config;
    config.useBackend = true;
    config.url = server.url("/stt/v1/listen");
    auto tokens = std::make_shared<CountingTokens>();
    auto transcriber = StreamingTranscriber::make(config, STTProvider::deepgram, test::quickPolicy(), tokens);
    ASSERT_TRUE(test::runUntilDone(test::collectAll(transcriber->transcribe(framesOf(5, false))), 20s));
    EXPECT_EQ(tokens->refreshes, 1);
    EXPECT_EQ(transcriber->terminalFailure(), STTFailure::backend(BackendFailure::signInRequired()));
}

TEST(StreamingTranscriber, urlSetsOneSessionIdItem)
{
    // Both old items go, the other item stays, and the new id is put at the end.
    const QUrl url = StreamingTranscriber::url(QUrl("wss://h/stt/v1/listen?session_id=a&model=m&session_id=b"), "N");
    EXPECT_EQ(url.query(), QStringLiteral("model=m&session_id=N"));
    EXPECT_EQ(StreamingTranscriber::url(QUrl("wss://h/x"), "N").query(), QStringLiteral("session_id=N"));
}

// The backend's session id reaches the proxy as given, whatever characters it holds.
class SessionIdInRequest : public ::testing::TestWithParam<const char*> { };

// Follows the id through two steps, the URL builder and the request made from the resulting
// config, and decodes it once as a receiver would. An encoding step too many or too few shows up
// as a changed id.
TEST_P(SessionIdInRequest, arrivesUnchanged)
{
    const QString id = QString::fromUtf8(GetParam());
    STTConfig config;
    config.provider = STTProvider::deepgram;
    config.useBackend = true;
    // %2541 decodes once to the text %41. A second decoding would turn it into A, so the keep item
    // guards the neighbours of the id as well.
    config.url = StreamingTranscriber::url(QUrl("wss://h/stt/v1/listen?keep=a%2541"), id);
    const QUrl sent = ProviderWire(config).request().url();
    const QUrlQuery query(sent);
    EXPECT_EQ(query.allQueryItemValues(QStringLiteral("session_id"), QUrl::FullyDecoded), QStringList {id});
    EXPECT_EQ(query.queryItemValue(QStringLiteral("keep"), QUrl::FullyDecoded), QStringLiteral("a%41"));
    EXPECT_EQ(sent.host(), QStringLiteral("h"));
    EXPECT_EQ(sent.path(), QStringLiteral("/stt/v1/listen"));
}

// Chosen for characters a URL treats specially: sp%65aker becomes speaker if decoded twice, a lone
// % starts no valid escape, + can be read as a space, and & or # would cut the id short if left
// unescaped.
INSTANTIATE_TEST_SUITE_P(Ids, SessionIdInRequest,
                         ::testing::Values("S-1", "sp%65aker", "100%", "a+b", "a b", "x&session_id=y#z", "ü/../?"));

// --- bounded stop ---

enum class StopWhile { connected, reconnecting, stalledUpgrade, stalledServer };

class BoundedStop : public ::testing::TestWithParam<StopWhile> { };

// stop has to end the run from each of these states before the policy's stopTimeout, and the
// result counts as a normal finish with no failure.
TEST_P(BoundedStop, endsWithinTheStopLimitAsFinished)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    STTConnectionPolicy policy = test::quickPolicy();
    // These two waits are longer than the 10 s the test gives stop, so a stop that sat one of them
    // out would fail.
    policy.connectionTimeout = 30s;
    policy.initialRetryDelay = 30s;
    switch (GetParam()) {
    case StopWhile::connected:
        break;
    // The 503 sends the run into its 30 s retry delay.
    case StopWhile::reconnecting:
        server.refuseNextUpgrades(1, 503);
        break;
    case StopWhile::stalledUpgrade:
        server.stallNextUpgrades(1);
        break;
    // The upgrade succeeds but the server then stops reading, so the client cannot count on an
    // answer to its close.
    case StopWhile::stalledServer:
        server.queueOnConnect(StandinWebSocketServer::Action::stopReading());
        break;
    }
    auto transcriber = StreamingTranscriber::make(test::configAt(STTProvider::deepgram, server.url("/v1/listen")), STTProvider::deepgram, policy);
    auto frames = framesOf(10, false); // the input stays open
    auto events = transcriber->transcribe(frames);
    const Status waitedFor = GetParam() == StopWhile::reconnecting ? Status::reconnecting(1)
        : GetParam() == StopWhile::stalledUpgrade                  ? Status::connecting()
                                                                    : Status::connected();
    // The client may report connecting before its request reaches the server, so the status alone
    // would not prove that the upgrade is under way.
    ASSERT_TRUE(test::eventually([&] { return transcriber->status() == waitedFor && server.upgradeRequests().size() > 0; }));
    test::spinFor(50ms);

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::runUntilDone(transcriber->stop(), 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, policy.stopTimeout);
    EXPECT_EQ(transcriber->status(), Status::finished());
    EXPECT_FALSE(transcriber->terminalFailure());
    EXPECT_TRUE(test::runUntilDone(test::collectAll(events), 5s));
    frames->finish();
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedStop,
                         ::testing::Values(StopWhile::connected, StopWhile::reconnecting, StopWhile::stalledUpgrade,
                                           StopWhile::stalledServer),
                         [](const auto& info) {
                             switch (info.param) {
                             case StopWhile::connected: return std::string("connected");
                             case StopWhile::reconnecting: return std::string("reconnecting");
                             case StopWhile::stalledUpgrade: return std::string("stalledUpgrade");
                             case StopWhile::stalledServer: return std::string("stalledServer");
                             }
                             return std::string();
                         });

// --- failover ---

QByteArray audioOf(const QList<StandinWebSocketServer::Message>& messages)
{
    // Joins the audio in arrival order, so the comparison does not depend on how it was split into
    // messages.
    QByteArray bytes;
    for (const auto& m : messages) {
        if (m.binary)
            bytes += m.data;
    }
    return bytes;
}

// The first server finalises 0.31 s, sends a partial for the next 0.09 s and drops the connection
// after 40 messages. The failover must then feed the second service from the end of that final,
// not from the point of the drop and not from the start.
TEST(FailoverTranscriptionService, theNextProviderGetsTheUnfinalisedAudioAndContinuesTheTimeline)
{
    StandinWebSocketServer first;
    StandinWebSocketServer second;
    ASSERT_TRUE(first.listen() && second.listen());
    first.script([](StandinWebSocketServer::Connection& c, const StandinWebSocketServer::Message& m) {
        if (m.binary && m.index + 1 == 20) {
            c.sendText(deepgramResult(QStringLiteral("first final"), 0.0, 0.31, true));
            c.sendText(deepgramResult(QStringLiteral("first partial"), 0.31, 0.09, false));
        }
        if (m.binary && m.index + 1 == 40)
            c.abort();
    });
    second.script([](StandinWebSocketServer::Connection& c, const StandinWebSocketServer::Message& m) {
        confirmCloseStream(c, m);
        if (m.binary && m.index == 0)
            c.sendText(deepgramResult(QStringLiteral("second final"), 0.0, 0.1, true));
    });

    STTConnectionPolicy once = test::quickPolicy();
    once.maximumRetries = 0; // the first provider gives up at its first failure
    auto a = std::make_shared<DeepgramService>(test::configAt(STTProvider::deepgram, first.url("/v1/listen")), nullptr, once);
    auto b = std::make_shared<DeepgramService>(test::configAt(STTProvider::deepgram, second.url("/v1/listen")), nullptr, test::quickPolicy());
    auto failover = FailoverTranscriptionService::make({a, b});
    auto statuses = *test::runUntilDone(failover->statusUpdates());
    constexpr int count = 100;
    auto events = *test::runUntilDone(failover->transcribe(framesOf(count)));
    const auto out = test::runUntilDone(test::collectAll(events), 30s);
    ASSERT_TRUE(out);

    // Byte for byte: everything after the final's end (0.31 s = sample 4960), mid-frame cut included.
    QByteArray all;
    for (int i = 0; i < count; ++i)
        all += numberedFrame(i).samples;
    // 0.31 s lies halfway into frame 15: 15 * 320 + 160 = 4960 samples, or 9920 bytes. Of the
    // 64000 bytes, the second server gets the last 54080.
    EXPECT_EQ(audioOf(second.messages(0)), all.mid(4960 * 2));

    ASSERT_EQ(out->size(), 3);
    EXPECT_EQ((*out)[0].text, QStringLiteral("first final"));
    EXPECT_EQ((*out)[1].text, QStringLiteral("first partial"));
    const TranscriptEvent& continued = (*out)[2];
    EXPECT_EQ(continued.text, QStringLiteral("second final"));
    EXPECT_NEAR(continued.startTime, 0.31, 1e-9); // on the capture timeline, after the first final
    EXPECT_EQ(continued.id, (*out)[1].id); // takes over the interrupted partial

    // The first service has no retries, so reconnecting(1) marks the move to the second one. The
    // first service's own failure does not show.
    const QList<Status> expected {Status::idle(), Status::connecting(), Status::connected(), Status::reconnecting(1),
                                  Status::connecting(), Status::connected(), Status::finished()};
    EXPECT_EQ(test::bufferedStatuses(statuses), expected);
}

// An empty list is reported through the status and a transcript that ends empty; make itself
// accepts it.
TEST(FailoverTranscriptionService, withoutServicesFailsAtOnce)
{
    auto failover = FailoverTranscriptionService::make({});
    auto events = *test::runUntilDone(failover->transcribe(framesOf(1)));
    EXPECT_TRUE(test::runUntilDone(test::collectAll(events))->isEmpty());
    EXPECT_EQ(failover->status(), Status::failed(QStringLiteral("No transcription service selected.")));
}

// The fault lies in the input, so another provider would meet the same one. The failover passes
// the failure on and leaves the second service unused.
TEST(FailoverTranscriptionService, aMixedSourcesFailureDoesNotFailOver)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    auto frames = async::AsyncStream<AudioFrame>::make();
    frames->yield(numberedFrame(0));
    AudioFrame other = numberedFrame(1);
    other.source = AudioSourceKind::microphone;
    frames->yield(other);
    frames->finish();
    auto a = std::make_shared<DeepgramService>(test::configAt(STTProvider::deepgram, server.url("/v1/listen")), nullptr, test::quickPolicy());
    auto b = std::make_shared<DeepgramService>(test::configAt(STTProvider::deepgram, server.url("/v1/listen")), nullptr, test::quickPolicy());
    auto failover = FailoverTranscriptionService::make({a, b});
    auto events = *test::runUntilDone(failover->transcribe(frames));
    ASSERT_TRUE(test::runUntilDone(test::collectAll(events), 20s));
    EXPECT_EQ(failover->status(), Status::failed(STTFailure::mixedSources().errorDescription()));
    // Both services point at this server, so a single request rules out a retry as well as a
    // switch.
    EXPECT_EQ(server.upgradeRequests().size(), 1);
}

// The casts yield null for another service type, so they test the choice itself. Soniox is given
// the same token source as Deepgram and must end up without it.
TEST(TranscriptionServiceFactory, picksTheServiceAndGivesTokensOnlyToDeepgram)
{
    auto tokens = std::make_shared<CountingTokens>();
    STTConfig config;
    config.provider = STTProvider::soniox;
    auto soniox = std::dynamic_pointer_cast<SonioxService>(TranscriptionServiceFactory::make(config, tokens));
    ASSERT_TRUE(soniox);
    EXPECT_FALSE(soniox->service()->hasTokenSource());
    config.provider = STTProvider::deepgram;
    auto deepgram = std::dynamic_pointer_cast<DeepgramService>(TranscriptionServiceFactory::make(config, tokens));
    ASSERT_TRUE(deepgram);
    EXPECT_TRUE(deepgram->service()->hasTokenSource());
    config.provider = STTProvider::mock;
    EXPECT_TRUE(std::dynamic_pointer_cast<MockTranscriptionService>(TranscriptionServiceFactory::make(config, tokens)));
    // A DeepgramService built directly puts its own provider over the one in the config.
    config.provider = STTProvider::openaiRealtime;
    DeepgramService forced(config, nullptr);
    EXPECT_EQ(forced.service()->config().provider, STTProvider::deepgram);
}

} // namespace
} // namespace tessary
