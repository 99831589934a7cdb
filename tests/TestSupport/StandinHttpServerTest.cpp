#include "support/RunUntilDone.h"
#include "support/StandinHttpServer.h"

#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroNetworkReply>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tessary::test::runUntilDone;
using tessary::test::StandinHttpServer;
using Response = StandinHttpServer::Response;

namespace {

struct Fetched {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QList<QByteArray> reads; // one entry per readyRead, as the client saw the body arrive
    QList<QPair<QByteArray, QByteArray>> headers;
    QUrl finalUrl;

    QByteArray body() const { return reads.join(); }
};

QCoro::Task<Fetched> fetch(QNetworkAccessManager* nam, QNetworkRequest request, QByteArray verb = "GET",
                           QByteArray body = {})
{
    QNetworkReply* reply = nam->sendCustomRequest(request, verb, body);
    Fetched f;
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, &f] {
        if (QByteArray bytes = reply->readAll(); !bytes.isEmpty())
            f.reads.append(std::move(bytes));
    });
    co_await reply;
    if (reply->isOpen()) {
        if (QByteArray rest = reply->readAll(); !rest.isEmpty())
            f.reads.append(std::move(rest));
    }
    f.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    f.error = reply->error();
    // Names in lower case: they are case-insensitive, and Qt gives them so from 6.7 on.
    for (const auto& [name, value] : reply->rawHeaderPairs())
        f.headers.emplaceBack(name.toLower(), value);
    f.finalUrl = reply->url();
    reply->disconnect();
    reply->deleteLater();
    co_return f;
}

// Writes `request` on a fresh connection and reads until `enough` says so or the server closes.
QCoro::Task<QByteArray> exchange(quint16 port, QByteArray request, std::function<bool(const QByteArray&)> enough)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool connected = co_await qCoro(socket).waitForConnected(2s);
    if (!connected)
        co_return QByteArray();
    socket.write(request);
    QByteArray got;
    while (!enough(got)) {
        const QByteArray bytes = co_await qCoro(socket).readAll(2s);
        if (bytes.isEmpty())
            break; // closed, or silent for too long
        got += bytes;
    }
    got += socket.readAll();
    co_return got;
}

class StandinHttpServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    QNetworkRequest request(const QString& pathAndQuery) const
    {
        QNetworkRequest r(server.url(pathAndQuery));
        r.setTransferTimeout(5000);
        return r;
    }

    StandinHttpServer server;
    QNetworkAccessManager nam;
};

TEST_F(StandinHttpServerTest, FixedRouteGivesItsStatusHeadersAndBody)
{
    Response r = Response::json(201, R"({"ok":true})");
    r.headers.emplaceBack("X-Request-Id", "abc-1");
    server.on("POST", "/v1/items", r);

    auto f = runUntilDone(fetch(&nam, request("/v1/items?x=1"), "POST", "{}"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->error, QNetworkReply::NoError);
    EXPECT_EQ(f->status, 201);
    EXPECT_EQ(f->body(), R"({"ok":true})");
    EXPECT_TRUE(f->headers.contains(QPair<QByteArray, QByteArray>("x-request-id", "abc-1")));
    EXPECT_TRUE(f->headers.contains(QPair<QByteArray, QByteArray>("content-type", "application/json")));

    // Same path, other method: not this route.
    auto other = runUntilDone(fetch(&nam, request("/v1/items")));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
}

TEST_F(StandinHttpServerTest, HandlerComesFirstAndFallsThroughToRoutes)
{
    server.on("GET", "/a", Response::text(200, "route a"));
    server.on("GET", "/b", Response::text(200, "route b"));
    server.setHandler([](const StandinHttpServer::Request& req) -> std::optional<Response> {
        if (req.path == u"/a")
            return Response::text(202, "handler saw " + req.query.queryItemValue("n").toUtf8());
        return std::nullopt;
    });

    auto a = runUntilDone(fetch(&nam, request("/a?n=7")));
    auto b = runUntilDone(fetch(&nam, request("/b")));
    auto c = runUntilDone(fetch(&nam, request("/c")));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->status, 202);
    EXPECT_EQ(a->body(), "handler saw 7");
    EXPECT_EQ(b->body(), "route b");
    EXPECT_EQ(c->status, 404);
}

TEST_F(StandinHttpServerTest, LogsMethodPathQueryHeadersAndBody)
{
    server.on("PUT", "/v1/audio files/x", Response::text(200, "ok"));
    QList<int> signalled;
    QObject::connect(&server, &StandinHttpServer::requestReceived, &server, [&](int i) { signalled.append(i); });

    QNetworkRequest r = request("/v1/audio%20files/x?lang=de&q=a%20b");
    r.setRawHeader("Authorization", "Bearer secret-token");
    r.setRawHeader("X-Custom", "one");
    r.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    static const char bytes[] = "\x00\x01binary\r\n\r\nbody";
    const QByteArray payload(bytes, sizeof bytes - 1);
    auto f = runUntilDone(fetch(&nam, r, "PUT", payload));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 200);

    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(signalled, QList<int>{0});
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.path, u"/v1/audio files/x");
    EXPECT_EQ(req.query.queryItemValue("lang"), u"de");
    EXPECT_EQ(req.query.queryItemValue("q", QUrl::FullyDecoded), u"a b");
    EXPECT_EQ(req.header("authorization"), "Bearer secret-token");
    EXPECT_EQ(req.header("X-CUSTOM"), "one");
    EXPECT_EQ(req.header("Content-Length"), QByteArray::number(payload.size()));
    EXPECT_EQ(req.header("X-Missing"), QByteArray());
    EXPECT_EQ(req.body, payload);
}

TEST_F(StandinHttpServerTest, ChunkedRequestBodyIsReassembled)
{
    server.on("POST", "/upload", Response::text(200, "got it"));
    const QByteArray raw = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                           "5\r\nhello\r\n"
                           "7;ext=1\r\n, world\r\n"
                           "0\r\nX-Trailer: t\r\n\r\n";
    auto reply = runUntilDone(exchange(server.port(), raw, [](const QByteArray&) { return false; }));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->startsWith("HTTP/1.1 200 OK\r\n")) << reply->constData();
    EXPECT_TRUE(reply->endsWith("\r\n\r\ngot it"));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().at(0).body, "hello, world");
}

TEST_F(StandinHttpServerTest, ServerSentEventsArriveAsSeparatePieces)
{
    const QList<QByteArray> events{Response::event("first"), Response::event(R"({"n":2})", "delta"),
                                   Response::event("[DONE]")};
    server.on("GET", "/stream", Response::sse(events, 150ms));

    auto f = runUntilDone(fetch(&nam, request("/stream")));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->error, QNetworkReply::NoError);
    EXPECT_TRUE(f->headers.contains(QPair<QByteArray, QByteArray>("content-type", "text/event-stream")));
    EXPECT_EQ(f->body(), "data: first\n\nevent: delta\ndata: {\"n\":2}\n\ndata: [DONE]\n\n");
    // The gaps keep the events apart on the client's side too.
    EXPECT_EQ(f->reads, events);
}

TEST_F(StandinHttpServerTest, StreamedReplyHasChunkedFramingOnTheWire)
{
    Response r;
    r.body = "head";
    r.pieces = {{0ms, "a"}, {10ms, ""}, {10ms, "bc"}};
    server.on("GET", "/s", r);
    auto raw = runUntilDone(exchange(server.port(), "GET /s HTTP/1.1\r\nHost: x\r\n\r\n",
                                     [](const QByteArray& got) { return got.endsWith("0\r\n\r\n"); }));
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->contains("Transfer-Encoding: chunked\r\n"));
    EXPECT_FALSE(raw->contains("Content-Length"));
    // An empty piece marks time only; it must not end the body early.
    EXPECT_TRUE(raw->endsWith("\r\n\r\n4\r\nhead\r\n1\r\na\r\n2\r\nbc\r\n0\r\n\r\n")) << raw->constData();
}

// Faults: what the client has read when its reply ends, and how it ends.
struct FaultCase {
    const char* name;
    Response response;
    QByteArray seenBeforeEnd;
    bool timesOut; // the client's own transfer timeout ends it, rather than the server closing
    bool clientRetries = false; // a connection closed before any valid reply is resent by the client
    // The server ends a body it has begun with a FIN: Qt reports a broken transfer, or now and then takes
    // the FIN for the body's end (its socket marks itself unconnected inside a read, without a signal, and
    // its next pass ends a body still being read as done). Either way the client has the bytes sent, no more.
    bool endMayLookClean = false;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class StandinHttpServerFaults : public StandinHttpServerTest, public ::testing::WithParamInterface<FaultCase> {};

Response withPieces(Response r)
{
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.pieces = {{0ms, "data: a\n\n"}, {50ms, "data: b\n\n"}};
    return r;
}

const FaultCase faultCases[] = {
    {"StallBeforeHeaders", [] { Response r; r.stallBeforeHeaders = true; return r; }(), "", true},
    {"StallAfterPieces", [] { Response r; r.stallAfterPieces = true; return withPieces(r); }(), "data: a\n\ndata: b\n\n",
     true},
    {"CloseMidStream", [] { Response r; r.closeAfterPieces = true; return withPieces(r); }(), "data: a\n\ndata: b\n\n",
     false, false, true},
    {"TruncatedBody", [] { Response r = Response::json(200, R"({"text":"hello world"})"); r.truncateBodyAt = 9;
         return r; }(), R"({"text":")", false, false, true},
    {"MalformedStatusLine", [] { Response r; r.raw = "HTTP/1.1 banana\r\n\r\n"; return r; }(), "", false, true},
};

TEST_P(StandinHttpServerFaults, ClientSeesTheFault)
{
    const FaultCase& c = GetParam();
    server.on("GET", "/f", c.response);
    QNetworkRequest r = request("/f");
    r.setTransferTimeout(400);

    auto f = runUntilDone(fetch(&nam, r), 5s);
    ASSERT_TRUE(f);
    if (!c.endMayLookClean) {
        EXPECT_NE(f->error, QNetworkReply::NoError);
    }
    if (c.timesOut)
        EXPECT_EQ(f->error, QNetworkReply::OperationCanceledError);
    else
        EXPECT_NE(f->error, QNetworkReply::OperationCanceledError) << "the server should have ended it";
    EXPECT_EQ(f->body(), c.seenBeforeEnd);
    if (c.clientRetries)
        EXPECT_GE(server.requestCount(), 1);
    else
        EXPECT_EQ(server.requestCount(), 1);
    for (const auto& req : server.requests())
        EXPECT_EQ(req.path, u"/f");
}

INSTANTIATE_TEST_SUITE_P(, StandinHttpServerFaults, ::testing::ValuesIn(faultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandinHttpServerTest, CloseAllConnectionsDropsAnOpenStream)
{
    Response r;
    r.pieces = {{0ms, "data: a\n\n"}};
    r.stallAfterPieces = true;
    server.on("GET", "/live", r);
    server.on("GET", "/after", Response::text(200, "fresh"));
    QObject::connect(&server, &StandinHttpServer::requestReceived, &server, [this](int i) {
        if (i == 0)
            QTimer::singleShot(100ms, &server, [this] { server.closeAllConnections(); });
    });

    auto f = runUntilDone(fetch(&nam, request("/live")));
    ASSERT_TRUE(f);
    // The reply ends at the drop, long before its 5 s transfer timeout. Whether QNetworkAccessManager
    // reports RemoteHostClosedError or finishes quietly depends on the order of its socket signals, so
    // only the cut-short body is certain.
    EXPECT_NE(f->error, QNetworkReply::OperationCanceledError);
    EXPECT_EQ(f->body(), "data: a\n\n");

    // The dropped connection is gone: the next request needs a new one.
    auto next = runUntilDone(fetch(&nam, request("/after")));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "fresh");
    EXPECT_EQ(server.requests().last().connection, server.connectionCount() - 1);
    EXPECT_GE(server.connectionCount(), 2);
}

struct RedirectCase {
    int status;
    QByteArray methodAfter; // what the client uses on the new location for a POST
};

class StandinHttpServerRedirects : public StandinHttpServerTest,
                                   public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(StandinHttpServerRedirects, ClientFollowsToTheNewLocation)
{
    const RedirectCase& c = GetParam();
    server.on("POST", "/old", Response::redirect(c.status, server.url("/new").toString()));
    server.on(c.methodAfter, "/new", Response::text(200, "arrived"));

    auto f = runUntilDone(fetch(&nam, request("/old"), "POST", "payload"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->error, QNetworkReply::NoError);
    EXPECT_EQ(f->status, 200);
    EXPECT_EQ(f->body(), "arrived");
    EXPECT_EQ(f->finalUrl, server.url("/new"));
    ASSERT_EQ(server.requestCount(), 2);
    EXPECT_EQ(server.requests().at(1).method, c.methodAfter);
    EXPECT_EQ(server.requests().at(1).body, c.methodAfter == "POST" ? QByteArray("payload") : QByteArray());
}

TEST_P(StandinHttpServerRedirects, ManualPolicySeesStatusAndLocation)
{
    const RedirectCase& c = GetParam();
    server.on("GET", "/old", Response::redirect(c.status, "/elsewhere"));
    QNetworkRequest r = request("/old");
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    auto f = runUntilDone(fetch(&nam, r));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, c.status);
    EXPECT_TRUE(f->headers.contains(QPair<QByteArray, QByteArray>("location", "/elsewhere")));
    EXPECT_EQ(server.requestCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(, StandinHttpServerRedirects,
                         ::testing::Values(RedirectCase{301, "GET"}, RedirectCase{302, "GET"},
                                           RedirectCase{307, "POST"}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(StandinHttpServerTest, PersistentConnectionServesConsecutiveRequests)
{
    server.on("GET", "/one", Response::text(200, "1"));
    server.on("GET", "/two", Response::sse({"data: x\n\n"}, 0ms)); // a chunked reply must also end cleanly

    auto first = runUntilDone(fetch(&nam, request("/one")));
    auto second = runUntilDone(fetch(&nam, request("/two")));
    auto third = runUntilDone(fetch(&nam, request("/one")));
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body(), "1");
    EXPECT_EQ(second->body(), "data: x\n\n");
    EXPECT_EQ(third->body(), "1");
    EXPECT_EQ(server.connectionCount(), 1);
    ASSERT_EQ(server.requestCount(), 3);
    for (const auto& req : server.requests())
        EXPECT_EQ(req.connection, 0);
}

TEST_F(StandinHttpServerTest, PipelinedRequestsAreAnsweredInOrder)
{
    server.on("GET", "/slow", [] { Response r = Response::text(200, "slow"); r.delayBeforeHeaders = 100ms;
        return r; }());
    server.on("GET", "/fast", Response::text(200, "fast"));
    const QByteArray raw = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto reply = runUntilDone(exchange(server.port(), raw, [](const QByteArray&) { return false; }));
    ASSERT_TRUE(reply);
    const qsizetype slow = reply->indexOf("\r\n\r\nslow");
    const qsizetype fast = reply->indexOf("\r\n\r\nfast");
    EXPECT_GE(slow, 0);
    EXPECT_GT(fast, slow) << reply->constData();
    EXPECT_TRUE(reply->contains("Connection: close\r\n"));
    EXPECT_EQ(server.connectionCount(), 1);
}

} // namespace
