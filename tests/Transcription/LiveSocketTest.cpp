// A transcriber against the loopback server: keep-alives, silence limits, the OpenAI set-up phase and the
// capture timeline across a gap in the audio.

#include "LiveSocketFixtures.h"

#include <QHash>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::StandinWebSocketServer;
using Status = TranscriptionStatus;
using Clock = std::chrono::steady_clock;

// Answers Deepgram's CloseStream with the closing summary.
void confirmCloseStream(StandinWebSocketServer::Connection& c, const StandinWebSocketServer::Message& m)
{
    if (test::isText(m, QStringLiteral("{\"type\":\"CloseStream\"}")))
        c.sendText(QStringLiteral("{\"type\":\"Metadata\"}"));
}

// A binary message is turned down before any JSON parsing. A text without a type key reads as an
// empty string and gives false, so scripts can call this on whatever arrives.
bool isSessionUpdate(const StandinWebSocketServer::Message& m)
{
    return !m.binary && test::jsonOf(m).value(QStringLiteral("type")).toString() == QStringLiteral("session.update");
}

// Confirms OpenAI's session update at once.
void confirmSessionUpdate(StandinWebSocketServer::Connection& c, const StandinWebSocketServer::Message& m)
{
    if (isSessionUpdate(m))
        c.sendText(QStringLiteral("{\"type\":\"session.updated\"}"));
}

// When each message reached the server.
class ArrivalTimes {
public:
    // Has to be created before the transcriber starts, because a message that arrived earlier gets
    // no entry. The test's event loop must run for the server to report arrivals at all.
    explicit ArrivalTimes(StandinWebSocketServer& server)
    {
        QObject::connect(&server, &StandinWebSocketServer::messageReceived, &server,
                         [this](int connection, int index) { times_.insert({connection, index}, Clock::now()); });
    }
    // An unknown pair gives the clock's epoch rather than an error, so callers pass indexes taken
    // from the server's own message list.
    Clock::time_point at(int connection, int index) const { return times_.value({connection, index}); }

private:
    // Keyed by connection number and message index, the same two numbers by which the tests look
    // messages up.
    QHash<QPair<int, int>, Clock::time_point> times_;
};

// --- keep-alive ---

struct KeepAliveCase {
    // Becomes the suffix of the test's name through the generator below, so it may hold only
    // letters, digits and underscores and must be unique within the suite.
    const char* name;
    STTProvider provider;
    const char* path;
    std::optional<QString> keepAlive; // nothing: the provider takes none
};

class KeepAliveInPause : public ::testing::TestWithParam<KeepAliveCase> { };

// Uploads three frames, leaves the input open and watches what the client sends by itself. With an
// expected text, the keep-alives must match it and keep their distance from the last audio and
// from one another. Without one, the pause must pass in silence and leave the session connected.
TEST_P(KeepAliveInPause, isSentAfterTheIntervalWithoutAudio)
{
    const KeepAliveCase& param = GetParam();
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    ArrivalTimes arrivals(server);
    // Installed for all three providers, though only OpenAI's session update triggers it. Without
    // the reply the OpenAI case would stay in its set-up phase and the wait for connected below
    // would fail.
    server.script(confirmSessionUpdate);
    STTConnectionPolicy policy = test::quickPolicy();
    policy.keepAliveInterval = 150ms;
    auto transcriber = StreamingTranscriber::make(test::configAt(param.provider, server.url(QString::fromLatin1(param.path))),
                                                  param.provider, policy);
    auto frames = test::silentFrames(3, false); // then a pause: the input stays open
    auto events = transcriber->transcribe(frames);
    ASSERT_TRUE(test::eventually([&] { return transcriber->status() == Status::connected(); }));

    // Ignores case because the two providers spell the type differently, KeepAlive and keepalive.
    // The server's list is read anew on each call, so a later call can return more indexes than an
    // earlier one.
    const auto keepAlives = [&] {
        QList<int> indexes;
        for (const auto& m : server.messages(0)) {
            if (!m.binary && m.text().contains(QStringLiteral("keepalive"), Qt::CaseInsensitive))
                indexes.append(m.index);
        }
        return indexes;
    };
    if (param.keepAlive) {
        // Three keep-alives give three distances to check: from the last audio to the first one,
        // and the two between them.
        ASSERT_TRUE(test::eventually([&] { return keepAlives().size() >= 3; }));
        // A snapshot, so the loop isn't disturbed by keep-alives that keep arriving. Those in it
        // are also in the later, longer result of keepAlives().
        const auto messages = server.messages(0);
        int lastAudio = -1;
        int audio = 0;
        for (const auto& m : messages) {
            if (m.binary) {
                lastAudio = m.index;
                ++audio;
            } else if (keepAlives().contains(m.index)) {
                EXPECT_EQ(m.text(), *param.keepAlive);
            }
        }
        // Also guards the lines below: with no audio lastAudio would still be -1, and its arrival
        // time would be the epoch.
        ASSERT_EQ(audio, 3);
        const QList<int> sent = keepAlives();
        EXPECT_GT(sent.first(), lastAudio) << "no keep-alive while the audio flowed";
        // Each one follows a whole interval without uploads (halved: the server notes arrivals).
        EXPECT_GE(arrivals.at(0, sent[0]) - arrivals.at(0, lastAudio), policy.keepAliveInterval / 2);
        // With the interval of 150 ms, neighbours must be at least 75 ms apart. A burst of
        // keep-alives would satisfy the count above but not this.
        for (int i = 1; i < sent.size(); ++i)
            EXPECT_GE(arrivals.at(0, sent[i]) - arrivals.at(0, sent[i - 1]), policy.keepAliveInterval / 2);
    } else {
        // An absence can't be waited for, so the loop runs for five intervals, 750 ms here, in
        // which a provider with keep-alives would have sent several.
        test::spinFor(5 * std::chrono::duration_cast<std::chrono::milliseconds>(policy.keepAliveInterval));
        EXPECT_TRUE(keepAlives().isEmpty());
        // The pause alone must not end or fail a session that has no keep-alive.
        EXPECT_EQ(transcriber->status(), Status::connected());
    }

    // The run is stopped while its input is still open, so stop() has to complete without the end
    // of the frames. Only then is the input closed, and the event stream must end too.
    ASSERT_TRUE(test::runUntilDone(transcriber->stop(), 10s));
    frames->finish();
    EXPECT_TRUE(test::runUntilDone(test::collectAll(events), 5s));
}

INSTANTIATE_TEST_SUITE_P(Providers, KeepAliveInPause,
                         ::testing::Values(KeepAliveCase {"deepgram", STTProvider::deepgram, "/v1/listen",
                                                          QStringLiteral("{\"type\":\"KeepAlive\"}")},
                                           KeepAliveCase {"soniox", STTProvider::soniox, "/transcribe-websocket",
                                                          QStringLiteral("{\"type\":\"keepalive\"}")},
                                           KeepAliveCase {"openai", STTProvider::openaiRealtime, "/v1/realtime",
                                                          std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// Feeds frames in real time from a timer and checks that the uploads alone hold the keep-alive
// back. The frames can't be queued in advance: they would go out in a burst and leave a true pause
// behind them.
TEST(KeepAlive, isNeverSentWhileAudioFlows)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    // Lets the run finish normally once the frames end. A server that stayed silent would run it
    // into the drain limit instead.
    server.script(confirmCloseStream);
    STTConnectionPolicy policy = test::quickPolicy();
    policy.keepAliveInterval = 500ms; // far longer than the 20 ms between frames
    auto transcriber = StreamingTranscriber::make(test::configAt(STTProvider::deepgram, server.url("/v1/listen")),
                                                  STTProvider::deepgram, policy);
    auto frames = async::AsyncStream<AudioFrame>::make();
    // Spans three keep-alive intervals, so a timer that audio did not restart would have fired at
    // 500 ms and shown up in the messages.
    constexpr int count = 75; // 1.5 s of real time
    int produced = 0;
    QTimer clock;
    // The lambda works on locals by reference, and the timer is stopped on the last frame so that
    // nothing is yielded after finish().
    QObject::connect(&clock, &QTimer::timeout, &clock, [&] {
        // Capture times follow the frame length: 0.00, 0.02 and so on up to 1.48 s for the last of
        // the 75 frames, with no gap between them.
        frames->yield(test::silentFrame(produced * 0.02));
        if (++produced == count) {
            frames->finish();
            clock.stop();
        }
    });
    // Ticks only while an event loop runs, which runUntilDone provides on the next line.
    clock.start(20);
    const auto out = test::runUntilDone(test::collectAll(transcriber->transcribe(frames)), 30s);
    ASSERT_TRUE(out);
    EXPECT_EQ(transcriber->status(), Status::finished());
    int audio = 0;
    for (const auto& m : server.messages(0)) {
        // Deepgram takes audio as binary messages and control messages as text, so counting the
        // binary ones counts the audio uploads.
        audio += m.binary ? 1 : 0;
        EXPECT_FALSE(!m.binary && m.text().contains(QStringLiteral("KeepAlive"))) << "message " << m.index;
    }
    // One upload for each frame: none lost, joined or split. It also shows that the stream really
    // flowed while no keep-alive was seen.
    EXPECT_EQ(audio, count);
}

// --- silence limits ---

struct SilenceCase {
    const char* name;
    bool inputEnds; // the frames end before the silence is noticed
    // In the drain case this is 150 ms against a drain limit of 600 ms. Were it still in force
    // after the end message, the run would fail earlier and with a different failure.
    std::chrono::milliseconds idle;
    std::chrono::milliseconds drain;
    // The drain case allows three retries, so its single upgrade request shows that the failure is
    // final and not merely out of attempts.
    int retries;
    STTFailure expected;
};

class SilentServer : public ::testing::TestWithParam<SilenceCase> { };

// Runs against a server that accepts the connection and then says nothing. The case decides which
// of the two limits has to end the run, and the test checks the failure, the time taken, the
// statuses and how the socket was closed.
TEST_P(SilentServer, failsTheRunAfterItsLimit)
{
    const SilenceCase& param = GetParam();
    StandinWebSocketServer server; // accepts and never answers
    ASSERT_TRUE(server.listen());
    STTConnectionPolicy policy = test::quickPolicy();
    policy.idleTimeout = param.idle;
    policy.drainTimeout = param.drain;
    policy.maximumRetries = param.retries;
    auto transcriber = StreamingTranscriber::make(test::configAt(STTProvider::deepgram, server.url("/v1/listen")),
                                                  STTProvider::deepgram, policy);
    // Taken before transcribe() so that the list starts with idle and misses no change.
    auto statuses = transcriber->statusUpdates();
    auto frames = test::silentFrames(5, param.inputEnds);
    // Started before the connection exists, so the measured time includes connecting. That is
    // harmless for the check below, which is only a lower bound.
    const auto started = Clock::now();
    const auto out = test::runUntilDone(test::collectAll(transcriber->transcribe(frames)), 20s);
    ASSERT_TRUE(out);
    const auto elapsed = Clock::now() - started;

    EXPECT_EQ(transcriber->terminalFailure(), param.expected);
    EXPECT_GE(elapsed, param.inputEnds ? param.drain : param.idle) << "the limit ran in full";
    EXPECT_EQ(server.upgradeRequests().size(), 1) << "not retried";
    // Connected appears although the server has sent no message: for Deepgram the accepted upgrade
    // is enough, unlike OpenAI with its set-up phase.
    const QList<Status> expected {Status::idle(), Status::connecting(), Status::connected(),
                                  Status::failed(param.expected.errorDescription())};
    EXPECT_EQ(test::bufferedStatuses(statuses), expected);
    // The run can end before the server has seen the close, so the close code is read only after
    // the connection is down.
    ASSERT_TRUE(test::eventually([&] { return !server.connection(0)->isOpen(); }));
    EXPECT_EQ(server.connection(0)->peerCloseCode(), QWebSocketProtocol::CloseCodeGoingAway);
    const auto messages = server.messages(0);
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.last().binary, !param.inputEnds) << "CloseStream went out exactly when the input ended";
    frames->finish();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SilentServer,
    ::testing::Values(
        // Silence while the input runs is an idle timeout (retryable, so no retries here to see it).
        SilenceCase {"idleWhileTheInputRuns", false, 300ms, 5s, 0, STTFailure::timeout()},
        // After the end message the idle limit no longer applies: the drain limit does, and is final.
        SilenceCase {"drainAfterTheInputEnded", true, 150ms, 600ms, 3, STTFailure::drainTimeout()}),
    [](const auto& info) { return std::string(info.param.name); });

// --- OpenAI realtime set-up ---

TEST(OpenAIRealtimeSetUp, sendsTheSessionUpdateFirstAndAudioOnlyOnceTheSessionIsUpdated)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    // Stays -1 if the reply is never sent, which can't be mistaken for a real count.
    int messagesWhenReady = -1;
    server.script([&](StandinWebSocketServer::Connection& c, const StandinWebSocketServer::Message& m) {
        if (!isSessionUpdate(m))
            return;
        StandinWebSocketServer::Connection* connection = &c;
        // Holds the set-up open for 300 ms with ten frames already waiting. Audio sent too early
        // would arrive in that time and be counted just before the confirmation goes out.
        QTimer::singleShot(300ms, &server, [&server, &messagesWhenReady, connection] {
            messagesWhenReady = static_cast<int>(server.messages(0).size());
            connection->sendText(QStringLiteral("{\"type\":\"session.updated\"}"));
        });
    });
    auto transcriber = StreamingTranscriber::make(test::configAt(STTProvider::openaiRealtime, server.url("/v1/realtime")),
                                                  STTProvider::openaiRealtime, test::quickPolicy());
    auto statuses = transcriber->statusUpdates();
    auto frames = test::silentFrames(10, false);
    auto events = transcriber->transcribe(frames);
    // If the client keeps the order, a second message can only follow the confirmation, so
    // messagesWhenReady has been set by the time this returns.
    ASSERT_TRUE(test::eventually([&] { return server.messages(0).size() >= 2; }));
    EXPECT_EQ(messagesWhenReady, 1) << "nothing but the session update before the session was updated";
    EXPECT_EQ(transcriber->status(), Status::connected());

    const auto messages = server.messages(0);
    EXPECT_TRUE(isSessionUpdate(messages.first()));
    // OpenAI audio travels as JSON text, not as binary messages, so the type is what tells it
    // apart. From index 1 on nothing but appends may appear, not even a second session update.
    for (qsizetype i = 1; i < messages.size(); ++i) {
        EXPECT_EQ(test::jsonOf(messages[i]).value(QStringLiteral("type")).toString(),
                  QStringLiteral("input_audio_buffer.append"));
    }
    ASSERT_TRUE(test::runUntilDone(transcriber->stop(), 10s));
    frames->finish();
    EXPECT_TRUE(test::runUntilDone(test::collectAll(events), 5s));
    // A stop requested by the caller ends in finished, with no failure in between.
    const QList<Status> expected {Status::idle(), Status::connecting(), Status::connected(), Status::finished()};
    EXPECT_EQ(test::bufferedStatuses(statuses), expected);
}

struct SetUpFailureCase {
    const char* name;
    std::optional<QString> reply; // nothing: the server closes instead
    STTFailure expected;
};

class OpenAIRealtimeSetUpFailure : public ::testing::TestWithParam<SetUpFailureCase> { };

// Answers the session update with an error, or by closing, while ten frames wait to be sent. The
// run has to fail from the connecting state, and the session update must remain the only message
// the server got.
TEST_P(OpenAIRealtimeSetUpFailure, endsTheRunBeforeAnyAudio)
{
    const SetUpFailureCase& param = GetParam();
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    server.script([&](StandinWebSocketServer::Connection& c, const StandinWebSocketServer::Message& m) {
        if (!isSessionUpdate(m))
            return;
        if (param.reply)
            c.sendText(*param.reply);
        else
            c.close();
    });
    STTConnectionPolicy policy = test::quickPolicy();
    // Keeps the run to one connection, so that connecting appears once in the statuses and
    // messages(0) holds all that was sent.
    policy.maximumRetries = 0;
    auto transcriber = StreamingTranscriber::make(test::configAt(STTProvider::openaiRealtime, server.url("/v1/realtime")),
                                                  STTProvider::openaiRealtime, policy);
    auto statuses = transcriber->statusUpdates();
    auto frames = test::silentFrames(10, false);
    ASSERT_TRUE(test::runUntilDone(test::collectAll(transcriber->transcribe(frames)), 20s));

    EXPECT_EQ(transcriber->terminalFailure(), param.expected);
    // The step from connecting straight to failed is the point: an open socket doesn't count as
    // connected until the session is confirmed.
    const QList<Status> expected {Status::idle(), Status::connecting(), Status::failed(param.expected.errorDescription())};
    EXPECT_EQ(test::bufferedStatuses(statuses), expected) << "never connected";
    const auto messages = server.messages(0);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(isSessionUpdate(messages.first()));
    frames->finish();
}

// The first and third replies share the type invalid_request_error and differ only in the code,
// which turns one into an authorization failure. A close without a reason is taken as a network
// failure.
INSTANTIATE_TEST_SUITE_P(
    Replies, OpenAIRealtimeSetUpFailure,
    ::testing::Values(
        SetUpFailureCase {"invalidKey",
                          QStringLiteral("{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\","
                                         "\"code\":\"invalid_api_key\"}}"),
                          STTFailure::authorization()},
        SetUpFailureCase {"serverError",
                          QStringLiteral("{\"type\":\"error\",\"error\":{\"type\":\"server_error\"}}"),
                          STTFailure::network()},
        SetUpFailureCase {"badRequest",
                          QStringLiteral("{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\"}}"),
                          STTFailure::invalid()},
        SetUpFailureCase {"closedBeforeReady", std::nullopt, STTFailure::network()}),
    [](const auto& info) { return std::string(info.param.name); });

// --- capture timeline across a gap ---

struct GapCase {
    const char* name;
    double start; // provider time: seconds of audio uploaded on the connection
    double duration;
    // Expected result on the capture clock. Uploaded second 0 is capture time 10 s, so before the
    // gap 10 is added, and after it 12.
    double captureStart;
    double captureEnd;
};

class AudioGap : public ::testing::TestWithParam<GapCase> { };

// One second of audio from capture time 10 s, then a jump of 2 s, then another second.
TEST_P(AudioGap, movesEventsAfterTheGapToCaptureTime)
{
    const GapCase& param = GetParam();
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    // The reply carries times in uploaded seconds, which know nothing of the gap. The transcriber
    // has to turn them back into capture times.
    server.script([&](StandinWebSocketServer::Connection& c, const StandinWebSocketServer::Message& m) {
        if (!test::isText(m, QStringLiteral("{\"type\":\"CloseStream\"}")))
            return; // all audio is in: every break is known
        c.sendText(test::deepgramFinal(QStringLiteral("words"), param.start, param.duration));
        c.sendText(QStringLiteral("{\"type\":\"Metadata\"}"));
    });
    auto frames = async::AsyncStream<AudioFrame>::make();
    for (int i = 0; i < 50; ++i)
        frames->yield(test::silentFrame(10.0 + i * 0.02));
    // The upload runs on without a break, so the first of these frames lies at second 1.0 on the
    // connection although it was captured at 13.0.
    for (int i = 0; i < 50; ++i)
        frames->yield(test::silentFrame(13.0 + i * 0.02));
    frames->finish();
    auto transcriber = StreamingTranscriber::make(test::configAt(STTProvider::deepgram, server.url("/v1/listen")),
                                                  STTProvider::deepgram, test::quickPolicy());
    const auto out = test::runUntilDone(test::collectAll(transcriber->transcribe(frames)), 20s);
    ASSERT_TRUE(out);
    EXPECT_FALSE(transcriber->terminalFailure());
    ASSERT_EQ(out->size(), 1);
    EXPECT_NEAR(out->first().startTime, param.captureStart, 1e-6);
    EXPECT_NEAR(out->first().endTime, param.captureEnd, 1e-6);
}

// The border at uploaded second 1.0 depends on its role: as an end it stays at 11.0, as a start it
// moves to 13.0. An event across it takes both offsets, 0.9 + 10 = 10.9 and 1.2 + 12 = 13.2.
INSTANTIATE_TEST_SUITE_P(Events, AudioGap,
                         ::testing::Values(GapCase {"beforeTheGap", 0.2, 0.3, 10.2, 10.5},
                                           GapCase {"endingAtTheGap", 0.6, 0.4, 10.6, 11.0},
                                           GapCase {"acrossTheGap", 0.9, 0.3, 10.9, 13.2},
                                           GapCase {"startingAtTheGap", 1.0, 0.4, 13.0, 13.4},
                                           GapCase {"afterTheGap", 1.5, 0.3, 13.5, 13.8}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessary
