// The life of a transcriber's runs: a stop that has to release a stuck run, a second run replacing the
// first, and consumers that give up on their transcript.

#include "LiveSocketFixtures.h"

#include "Transcription/STTFailure.h"
#include "Transcription/WebSocketConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::StandinWebSocketServer;
using Status = TranscriptionStatus;
using Clock = std::chrono::steady_clock;

// Answers CloseStream with one last final before the Metadata summary. A run that reaches its
// natural end therefore yields the text "closing words", which tells it apart from a run that was
// cut off.
void confirmCloseStream(StandinWebSocketServer::Connection& c, const StandinWebSocketServer::Message& m)
{
    if (test::isText(m, QStringLiteral("{\"type\":\"CloseStream\"}"))) {
        c.sendText(test::deepgramFinal(QStringLiteral("closing words"), 0, 0.1));
        c.sendText(QStringLiteral("{\"type\":\"Metadata\"}"));
    }
}

// A transport whose handshake ignores cancellation and closing until the test releases it, then fails.
class DeafTransport : public WebSocketTransport {
public:
    struct Probe {
        async::OneShot<> release;
        int opens = 0;
        QList<QWebSocketProtocol::CloseCode> closes;
    };

    explicit DeafTransport(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) { }

    QCoro::Task<void> open(std::stop_token) override
    {
        // A local copy keeps the probe alive across the wait, even if the transport itself is
        // destroyed meanwhile.
        auto probe = probe_;
        // Counted before the wait, so the test can tell that the run is stuck. Neither the stop
        // token nor close() can wake that wait; it ends when the test fires release.
        ++probe->opens;
        const std::optional<std::monostate> released = co_await probe->release.wait();
        (void)released;
        throw STTFailure::network();
    }
    QCoro::Task<void> send(WebSocketMessage, std::stop_token) override
    {
        // The unreachable co_return below makes this function a coroutine, so the error travels in
        // the task and not out of the call itself. receive() does the same.
        throw STTFailure::network();
        co_return;
    }
    QCoro::Task<WebSocketMessage> receive(std::stop_token) override
    {
        throw STTFailure::network();
        co_return WebSocketMessage {};
    }
    // Records the request and does nothing else, so the handshake stays stuck.
    void close(QWebSocketProtocol::CloseCode code) override { probe_->closes.append(code); }

private:
    std::shared_ptr<Probe> probe_;
};

// stop first waits for the run, then gives it up once stopTimeout has passed. The abandoned run
// still exists and ends later with a network failure, which must not overwrite the finished
// status.
TEST(TranscriberStop, releasesARunThatIgnoresCancellationAfterItsLimitAndItsLateEndChangesNothing)
{
    auto probe = std::make_shared<DeafTransport::Probe>();
    // Weak pointers show when the run lets go of its transport without keeping it alive.
    auto made = std::make_shared<std::vector<std::weak_ptr<WebSocketTransport>>>();
    TransportFactory factory = [probe, made](const QNetworkRequest&) -> std::shared_ptr<WebSocketTransport> {
        auto transport = std::make_shared<DeafTransport>(probe);
        made->push_back(transport);
        return transport;
    };
    STTConnectionPolicy policy = test::quickPolicy();
    // The connection timeout is far longer than the test's wait, so the 300 ms stop limit is what
    // frees the caller.
    policy.connectionTimeout = 30s;
    policy.stopTimeout = 300ms;
    auto transcriber = StreamingTranscriber::make(test::configAt(STTProvider::deepgram, QUrl("ws://127.0.0.1:9/v1/listen")),
                                                  STTProvider::deepgram, policy, nullptr, factory);
    auto statuses = transcriber->statusUpdates();
    auto frames = test::silentFrames(5, false);
    auto events = transcriber->transcribe(frames);
    ASSERT_TRUE(test::eventually([&] { return probe->opens == 1; }));

    const auto started = Clock::now();
    ASSERT_TRUE(test::runUntilDone(transcriber->stop(), 6s));
    EXPECT_GE(Clock::now() - started, policy.stopTimeout) << "the run was waited for first";
    EXPECT_EQ(transcriber->status(), Status::finished());
    EXPECT_FALSE(transcriber->terminalFailure());
    EXPECT_FALSE(probe->closes.isEmpty());
    EXPECT_EQ(probe->closes.first(), QWebSocketProtocol::CloseCodeGoingAway);
    EXPECT_TRUE(test::runUntilDone(test::collectAll(events), 2s)) << "the transcript ended with the release";
    // Still alive: stop returned without the handshake having ended, so the release below really
    // tests a late end.
    ASSERT_FALSE(made->front().expired()) << "the run is still stuck in its handshake";

    // The stuck run now ends with a failure of its own: it is no longer current and publishes nothing.
    probe->release.fire();
    // The pointer expires when the last owner, the unwinding run, drops the transport. The short
    // spin after it gives a late status the chance to appear.
    ASSERT_TRUE(test::eventually([&] { return made->front().expired(); }));
    test::spinFor(50ms);
    EXPECT_EQ(transcriber->status(), Status::finished());
    EXPECT_FALSE(transcriber->terminalFailure());
    // Neither failed nor reconnecting follows, though a network failure would otherwise lead to a
    // retry.
    const QList<Status> expected {Status::idle(), Status::connecting(), Status::finished()};
    EXPECT_EQ(test::bufferedStatuses(statuses), expected);
    EXPECT_EQ(probe->opens, 1) << "no reconnection after the stop";
    frames->finish();
}

// Real connections, noting at each creation whether every earlier transport was already gone.
struct CountedConnections {
    std::vector<std::weak_ptr<WebSocketTransport>> made;
    std::vector<bool> earlierGone;
};

TransportFactory countedFactory(std::shared_ptr<CountedConnections> counted)
{
    return [counted](const QNetworkRequest& request) -> std::shared_ptr<WebSocketTransport> {
        // With nothing made before, the first entry is true; a later entry is false if one earlier
        // transport is still owned somewhere.
        bool gone = true;
        for (const auto& w : counted->made)
            gone = gone && w.expired();
        counted->earlierGone.push_back(gone);
        auto transport = std::make_shared<WebSocketConnection>(request, false);
        counted->made.push_back(transport);
        return transport;
    };
}

int audioMessages(const QList<StandinWebSocketServer::Message>& messages)
{
    int n = 0;
    for (const auto& m : messages)
        n += m.binary ? 1 : 0;
    return n;
}

// Replacing a run is ordered: the status changes at once, the first run is cancelled and releases
// its transport, and then the second connection is created.
TEST(TranscriberRuns, aSecondTranscribeEndsTheFirstRunBeforeItsOwnConnectionStarts)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    server.script(confirmCloseStream);
    auto counted = std::make_shared<CountedConnections>();
    auto transcriber = StreamingTranscriber::make(test::configAt(STTProvider::deepgram, server.url("/v1/listen")),
                                                  STTProvider::deepgram, test::quickPolicy(), nullptr,
                                                  countedFactory(counted));
    auto statuses = transcriber->statusUpdates();
    auto firstFrames = test::silentFrames(5, false);
    auto first = transcriber->transcribe(firstFrames);
    ASSERT_TRUE(test::eventually([&] { return transcriber->status() == Status::connected(); }));
    // Waiting for the five messages fixes the first connection's count, so the check at the end
    // can show that none of the second run's audio went there.
    ASSERT_TRUE(test::eventually([&] { return audioMessages(server.messages(0)) == 5; }));

    auto second = transcriber->transcribe(test::silentFrames(20, true));
    // Checked before the event loop runs again, so transcribe must set the status itself and not
    // leave it to the run.
    EXPECT_EQ(transcriber->status(), Status::connecting()) << "at once";
    const auto firstOut = test::runUntilDone(test::collectAll(first), 10s);
    ASSERT_TRUE(firstOut);
    // Empty means that the first run was cut off without a closing exchange; otherwise the
    // server's closing words could have reached it.
    EXPECT_TRUE(firstOut->isEmpty());
    const auto secondOut = test::runUntilDone(test::collectAll(second), 20s);
    ASSERT_TRUE(secondOut);

    ASSERT_EQ(secondOut->size(), 1);
    EXPECT_EQ(secondOut->first().text, QStringLiteral("closing words"));
    EXPECT_FALSE(transcriber->terminalFailure());
    const QList<Status> expected {Status::idle(),       Status::connecting(), Status::connected(),
                                  Status::connecting(), Status::connected(),  Status::finished()};
    EXPECT_EQ(test::bufferedStatuses(statuses), expected) << "the first run's end published nothing";
    // The second true says the first transport was destroyed before the second was made, so the
    // two did not overlap.
    EXPECT_EQ(counted->earlierGone, (std::vector<bool> {true, true}));
    ASSERT_EQ(server.connectionCount(), 2);
    // The server learns of the close over the socket, possibly after the client has moved on, so
    // this has to be waited for.
    ASSERT_TRUE(test::eventually([&] { return !server.connection(0)->isOpen(); }));
    EXPECT_EQ(server.connection(0)->peerCloseCode(), QWebSocketProtocol::CloseCodeGoingAway);
    EXPECT_EQ(audioMessages(server.messages(0)), 5);
    EXPECT_EQ(audioMessages(server.messages(1)), 20);
    firstFrames->finish();
}

// Giving up the transcript counts as a stop: the run ends as finished, with no failure and no
// retry, even though the audio input is open and stop was not called.
TEST(TranscriberRuns, aConsumerThatCancelsItsTranscriptStopsItsRun)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    auto counted = std::make_shared<CountedConnections>();
    auto transcriber = StreamingTranscriber::make(test::configAt(STTProvider::deepgram, server.url("/v1/listen")),
                                                  STTProvider::deepgram, test::quickPolicy(), nullptr,
                                                  countedFactory(counted));
    auto frames = test::silentFrames(5, false);
    auto events = transcriber->transcribe(frames);
    ASSERT_TRUE(test::eventually([&] { return transcriber->status() == Status::connected(); }));

    events->cancelConsumer();
    ASSERT_TRUE(test::eventually([&] { return transcriber->status() == Status::finished(); }));
    EXPECT_FALSE(transcriber->terminalFailure());
    ASSERT_TRUE(test::eventually([&] { return counted->made.front().expired(); })) << "the run let go of its socket";
    ASSERT_TRUE(test::eventually([&] { return !server.connection(0)->isOpen(); }));
    EXPECT_EQ(server.connection(0)->peerCloseCode(), QWebSocketProtocol::CloseCodeGoingAway);
    EXPECT_EQ(server.upgradeRequests().size(), 1) << "a cancelled run does not reconnect";
    ASSERT_TRUE(test::runUntilDone(transcriber->stop(), 5s));
    frames->finish();
}

// Cancelling an old transcript must act on the run it belongs to, not on the one that is current.
TEST(TranscriberRuns, aConsumerOfAReplacedRunThatCancelsLeavesTheNewerRunAlone)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    server.script(confirmCloseStream);
    auto transcriber = StreamingTranscriber::make(test::configAt(STTProvider::deepgram, server.url("/v1/listen")),
                                                  STTProvider::deepgram, test::quickPolicy());
    auto firstFrames = test::silentFrames(5, false);
    auto first = transcriber->transcribe(firstFrames);
    ASSERT_TRUE(test::eventually([&] { return transcriber->status() == Status::connected(); }));
    // No event loop turn lies between this call and the cancel, so the first run may still be
    // winding down when its consumer gives up.
    auto second = transcriber->transcribe(test::silentFrames(10, true));
    first->cancelConsumer(); // its run is cancelled already; the newer one is not its to cancel
    const auto out = test::runUntilDone(test::collectAll(second), 20s);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1);
    EXPECT_EQ(out->first().text, QStringLiteral("closing words"));
    EXPECT_EQ(transcriber->status(), Status::finished());
    EXPECT_FALSE(transcriber->terminalFailure());
    // Ten messages and one final show that the newer run went to its natural end.
    EXPECT_EQ(audioMessages(server.messages(1)), 10);
    firstFrames->finish();
}

} // namespace
} // namespace tessary
