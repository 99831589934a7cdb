#include "Transcription/WebSocketConnection.h"

#include "Transcription/ProviderWire.h"

#include "Async/Cancelled.h"
#include "Core/AppVersion.h"
#include "Core/NotificationCenter.h"
#include "support/RunUntilDone.h"
#include "support/StandinWebSocketServer.h"

#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

using namespace std::chrono_literals;
using tessary::test::StandinWebSocketServer;

namespace tessary {
namespace {

using Connection = std::shared_ptr<WebSocketConnection>;

// What an operation ended with: "ok", an STTFailure's case, or "cancelled".
using Outcome = std::optional<STTFailure>;

// Gives nullopt when the open succeeds and the failure when it throws an STTFailure. Other
// exceptions are not caught: async::Cancelled leaves through the task, which the cancellation test
// relies on. The connection is taken by value, so the suspended coroutine keeps its own share of
// it.
QCoro::Task<Outcome> openOutcome(Connection c, std::stop_token stop = {})
{
    try {
        co_await c->open(stop);
    } catch (const STTFailure& failure) {
        co_return failure;
    }
    co_return std::nullopt;
}

QCoro::Task<Outcome> sendOutcome(Connection c, WebSocketMessage message)
{
    try {
        co_await c->send(std::move(message), {});
    } catch (const STTFailure& failure) {
        co_return failure;
    }
    co_return std::nullopt;
}

// Holds either the message or the failure. The tests read it with std::get, which throws when the
// other alternative is present, so an unexpected ending fails the test and cannot be mistaken for
// the expected one.
QCoro::Task<std::variant<WebSocketMessage, STTFailure>> receiveOutcome(Connection c)
{
    try {
        co_return co_await c->receive({});
    } catch (const STTFailure& failure) {
        co_return failure;
    }
}

// The limit travels as the request's transfer timeout in whole milliseconds, so 300ms becomes 300.
// The connection takes its open limit from there, as the stalled upgrade test shows.
QNetworkRequest requestFor(const QUrl& url, std::chrono::milliseconds limit = 60s)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(limit.count()));
    return request;
}

// A failed open is recorded with EXPECT, since ASSERT needs a function that returns void. The
// caller therefore still gets a connection and goes on with it, and its later checks may fail as
// well.
Connection openedConnection(StandinWebSocketServer& server, bool backend = false)
{
    auto c = std::make_shared<WebSocketConnection>(requestFor(server.url("/listen")), backend);
    // The outer optional says that the task finished, the inner one that it carries a failure;
    // success is a filled outer and an empty inner one.
    auto outcome = test::runUntilDone(openOutcome(c));
    EXPECT_TRUE(outcome.has_value() && !outcome->has_value()) << "open failed";
    return c;
}

// Spins the event loop between checks, so sockets and timers on this thread go on working; a plain
// sleep would hold them up. The condition is tested before the deadline, so one that is already
// true returns at once, and false means the limit passed.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        test::spinFor(5ms);
    }
    return true;
}

// One refused upgrade: the status the server answers with, whether the connection is a backend
// one, and the failure the open must throw. The backend flag matters because the same status can
// end differently: 426 is a network failure on a direct connection but updateRequired on a backend
// one.
struct RefusalCase {
    const char* name;
    int status;
    bool backend;
    STTFailure expected;
    bool notifiesUpdate = false;
};

class RefusedUpgrade : public ::testing::TestWithParam<RefusalCase> { };

TEST_P(RefusedUpgrade, mapsTheStatus)
{
    const RefusalCase& c = GetParam();
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    QList<StandinWebSocketServer::Header> headers;
    // The redirect points back at this same server, so following it would show up as a second
    // upgrade request in the count at the end.
    if (c.status >= 300 && c.status < 400)
        headers.append(StandinWebSocketServer::Header("Location", server.url("/elsewhere").toString().toUtf8()));
    if (c.status == 429)
        headers.append(StandinWebSocketServer::Header("Retry-After", "7"));
    server.refuseNextUpgrades(1, c.status, headers, "{\"error\":\"no\"}");

    int updateNotices = 0;
    // The guard is the context of the connection below. The notification centre outlives this test
    // while the handler refers to local variables, so the handler has to go when the test ends;
    // destroying the guard disconnects it.
    QObject guard;
    QObject::connect(&NotificationCenter::instance(), &NotificationCenter::appUpdateRequired, &guard,
                     [&](const QVariantMap& info) {
                         ++updateNotices;
                         EXPECT_TRUE(info.isEmpty());
                     });

    auto connection = std::make_shared<WebSocketConnection>(requestFor(server.url("/listen")), c.backend);
    auto outcome = test::runUntilDone(openOutcome(connection));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << "the open succeeded";
    EXPECT_EQ(**outcome, c.expected) << "got " << describeSTTError(**outcome).toStdString();
    // Read without any further spinning, so the notice has to be posted by the time the open has
    // failed.
    EXPECT_EQ(updateNotices, c.notifiesUpdate ? 1 : 0);
    // A redirect is not followed.
    EXPECT_EQ(server.upgradeRequests().size(), 1);
    connection->close(QWebSocketProtocol::CloseCodeGoingAway);
}

// Direct and backend connections agree on 400, 401, 403, 415, 500 and redirects; they part at 426
// and 429, where the backend has failures of its own. The last argument names each case after its
// first field, which must be unique and made of letters and digits for GoogleTest.
INSTANTIATE_TEST_SUITE_P(
    Statuses, RefusedUpgrade,
    ::testing::Values(
        RefusalCase {"direct400", 400, false, STTFailure::invalid()},
        RefusalCase {"direct401", 401, false, STTFailure::authorization()},
        RefusalCase {"direct403", 403, false, STTFailure::authorization()},
        RefusalCase {"direct404", 404, false, STTFailure::invalid()},
        RefusalCase {"direct405", 405, false, STTFailure::invalid()},
        RefusalCase {"direct415", 415, false, STTFailure::invalid()},
        RefusalCase {"direct422", 422, false, STTFailure::invalid()},
        RefusalCase {"direct426", 426, false, STTFailure::network()},
        RefusalCase {"direct429", 429, false, STTFailure::network()},
        RefusalCase {"direct500", 500, false, STTFailure::network()},
        RefusalCase {"directRedirect", 301, false, STTFailure::network()},
        RefusalCase {"backend400", 400, true, STTFailure::invalid()},
        RefusalCase {"backend401", 401, true, STTFailure::authorization()},
        RefusalCase {"backend403", 403, true, STTFailure::authorization()},
        RefusalCase {"backend415", 415, true, STTFailure::invalid()},
        RefusalCase {"backend426", 426, true, STTFailure::backend(BackendFailure::updateRequired(std::nullopt)), true},
        // The Retry-After header is out of QWebSocket's reach.
        RefusalCase {"backend429", 429, true, STTFailure::backend(BackendFailure::rateLimited(std::nullopt))},
        RefusalCase {"backend500", 500, true, STTFailure::network()},
        RefusalCase {"backendRedirect", 307, true, STTFailure::network()}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(WebSocketConnection, refusedPortIsANetworkFailure)
{
    quint16 port = 0;
    {
        // Listening without a port number makes the system pick a free one. The probe closes at
        // the end of this block, so nothing should be listening there when the connection tries
        // it.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    QUrl url(QStringLiteral("ws://127.0.0.1/listen"));
    url.setPort(port);
    auto connection = std::make_shared<WebSocketConnection>(requestFor(url), false);
    auto outcome = test::runUntilDone(openOutcome(connection));
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, STTFailure::network());
}

TEST(WebSocketConnection, stalledUpgradeTimesOutAtTheRequestLimit)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    server.stallNextUpgrades(1);
    // The server holds the upgrade back, so only the 300 ms limit can end this open. The 5 s given
    // to runUntilDone is far longer, which keeps the connection's own timeout apart from the test
    // giving up.
    auto connection = std::make_shared<WebSocketConnection>(requestFor(server.url("/listen"), 300ms), false);
    auto outcome = test::runUntilDone(openOutcome(connection), 5s);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, STTFailure::timeout());
    // A single request shows that the timeout does not lead to another attempt.
    EXPECT_EQ(server.upgradeRequests().size(), 1);
}

TEST(WebSocketConnection, backendUpgradeCarriesVersionAndTokenDirectOneOnlyTheProviderKey)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    STTConfig backend;
    backend.provider = STTProvider::deepgram;
    backend.useBackend = true;
    // The URL already carries a query item. The checks below want it kept next to the items that
    // the request adds, such as encoding.
    backend.url = server.url(QStringLiteral("/stt/v1/listen?session_id=S-1"));
    backend.apiKey = Secret(QStringLiteral("access-token"));
    STTConfig direct;
    direct.provider = STTProvider::soniox;
    direct.url = server.url(QStringLiteral("/transcribe-websocket"));
    direct.apiKey = Secret(QStringLiteral("soniox-key"));

    // Each connection is opened to the end before the next one starts, so upgrades[0] belongs to
    // the backend and upgrades[1] to the direct provider.
    for (const STTConfig& config : {backend, direct}) {
        auto connection = std::make_shared<WebSocketConnection>(ProviderWire(config).request(), config.useBackend);
        auto outcome = test::runUntilDone(openOutcome(connection));
        ASSERT_TRUE(outcome && !*outcome);
        connection->close(QWebSocketProtocol::CloseCodeNormal);
    }
    const auto upgrades = server.upgradeRequests();
    ASSERT_EQ(upgrades.size(), 2);
    EXPECT_EQ(upgrades[0].path, QStringLiteral("/stt/v1/listen"));
    EXPECT_EQ(upgrades[0].query.queryItemValue(QStringLiteral("session_id")), QStringLiteral("S-1"));
    EXPECT_EQ(upgrades[0].query.queryItemValue(QStringLiteral("encoding")), QStringLiteral("linear16"));
    EXPECT_EQ(upgrades[0].header(AppVersion::headerName), AppVersion::current().toUtf8());
    EXPECT_EQ(upgrades[0].header("Authorization"), "Token access-token");
    // The version header is meant for the backend alone; a direct provider must not get it.
    EXPECT_TRUE(upgrades[1].header(AppVersion::headerName).isEmpty());
    EXPECT_EQ(upgrades[1].header("Authorization"), "Bearer soniox-key");
}

TEST(WebSocketConnection, exchangesTextAndDataMessagesInOrder)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    // Both replies hang on the arrival of the client's second message, so their order in the queue
    // is the order the client must see. The client receives only after its three sends, so replies
    // that come early have to be kept until they are asked for, with text and data still told
    // apart.
    server.queueAfterMessage(2, StandinWebSocketServer::Action::text(QStringLiteral("{\"a\":1}")));
    server.queueAfterMessage(2, StandinWebSocketServer::Action::binary(QByteArray("\x01\x02", 2)));
    Connection c = openedConnection(server);

    EXPECT_FALSE(test::runUntilDone(sendOutcome(c, WebSocketMessage::makeText(QStringLiteral("hello"))))->has_value());
    // The empty text that ends a Soniox stream is a real frame, not a failure.
    EXPECT_FALSE(test::runUntilDone(sendOutcome(c, WebSocketMessage::makeText(QString())))->has_value());
    EXPECT_FALSE(test::runUntilDone(sendOutcome(c, WebSocketMessage::makeData(QByteArray(640, 'x'))))->has_value());

    auto first = test::runUntilDone(receiveOutcome(c));
    auto second = test::runUntilDone(receiveOutcome(c));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::get<WebSocketMessage>(*first), WebSocketMessage::makeText(QStringLiteral("{\"a\":1}")));
    EXPECT_EQ(std::get<WebSocketMessage>(*second), WebSocketMessage::makeData(QByteArray("\x01\x02", 2)));

    // A send that has finished says nothing about delivery, so the test waits until the server
    // holds all three messages before it looks at them.
    ASSERT_TRUE(waitFor([&] { return server.messages(0).size() == 3; }));
    const auto received = server.messages(0);
    EXPECT_FALSE(received[0].binary);
    EXPECT_EQ(received[0].text(), QStringLiteral("hello"));
    EXPECT_FALSE(received[1].binary);
    EXPECT_TRUE(received[1].data.isEmpty());
    EXPECT_TRUE(received[2].binary);
    EXPECT_EQ(received[2].data, QByteArray(640, 'x'));
    c->close(QWebSocketProtocol::CloseCodeNormal);
}

class CloseCode : public ::testing::TestWithParam<QWebSocketProtocol::CloseCode> { };

// The parameter is the first close code and must be the one the server sees, although a second
// close with another code follows directly.
TEST_P(CloseCode, reachesTheServerAsSent)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    bool disconnected = false;
    QObject::connect(&server, &StandinWebSocketServer::disconnected, [&](int) { disconnected = true; });
    Connection c = openedConnection(server);
    c->close(GetParam());
    c->close(QWebSocketProtocol::CloseCodeProtocolError); // idempotent: the first code stands
    // The peer's close code is read only after the disconnect was reported, when the closing
    // handshake has had its chance to deliver it.
    ASSERT_TRUE(waitFor([&] { return disconnected; }));
    EXPECT_EQ(server.connection(0)->peerCloseCode(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(NormalAndGoingAway, CloseCode,
                         ::testing::Values(QWebSocketProtocol::CloseCodeNormal, QWebSocketProtocol::CloseCodeGoingAway));

TEST(WebSocketConnection, closeFailsAPendingReceiveAtOnceAndEveryLaterOperation)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    Connection c = openedConnection(server);
    // A QCoro task starts running when it is created, so the receive is under way before close is
    // called.
    auto pending = receiveOutcome(c); // suspends: the server sends nothing
    test::spinFor(20ms);
    c->close(QWebSocketProtocol::CloseCodeGoingAway);
    // The 1 s limit is what "at once" means here: the receive must be woken by the close and not
    // by some later timeout.
    auto failed = test::runUntilDone(std::move(pending), 1s);
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<STTFailure>(*failed), STTFailure::network());

    auto sent = test::runUntilDone(sendOutcome(c, WebSocketMessage::makeText(QStringLiteral("late"))));
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(**sent, STTFailure::network());
    auto received = test::runUntilDone(receiveOutcome(c));
    ASSERT_TRUE(received);
    EXPECT_EQ(std::get<STTFailure>(*received), STTFailure::network());
    // Gives a frame that slipped out time to arrive. Without this wait the emptiness check could
    // pass just because it came too early.
    test::spinFor(50ms);
    EXPECT_TRUE(server.messages(0).isEmpty()) << "a send after close reached the server";
}

TEST(WebSocketConnection, closeDuringTheHandshakeEndsTheOpen)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    server.stallNextUpgrades(1);
    auto c = std::make_shared<WebSocketConnection>(requestFor(server.url("/listen")), false);
    auto opening = openOutcome(c);
    // Once the server has recorded the request and stalls, the client is certainly in the middle
    // of the handshake. Closing earlier would test a connection that had not yet got that far.
    ASSERT_TRUE(waitFor([&] { return server.upgradeRequests().size() == 1; }));
    c->close(QWebSocketProtocol::CloseCodeGoingAway);
    auto outcome = test::runUntilDone(std::move(opening), 1s);
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, STTFailure::network());
}

class PeerEnds : public ::testing::TestWithParam<StandinWebSocketServer::Action> { };

TEST_P(PeerEnds, aPendingReceiveWithANetworkFailureAfterTheBufferedMessages)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    // The text comes first and the peer's end after it, each with a 50 ms delay. The 150 ms spin
    // below covers both even if the delays add up to 100 ms, so nobody is receiving when the peer
    // ends, and the text must outlive the connection that brought it.
    server.queueOnConnect(StandinWebSocketServer::Action::text(QStringLiteral("last words")), 50ms);
    server.queueOnConnect(GetParam(), 50ms);
    Connection c = openedConnection(server);
    test::spinFor(150ms);
    auto first = test::runUntilDone(receiveOutcome(c));
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<WebSocketMessage>(*first), WebSocketMessage::makeText(QStringLiteral("last words")));
    auto second = test::runUntilDone(receiveOutcome(c));
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<STTFailure>(*second), STTFailure::network());
    // The peer's end is final for both directions: after the buffered text is gone, sending fails
    // just as receiving does.
    auto sent = test::runUntilDone(sendOutcome(c, WebSocketMessage::makeText(QStringLiteral("x"))));
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(**sent, STTFailure::network());
    c->close(QWebSocketProtocol::CloseCodeNormal);
}

INSTANTIATE_TEST_SUITE_P(CloseOrAbort, PeerEnds,
                         ::testing::Values(StandinWebSocketServer::Action::close(),
                                           StandinWebSocketServer::Action::abort()));

// One way for a peer to go over the limits. The function acts on the server's side of an open
// connection, and unread gives messages time to pile up before the first receive.
struct OversizeCase {
    const char* name;
    std::function<void(StandinWebSocketServer::Connection&)> send;
    std::chrono::milliseconds unread { 0 }; // how long nobody takes a message
};

class Oversize : public ::testing::TestWithParam<OversizeCase> { };

// More than a provider ever sends, in one message, in its frames, or as messages nobody takes: the
// connection fails as an invalid response, and what was waiting is dropped.
TEST_P(Oversize, endsTheConnectionAsAnInvalidResponse)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    Connection c = openedConnection(server);
    // The client can finish its open before the server has counted the connection, and
    // connection(0) must exist before it is used.
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));
    GetParam().send(*server.connection(0));
    test::spinFor(GetParam().unread);
    auto got = test::runUntilDone(receiveOutcome(c), 30s);
    ASSERT_TRUE(got);
    // The very first receive has to fail, even in the case where complete messages were waiting;
    // none of them is handed out.
    EXPECT_EQ(std::get<STTFailure>(*got), STTFailure::invalid());
    auto sent = test::runUntilDone(sendOutcome(c, WebSocketMessage::makeText(QStringLiteral("x"))));
    // Only the fact that sending fails is checked here, not which failure it is.
    ASSERT_TRUE(sent && *sent);
    c->close(QWebSocketProtocol::CloseCodeNormal);
}

// The two streams carry the same 100 MiB, once as a single frame and once in 64 KiB frames, which
// makes 1600 of them, so both the frame and the whole message are put to the test. The third case
// sends 64 texts of 256 KiB, 16 MiB in all, and leaves them for 3 s. In the last one the peer's
// close code alone must give the invalid response, where the close in PeerEnds gives a network
// failure.
INSTANTIATE_TEST_SUITE_P(Peers, Oversize,
    ::testing::Values(OversizeCase { "hundredMegabytesInOneFrame",
                          [](StandinWebSocketServer::Connection& c) {
                              c.streamText(100 * 1024 * 1024, 100 * 1024 * 1024);
                          } },
        OversizeCase { "hundredMegabytesInSmallFrames",
            [](StandinWebSocketServer::Connection& c) { c.streamText(100 * 1024 * 1024, 64 * 1024); } },
        OversizeCase { "messagesNobodyTakes",
            [](StandinWebSocketServer::Connection& c) {
                for (int i = 0; i < 64; ++i)
                    c.sendText(QString(256 * 1024, u'a'));
            },
            3s },
        OversizeCase { "peerClosesForTooMuchData",
            [](StandinWebSocketServer::Connection& c) {
                c.close(QWebSocketProtocol::CloseCodeTooMuchData);
            } }),
    [](const auto& info) { return std::string(info.param.name); });

// Receives until the connection fails; counts what arrived before.
QCoro::Task<std::pair<int, STTFailure>> receiveUntilFailure(Connection c)
{
    int received = 0;
    while (true) {
        try {
            co_await c->receive({});
            ++received;
        } catch (const STTFailure& failure) {
            co_return std::pair(received, failure);
        }
    }
}

class UnsentBytes : public ::testing::TestWithParam<bool> { };

// Audio goes out in a steady stream while the peer sends a message now and then, as a provider does within
// its idle limit. A peer that takes the bytes gets them all; one that stops taking them ends the connection
// as a network failure once the bytes it left unsent pass the bound, instead of holding them all.
TEST_P(UnsentBytes, areBoundedWhenThePeerStopsTakingThem)
{
    const bool stopsReceiving = GetParam();
    constexpr qint64 mebibyte = 1024 * 1024;
    // Sent in 32 KiB messages, this makes 512 of them; the stalled peer's cap allows up to 2048.
    constexpr qint64 readingPeerTotal = 16 * mebibyte;
    constexpr qint64 stalledPeerCap = 64 * mebibyte; // kernel buffers take a few MiB besides the bound
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    // The text is queued ahead of the stop, so at least one message is on its way to the receiver
    // in both variants.
    server.queueOnConnect(StandinWebSocketServer::Action::text(QStringLiteral("{}")));
    if (stopsReceiving)
        server.queueOnConnect(StandinWebSocketServer::Action::stopReceiving());
    Connection c = openedConnection(server);
    ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));
    QTimer peerMessages;
    // The stalled peer only stops reading; it still sends, so the client keeps hearing from a peer
    // that takes nothing. The wait above makes sure that connection(0) exists when the timer
    // fires.
    QObject::connect(&peerMessages, &QTimer::timeout, [&] { server.connection(0)->sendText(QStringLiteral("{}")); });
    peerMessages.start(20ms);
    auto receiving = receiveUntilFailure(c);
    // Ends the receiver whichever way the test ends.
    const std::unique_ptr<WebSocketConnection, void (*)(WebSocketConnection*)> closing(c.get(), [](WebSocketConnection* c) {
        // The deleter only closes; the shared pointer still owns the object. It runs on each
        // return, before the receiver task, the timer and the server are destroyed, because it was
        // declared after them. The spin lets the receiver resume with its failure and finish while
        // they are still there.
        c->close(QWebSocketProtocol::CloseCodeGoingAway);
        test::spinFor(20ms);
    });

    const QByteArray audio(32 * 1024, 'a');
    const qint64 limit = stopsReceiving ? stalledPeerCap : readingPeerTotal;
    qint64 sent = 0;
    Outcome failed;
    // Ends at the first failed send or at the limit. Only accepted messages count towards sent, so
    // the total says how much the connection took before it gave up.
    while (!failed && sent < limit) {
        const auto outcome = test::runUntilDone(sendOutcome(c, WebSocketMessage::makeData(audio)));
        ASSERT_TRUE(outcome);
        failed = *outcome;
        if (!failed)
            sent += audio.size();
        test::spinFor(1ms); // the event loop hands Qt's buffer to the kernel
    }

    if (!stopsReceiving) {
        // GoogleTest evaluates the streamed text only when the check fails, so the failure is not
        // dereferenced while it is empty.
        EXPECT_FALSE(failed) << "failed after " << sent << " bytes to a peer that takes them: "
                             << describeSTTError(*failed).toStdString();
        EXPECT_TRUE(waitFor([&] { return server.messages(0).size() == readingPeerTotal / audio.size(); }, 10s));
        return;
    }
    ASSERT_TRUE(failed) << "sent " << sent / mebibyte
                        << " MiB to a peer that takes nothing and the connection still takes more";
    EXPECT_EQ(*failed, STTFailure::network());
    // Guards against giving up too early: the connection must have accepted at least its bound
    // before it may fail.
    EXPECT_GE(sent, WebSocketConnection::defaultMaxUnsentBytes);
    // The failed send has to end the pending receive too, without a close from this side.
    const auto ended = test::runUntilDone(std::move(receiving), 5s);
    ASSERT_TRUE(ended);
    EXPECT_GE(ended->first, 1) << "the peer's messages did not arrive";
    EXPECT_EQ(ended->second, STTFailure::network());
    const auto later = test::runUntilDone(sendOutcome(c, WebSocketMessage::makeData(audio)));
    ASSERT_TRUE(later && *later);
    EXPECT_EQ(**later, STTFailure::network());
}

INSTANTIATE_TEST_SUITE_P(Peers, UnsentBytes, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "stopsReceiving" : "reads"); });

TEST(WebSocketConnection, operationsBeforeOpenFailAndCancelledCallersGetCancelled)
{
    StandinWebSocketServer server;
    ASSERT_TRUE(server.listen());
    auto c = std::make_shared<WebSocketConnection>(requestFor(server.url("/listen")), false);
    auto sent = test::runUntilDone(sendOutcome(c, WebSocketMessage::makeText(QStringLiteral("early"))));
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(**sent, STTFailure::network());

    std::stop_source stop;
    // The stop is requested before the open begins. It must come out as Cancelled, not as an
    // STTFailure, which openOutcome would have turned into a value, and no upgrade request may
    // have reached the server.
    stop.request_stop();
    EXPECT_THROW(test::runUntilDone(openOutcome(c, stop.get_token())), async::Cancelled);
    EXPECT_TRUE(server.upgradeRequests().isEmpty());
}

TEST(WebSocketConnection, readsTheStatusFromQtsErrorText)
{
    // Ties the parser to Qt's own wording: a status is read from the number in the text where
    // there is one, and otherwise from known phrases. If Qt words these messages differently,
    // refused upgrades can no longer be told apart and this test shows it.
    EXPECT_EQ(WebSocketConnection::upgradeStatus(
                  QStringLiteral("QWebSocketPrivate::processHandshake: Unhandled http status code: 403 (Forbidden).")),
              403);
    EXPECT_EQ(WebSocketConnection::upgradeStatus(QStringLiteral(
                  "QWebSocketPrivate::processHandshake: Unknown error condition encountered. Aborting connection.")),
              400);
    // Qt 6.8's texts for a 401 it could not authenticate.
    for (const char* text :
        { "QWebSocketPrivate::processHandshake: Unsupported WWW-Authenticate challenge encountered.",
            "QWebSocketPrivate::processHandshake: Unsupported WWW-Authenticate challenges encountered.",
            "QWebSocket::processHandshake: Host requires authentication" })
        EXPECT_EQ(WebSocketConnection::upgradeStatus(QString::fromLatin1(text)), 401) << text;
    // A text that is not about the handshake gives no status. The failure then has to come from
    // the socket error, as the next check shows with a timeout.
    EXPECT_EQ(WebSocketConnection::upgradeStatus(QStringLiteral("Connection refused")), std::nullopt);
    EXPECT_EQ(WebSocketConnection::failure(std::nullopt, QAbstractSocket::SocketTimeoutError, false),
              STTFailure::timeout());
}

} // namespace
} // namespace tessary
