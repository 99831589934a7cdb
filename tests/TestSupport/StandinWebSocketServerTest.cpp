#include "support/RunUntilDone.h"
#include "support/StandinWebSocketServer.h"

#include "Async/QtCompat.h"

#include <algorithm>
#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QCoro/QCoroWebSocket>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tessary::test::runUntilDone;
using tessary::test::StandinWebSocketServer;
using Action = StandinWebSocketServer::Action;

namespace {

// Polls `done` on the event loop; runUntilDone's deadline turns a hang into a failure.
QCoro::Task<> until(std::function<bool()> done)
{
    while (!done())
        co_await QCoro::sleepFor(5ms);
}

QCoro::Task<bool> open(QWebSocket* socket, QNetworkRequest request)
{
    co_return co_await qCoro(socket).open(request, 3s);
}

QCoro::Task<bool> openOffering(QWebSocket* socket, QUrl url, QStringList protocols)
{
    QWebSocketHandshakeOptions options;
    options.setSubprotocols(protocols);
    socket->open(url, options);
    const auto connected = co_await qCoro(socket, &QWebSocket::connected, 3s);
    co_return connected.has_value();
}

QCoro::Task<std::optional<std::chrono::milliseconds>> ping(QWebSocket* socket, std::chrono::milliseconds timeout)
{
    co_return co_await qCoro(socket).ping("are you there", timeout);
}

// Writes a raw upgrade request and reads the reply until the server closes.
QCoro::Task<QByteArray> rawUpgrade(quint16 port, QByteArray target)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool connected = co_await qCoro(socket).waitForConnected(2s);
    if (!connected)
        co_return QByteArray();
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QByteArray got;
    for (;;) {
        const QByteArray bytes = co_await qCoro(socket).readAll(2s);
        if (bytes.isEmpty())
            break;
        got += bytes;
    }
    co_return got;
}

// A client that keeps what it receives.
struct Client {
    QWebSocket socket;
    QStringList texts;
    QList<QByteArray> binaries;
    bool disconnected = false;
    QList<QAbstractSocket::SocketError> errors;

    Client()
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket, [this](const QString& t) { texts << t; });
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &socket,
                         [this](const QByteArray& b) { binaries << b; });
        QObject::connect(&socket, &QWebSocket::disconnected, &socket, [this] { disconnected = true; });
        QObject::connect(&socket, tessary::async::errorSignal<QWebSocket>(), &socket,
                         [this](QAbstractSocket::SocketError e) { errors << e; });
    }
};

class StandinWebSocketServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    bool waitUntil(std::function<bool()> done) { return runUntilDone(until(std::move(done)), 5s); }

    StandinWebSocketServer server;
};

struct RefusalCase {
    int status;
    QList<StandinWebSocketServer::Header> headers;
    QByteArray body;
    QByteArray statusLine;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.status;
}

class StandinWebSocketServerRefusals : public StandinWebSocketServerTest,
                                       public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(StandinWebSocketServerRefusals, RefusedUpgradeFailsTheClientAndIsRecorded)
{
    const RefusalCase& c = GetParam();
    server.refuseNextUpgrades(2, c.status, c.headers, c.body);

    Client client;
    QNetworkRequest request(server.url("/v1/listen?lang=en&rate=16000"));
    request.setRawHeader("Authorization", "Bearer secret-token");
    const auto opened = runUntilDone(open(&client.socket, request));
    ASSERT_TRUE(opened);
    EXPECT_FALSE(*opened);
    // The signal carries the error: Qt 6.8's getter answers UnknownSocketError after a refused upgrade.
    ASSERT_FALSE(client.errors.isEmpty());
    EXPECT_NE(client.errors.last(), QAbstractSocket::UnknownSocketError);
    // Qt 6.8 words a 401 by its missing challenge, without the number.
    const QString text = client.socket.errorString();
    EXPECT_TRUE(text.contains(QString::number(c.status))
        || (c.status == 401 && text.contains(QStringLiteral("WWW-Authenticate challenge"))))
        << text.toStdString();

    // The reply on the wire, exactly as configured.
    const auto raw = runUntilDone(rawUpgrade(server.port(), "/raw"));
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->startsWith(c.statusLine + "\r\n")) << raw->constData();
    for (const auto& h : c.headers)
        EXPECT_TRUE(raw->contains("\r\n" + h.first + ": " + h.second + "\r\n")) << raw->constData();
    EXPECT_TRUE(raw->endsWith("\r\n\r\n" + c.body));

    const auto upgrades = server.upgradeRequests();
    ASSERT_EQ(upgrades.size(), 2);
    EXPECT_EQ(upgrades[0].path, u"/v1/listen");
    EXPECT_EQ(upgrades[0].query.queryItemValue("rate"), u"16000");
    EXPECT_EQ(upgrades[0].header("authorization"), "Bearer secret-token");
    EXPECT_FALSE(upgrades[0].accepted);
    EXPECT_EQ(upgrades[0].connection, -1);
    EXPECT_EQ(upgrades[1].path, u"/raw");
    EXPECT_EQ(server.connectionCount(), 0);

    // Only the next two were refused.
    Client later;
    const auto reopened = runUntilDone(open(&later.socket, QNetworkRequest(server.url("/v1/listen"))));
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(*reopened);
    ASSERT_EQ(server.upgradeRequests().size(), 3);
    EXPECT_TRUE(server.upgradeRequests()[2].accepted);
    EXPECT_EQ(server.upgradeRequests()[2].connection, 0);
    EXPECT_EQ(server.connectionCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    , StandinWebSocketServerRefusals,
    ::testing::Values(RefusalCase{401, {{"WWW-Authenticate", "Bearer"}}, "invalid key", "HTTP/1.1 401 Unauthorized"},
                      RefusalCase{429, {{"Retry-After", "7"}}, {}, "HTTP/1.1 429 Too Many Requests"}),
    [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(StandinWebSocketServerTest, AcceptedConnectionRecordsMessagesAndPlaysItsScript)
{
    server.setSupportedSubprotocols({"v2.chat"});
    server.queueOnConnect(Action::text("welcome"));
    server.queueAfterMessage(2, Action::text("two seen"));
    server.script([](StandinWebSocketServer::Connection& c, const StandinWebSocketServer::Message& m) {
        if (m.binary) {
            QByteArray reversed = m.data;
            std::reverse(reversed.begin(), reversed.end());
            c.sendBinary(reversed);
        } else {
            c.sendText("echo:" + m.text());
        }
    });
    QList<int> connectedSignals, disconnectedSignals;
    QList<QPair<int, int>> messageSignals;
    QObject::connect(&server, &StandinWebSocketServer::connected, &server, [&](int i) { connectedSignals << i; });
    QObject::connect(&server, &StandinWebSocketServer::disconnected, &server, [&](int i) { disconnectedSignals << i; });
    QObject::connect(&server, &StandinWebSocketServer::messageReceived, &server,
                     [&](int c, int i) { messageSignals.append({c, i}); });

    Client client;
    const auto opened = runUntilDone(openOffering(&client.socket, server.url("/rt?v=1"), {"v1.chat", "v2.chat"}));
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ(client.socket.subprotocol(), u"v2.chat");
    ASSERT_EQ(server.upgradeRequests().size(), 1);
    EXPECT_EQ(server.upgradeRequests()[0].subprotocols(), (QStringList{"v1.chat", "v2.chat"}));
    EXPECT_TRUE(server.upgradeRequests()[0].accepted);

    client.socket.sendTextMessage("a");
    client.socket.sendBinaryMessage(QByteArray("\x01\x02\x03"));
    client.socket.sendTextMessage("b");
    ASSERT_TRUE(waitUntil([&] { return client.texts.size() == 4 && client.binaries.size() == 1; }));
    EXPECT_EQ(client.texts, (QStringList{"welcome", "echo:a", "two seen", "echo:b"}));
    EXPECT_EQ(client.binaries.at(0), QByteArray("\x03\x02\x01"));

    const auto messages = server.messages(0);
    ASSERT_EQ(messages.size(), 3);
    EXPECT_EQ(messages[0].text(), u"a");
    EXPECT_FALSE(messages[0].binary);
    EXPECT_TRUE(messages[1].binary);
    EXPECT_EQ(messages[1].data, QByteArray("\x01\x02\x03"));
    EXPECT_EQ(messages[2].text(), u"b");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[i].connection, 0);
        EXPECT_EQ(messages[i].index, i);
    }
    EXPECT_EQ(connectedSignals, QList<int>{0});
    EXPECT_EQ(messageSignals, (QList<QPair<int, int>>{{0, 0}, {0, 1}, {0, 2}}));

    // A close from the client is seen with its code and reason.
    client.socket.close(QWebSocketProtocol::CloseCodeGoingAway, "leaving");
    ASSERT_TRUE(waitUntil([&] { return !disconnectedSignals.isEmpty(); }));
    EXPECT_EQ(disconnectedSignals, QList<int>{0});
    EXPECT_EQ(server.connection(0)->peerCloseCode(), QWebSocketProtocol::CloseCodeGoingAway);
    EXPECT_EQ(server.connection(0)->peerCloseReason(), u"leaving");
    EXPECT_FALSE(server.connection(0)->isOpen());
}

TEST_F(StandinWebSocketServerTest, ConnectionsAreKeptApart)
{
    server.queueOnConnect(Action::text("late hello"), 400ms);
    Client first, second;
    ASSERT_TRUE(runUntilDone(open(&first.socket, QNetworkRequest(server.url("/a")))).value_or(false));
    ASSERT_TRUE(runUntilDone(open(&second.socket, QNetworkRequest(server.url("/b")))).value_or(false));
    EXPECT_TRUE(first.texts.isEmpty()); // the queued reply waits its delay

    second.socket.sendTextMessage("from second");
    first.socket.sendTextMessage("from first");
    ASSERT_TRUE(waitUntil([&] {
        return server.messages(0).size() == 1 && server.messages(1).size() == 1 && first.texts.size() == 1
            && second.texts.size() == 1;
    }));
    EXPECT_EQ(server.messages(0).at(0).text(), u"from first");
    EXPECT_EQ(server.messages(1).at(0).text(), u"from second");
    EXPECT_EQ(server.messages(1).at(0).connection, 1);
    EXPECT_EQ(server.upgradeRequests().at(1).path, u"/b");
    EXPECT_EQ(server.upgradeRequests().at(1).connection, 1);
    EXPECT_EQ(first.texts, QStringList{"late hello"});
    EXPECT_EQ(second.texts, QStringList{"late hello"});

    // A test can also act on a connection directly.
    server.connection(1)->sendText("direct");
    ASSERT_TRUE(waitUntil([&] { return second.texts.size() == 2; }));
    EXPECT_EQ(second.texts.at(1), u"direct");
    EXPECT_EQ(first.texts.size(), 1);
    EXPECT_EQ(server.connection(2), nullptr);
    EXPECT_TRUE(server.messages(5).isEmpty());
}

struct EndCase {
    const char* name;
    Action action;
    bool closeFrame;
    QWebSocketProtocol::CloseCode code;
    QString reason;
};

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class StandinWebSocketServerEnds : public StandinWebSocketServerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StandinWebSocketServerEnds, ClientSeesHowTheServerEnded)
{
    const EndCase& c = GetParam();
    server.queueAfterMessage(1, Action::text("last words"));
    server.queueAfterMessage(1, c.action);
    QList<int> disconnectedSignals;
    QObject::connect(&server, &StandinWebSocketServer::disconnected, &server, [&](int i) { disconnectedSignals << i; });

    Client client;
    ASSERT_TRUE(runUntilDone(open(&client.socket, QNetworkRequest(server.url("/")))).value_or(false));
    client.socket.sendTextMessage("hi");
    ASSERT_TRUE(waitUntil([&] { return client.disconnected && !disconnectedSignals.isEmpty(); }));
    EXPECT_EQ(client.texts, QStringList{"last words"});
    if (c.closeFrame) {
        EXPECT_TRUE(client.errors.isEmpty());
        EXPECT_EQ(client.socket.closeCode(), c.code);
        EXPECT_EQ(client.socket.closeReason(), c.reason);
    } else {
        // No close frame: the client only learns that the peer went away.
        EXPECT_EQ(client.errors, QList<QAbstractSocket::SocketError>{QAbstractSocket::RemoteHostClosedError});
        EXPECT_TRUE(client.socket.closeReason().isEmpty());
    }
    EXPECT_FALSE(server.connection(0)->isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    , StandinWebSocketServerEnds,
    ::testing::Values(EndCase{"Normal", Action::close(QWebSocketProtocol::CloseCodeNormal, "bye"), true,
                              QWebSocketProtocol::CloseCodeNormal, "bye"},
                      EndCase{"PolicyViolation", Action::close(QWebSocketProtocol::CloseCodePolicyViolated, "quota"),
                              true, QWebSocketProtocol::CloseCodePolicyViolated, "quota"},
                      EndCase{"Abort", Action::abort(), false, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandinWebSocketServerTest, StoppedConnectionNeitherRecordsNorAnswers)
{
    server.queueAfterMessage(1, Action::stopReading());
    Client client;
    ASSERT_TRUE(runUntilDone(open(&client.socket, QNetworkRequest(server.url("/")))).value_or(false));
    const auto alive = runUntilDone(ping(&client.socket, 2s));
    ASSERT_TRUE(alive);
    EXPECT_TRUE(alive->has_value()) << "an open connection answers pings";

    client.socket.sendTextMessage("first");
    ASSERT_TRUE(waitUntil([&] { return server.messages(0).size() == 1; }));
    client.socket.sendTextMessage("second");
    const auto stalled = runUntilDone(ping(&client.socket, 300ms));
    ASSERT_TRUE(stalled);
    EXPECT_FALSE(stalled->has_value()) << "a stalled connection must not answer";
    EXPECT_EQ(server.messages(0).size(), 1);
    EXPECT_TRUE(client.socket.isValid()); // still connected, just silent
}

TEST_F(StandinWebSocketServerTest, StalledUpgradeIsRecordedButNeverAnswered)
{
    server.stallNextUpgrades(1);
    QList<int> upgradeSignals;
    QObject::connect(&server, &StandinWebSocketServer::upgradeReceived, &server, [&](int i) { upgradeSignals << i; });

    Client client;
    QNetworkRequest request(server.url("/slow"));
    request.setRawHeader("Authorization", "Token abc");
    const auto opened = runUntilDone(qCoro(client.socket).open(request, 300ms));
    ASSERT_TRUE(opened);
    EXPECT_FALSE(*opened);
    EXPECT_TRUE(client.texts.isEmpty());
    EXPECT_EQ(upgradeSignals, QList<int>{0});
    ASSERT_EQ(server.upgradeRequests().size(), 1);
    EXPECT_EQ(server.upgradeRequests()[0].header("Authorization"), "Token abc");
    EXPECT_FALSE(server.upgradeRequests()[0].accepted);
    EXPECT_EQ(server.connectionCount(), 0);
}

} // namespace
