/*
 * Sends requests through SameOriginSession to real local servers and checks which redirects are
 * followed, how a request ends and how much of a body is held. sendTo() covers the path that
 * collects a whole response, while stream() reads a reply piece by piece as it arrives. Redirect
 * tests use two servers, home and other, which differ in origin by their port; the request counts
 * of other show whether a refused redirect was really not followed. Stops and a vanished session
 * surface as async::Cancelled, while network failures come back as a response with an error.
 */
#include "Core/SameOriginSession.h"

#include "Async/Cancelled.h"
#include "support/RunUntilDone.h"
#include "support/StandinHttpServer.h"

#include <QCoro/QCoroNetworkReply>
#include <QTimer>
#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::StandinHttpServer;
using Response = StandinHttpServer::Response;

namespace {

// Takes the address, method and body by value, so they live in the coroutine's frame until send()
// is done, even when the caller passed temporaries. The session is a bare pointer and is not
// touched after send() has been entered, which lets a test destroy it in mid-request.
QCoro::Task<HttpResponse> sendTo(SameOriginSession* session, QUrl url, QByteArray method, QByteArray body,
                                 std::stop_token stop)
{
    co_return co_await session->send(QNetworkRequest(url), method, body, stop);
}

// Reads a streamed reply to its end, noting how much had arrived at the first read.
struct Streamed {
    // The first chunk that held any bytes, not simply the result of the first wait.
    QByteArray firstRead;
    QByteArray all;
    // Stays 0 when no HTTP status was received.
    int status = 0;
    bool refused = false;
};

// Waits for data, appends what is there and goes on until the reply is finished or gone, then
// drains the rest. Status and refusal are read last, once the outcome is settled.
QCoro::Task<Streamed> stream(SameOriginSession* session, QUrl url)
{
    ReplyHandle reply = session->start(QNetworkRequest(url), "GET");
    // The reply can be deleted while the coroutine is suspended; the QPointer turns null then, so
    // it has to be tested again after each wait.
    QPointer<QNetworkReply> r = reply.get();
    Streamed out;
    while (r && !r->isFinished()) {
        co_await qCoro(r.data()).waitForReadyRead(std::chrono::seconds(5));
        if (!r)
            break;
        // A reply that was ended early may already be closed, and a closed device has nothing to
        // read, so it counts as an empty chunk.
        const QByteArray chunk = r->isOpen() ? r->readAll() : QByteArray();
        // An empty chunk leaves firstRead empty, so a wait that ended without data does not use up
        // its turn.
        if (out.firstRead.isEmpty())
            out.firstRead = chunk;
        out.all += chunk;
    }
    if (r) {
        // Picks up bytes that came in together with the end of the reply, after which the loop
        // does not run again.
        if (r->isOpen())
            out.all += r->readAll();
        out.status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.refused = SameOriginSession::wasRedirectRefused(r);
    }
    co_return out;
}

} // namespace

// --- which addresses share an origin ----------------------------------------------------------------

namespace {
// The name becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct OriginCase {
    const char* name;
    const char* a;
    const char* b;
    bool same;
};
} // namespace

namespace {
class SameOriginIsSameOriginTest : public ::testing::TestWithParam<OriginCase> { };
} // namespace

TEST_P(SameOriginIsSameOriginTest, ComparesSchemeHostAndEffectivePort)
{
    const OriginCase& c = GetParam();
    const QUrl a(QString::fromUtf8(c.a));
    const QUrl b(QString::fromUtf8(c.b));
    // Asked in both directions, because the answer must not depend on which address is the
    // starting one.
    EXPECT_EQ(SameOriginSession::isSameOrigin(a, b), c.same);
    EXPECT_EQ(SameOriginSession::isSameOrigin(b, a), c.same);
}

// For http and https a missing port counts as 80 or 443, so https with :443 equals https without a
// port, while https on :80 does not. Other schemes get no default: ftp on :21 differs from ftp
// without a port, though two addresses that both leave it out match. Scheme and host ignore case,
// and an address without a host matches nothing, not even another empty one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SameOriginIsSameOriginTest,
    ::testing::Values(
        OriginCase { "samePlace", "https://api.example.com/a", "https://api.example.com/b?x=1", true },
        OriginCase { "downgradeToHttp", "https://api.example.com/a", "http://api.example.com/a", false },
        OriginCase { "hostCaseAndDefaultHttpsPort", "https://api.example.com/a", "https://API.Example.COM:443/b", true },
        OriginCase { "defaultHttpPort", "http://api.example.com/a", "http://api.example.com:80/b", true },
        OriginCase { "schemeCase", "HTTPS://api.example.com/", "https://api.example.com/", true },
        OriginCase { "otherPort", "https://api.example.com/a", "https://api.example.com:8443/a", false },
        OriginCase { "httpsOn80", "https://api.example.com/a", "https://api.example.com:80/a", false },
        OriginCase { "loopbackPorts", "http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false },
        OriginCase { "subdomain", "https://example.com/a", "https://api.example.com/a", false },
        OriginCase { "otherHost", "https://api.example.com/a", "https://evil.example.net/a", false },
        OriginCase { "targetWithoutHost", "https://api.example.com/a", "file:///etc/passwd", false },
        OriginCase { "relativeTarget", "https://api.example.com/a", "/b", false },
        OriginCase { "missingAddress", "https://api.example.com/a", "", false },
        OriginCase { "bothMissing", "", "", false },
        OriginCase { "otherSchemeNoPorts", "ftp://files.example.com/a", "FTP://files.example.com/b", true },
        OriginCase { "otherSchemeOnePort", "ftp://files.example.com:21/a", "ftp://files.example.com/b", false },
        OriginCase { "otherSchemeSamePort", "ftp://files.example.com:2121/a", "ftp://files.example.com:2121/b", true }),
    [](const auto& info) { return std::string(info.param.name); });

// --- redirects on the wire --------------------------------------------------------------------------

namespace {
// relativeLocation asks for a Location header holding just a path; it can take effect only when
// the target is home itself.
struct RedirectCase {
    int status;
    const char* method;
    bool relativeLocation;
};
} // namespace

namespace {
class SameOriginRedirectTest : public ::testing::TestWithParam<RedirectCase> {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so no test goes on with a
        // server that is not listening.
        ASSERT_TRUE(home.listen());
        ASSERT_TRUE(other.listen());
        // Both servers offer the same path with different bodies, so the body alone tells which
        // one answered. Both methods are registered because a redirect may or may not keep the
        // original one.
        home.on("GET", QStringLiteral("/final"), Response::text(200, "final body"));
        home.on("POST", QStringLiteral("/final"), Response::text(200, "final body"));
        other.on("GET", QStringLiteral("/final"), Response::text(200, "other body"));
        other.on("POST", QStringLiteral("/final"), Response::text(200, "other body"));
    }

    // Registers /start on home as a redirect to the target. The servers are told apart by port: in
    // the 302 case a target on home is sent as "/final", while one on other stays a full address,
    // since a bare path would resolve back to home.
    void redirectTo(const QUrl& target)
    {
        const RedirectCase& c = GetParam();
        const QString location = c.relativeLocation && target.port() == home.port() ? target.path() : target.toString();
        home.on(c.method, QStringLiteral("/start"), Response::redirect(c.status, location));
    }

    StandinHttpServer home;
    StandinHttpServer other;
    // Declared after the servers and so destroyed before them: the session is gone by the time the
    // servers shut down.
    std::unique_ptr<SameOriginSession> session = SameOriginSession::make();
};
} // namespace

TEST_P(SameOriginRedirectTest, SameOriginIsFollowedToTheFinalBody)
{
    const RedirectCase& c = GetParam();
    redirectTo(home.url(QStringLiteral("/final")));

    const auto response = test::runUntilDone(sendTo(session.get(), home.url(QStringLiteral("/start")), c.method,
                                                    "payload", {}));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->isSuccess()) << response->errorString.toStdString();
    EXPECT_FALSE(response->redirectRefused);
    EXPECT_EQ(response->body, QByteArray("final body"));
    // The response reports the address that was finally reached, not the one asked for.
    EXPECT_EQ(response->url, home.url(QStringLiteral("/final")));

    const auto requests = home.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].path, QStringLiteral("/final"));
    // A 307 must repeat the request unchanged. For the other statuses only the path of the second
    // request is checked.
    if (c.status == 307) { // keeps method and body
        EXPECT_EQ(requests[1].method, QByteArray(c.method));
        EXPECT_EQ(requests[1].body, QByteArray("payload"));
    }
}

TEST_P(SameOriginRedirectTest, CrossOriginIsRefusedAndTheRedirectStands)
{
    const RedirectCase& c = GetParam();
    redirectTo(other.url(QStringLiteral("/final")));

    const auto response = test::runUntilDone(sendTo(session.get(), home.url(QStringLiteral("/start")), c.method,
                                                    "payload", {}));
    ASSERT_TRUE(response.has_value());
    // The caller gets the redirect itself, status and Location included, as if it were the final
    // answer.
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->header("location"), other.url(QStringLiteral("/final")).toEncoded());
    EXPECT_TRUE(response->redirectRefused);
    // A refusal is not a network error, so testing the error alone would miss it; isSuccess() and
    // redirectRefused are what reveal it.
    EXPECT_EQ(response->error, QNetworkReply::NoError);
    EXPECT_FALSE(response->isSuccess());
    EXPECT_NE(response->body, QByteArray("other body"));
    EXPECT_EQ(home.requestCount(), 1);

    test::spinFor(std::chrono::milliseconds(50)); // a late follow would show up here
    EXPECT_EQ(other.requestCount(), 0);
    // Stricter than the request count: not even a connection to the other server may have been
    // opened.
    EXPECT_EQ(other.connectionCount(), 0);
}

// The status serves as the test name, so a second row with the same status would clash and need
// another naming scheme.
INSTANTIATE_TEST_SUITE_P(Statuses, SameOriginRedirectTest,
                         ::testing::Values(RedirectCase { 301, "GET", false }, RedirectCase { 302, "GET", true },
                                           RedirectCase { 307, "POST", false }),
                         [](const auto& info) { return std::to_string(info.param.status); });

// --- streaming, cancellation, failures --------------------------------------------------------------

namespace {
class SameOriginSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.listen());
        ASSERT_TRUE(other.listen());
    }

    StandinHttpServer home;
    StandinHttpServer other;
    std::unique_ptr<SameOriginSession> session = SameOriginSession::make();
};
} // namespace

TEST_F(SameOriginSessionTest, StreamedReplyFollowsSameOriginAndDeliversPiecesAsTheyCome)
{
    home.on("GET", QStringLiteral("/start"), Response::redirect(302, QStringLiteral("/events")));
    // The 200 ms between the two events let the first be read on its own. If the reply were held
    // back until complete, firstRead would contain both.
    home.on("GET", QStringLiteral("/events"),
            Response::sse({ "data: one\n\n", "data: two\n\n" }, std::chrono::milliseconds(200)));

    const auto out = test::runUntilDone(stream(session.get(), home.url(QStringLiteral("/start"))));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status, 200);
    EXPECT_FALSE(out->refused);
    EXPECT_EQ(out->firstRead, QByteArray("data: one\n\n"));
    EXPECT_EQ(out->all, QByteArray("data: one\n\ndata: two\n\n"));
}

TEST_F(SameOriginSessionTest, StreamedReplyEndsAtOnceOnACrossOriginRedirect)
{
    home.on("GET", QStringLiteral("/start"), Response::redirect(307, other.url(QStringLiteral("/events")).toString()));
    // Other is ready to serve this body, so its absence below comes from the refusal and not from
    // a missing route.
    other.on("GET", QStringLiteral("/events"), Response::sse({ "data: leaked\n\n" }, std::chrono::milliseconds(0)));

    const auto out = test::runUntilDone(stream(session.get(), home.url(QStringLiteral("/start"))));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->refused);
    // The stream ends with the redirect's own status, so a reader of streamed replies can tell a
    // refusal from an ordinary end.
    EXPECT_EQ(out->status, 307);
    EXPECT_FALSE(out->all.contains("leaked"));
    EXPECT_EQ(other.requestCount(), 0);
}

TEST_F(SameOriginSessionTest, StopAbortsTheRequestAndThrowsCancelled)
{
    Response stall;
    // The server takes the request but sends no headers, so the request stays pending until
    // something on the client's side ends it.
    stall.stallBeforeHeaders = true;
    home.on("GET", QStringLiteral("/slow"), stall);
    std::stop_source source;
    // Fires from the event loop while the request is waiting; by then the 50 ms have let it reach
    // the server, which the request count confirms.
    QTimer::singleShot(50, [&source] { source.request_stop(); });

    // The token given to send() is the only thing that ends this request early; the 5 s limit
    // keeps a stop that goes unnoticed from hanging the test.
    EXPECT_THROW(test::runUntilDone(sendTo(session.get(), home.url(QStringLiteral("/slow")), "GET", {}, source.get_token()),
                                    std::chrono::seconds(5)),
                 async::Cancelled);
    EXPECT_EQ(home.requestCount(), 1);
}

TEST_F(SameOriginSessionTest, SessionGoingAwayMidRequestThrowsCancelled)
{
    Response stall;
    stall.stallBeforeHeaders = true;
    home.on("GET", QStringLiteral("/slow"), stall);
    // Destroys the session while send() is suspended inside it. The waiting coroutine has to wake
    // with Cancelled instead of waiting on a reply that no longer has an owner.
    QTimer::singleShot(50, [this] { session.reset(); });

    EXPECT_THROW(test::runUntilDone(sendTo(session.get(), home.url(QStringLiteral("/slow")), "GET", {}, {}),
                                    std::chrono::seconds(5)),
                 async::Cancelled);
}

TEST_F(SameOriginSessionTest, HttpErrorStatusKeepsItsBodyAndHeaders)
{
    Response r = Response::json(429, R"({"error":"slow down"})");
    // Added with capitals and looked up below in lower case: header names compare without regard
    // to case.
    r.headers.append(StandinHttpServer::Header("Retry-After", "7"));
    home.on("POST", QStringLiteral("/api"), r);

    const auto response = test::runUntilDone(sendTo(session.get(), home.url(QStringLiteral("/api")), "POST", "{}", {}));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 429);
    EXPECT_EQ(response->header("retry-after"), QByteArray("7"));
    EXPECT_EQ(response->body, QByteArray(R"({"error":"slow down"})"));
    // An HTTP error is neither thrown nor emptied: the caller gets the status, headers and body,
    // and has to ask isSuccess().
    EXPECT_FALSE(response->isSuccess());
    EXPECT_FALSE(response->redirectRefused);
}

TEST_F(SameOriginSessionTest, NoServerGivesNoStatusAndAConnectionError)
{
    QUrl gone;
    {
        // The server lives only inside this block. Its port was really in use, and once the server
        // is destroyed nobody listens there, so connecting is refused.
        StandinHttpServer shortLived;
        ASSERT_TRUE(shortLived.listen());
        gone = shortLived.url(QStringLiteral("/x"));
    }
    const auto response = test::runUntilDone(sendTo(session.get(), gone, "GET", {}, {}));
    ASSERT_TRUE(response.has_value());
    // 0 stands for no HTTP answer at all, which separates a failed connection from any status a
    // server could send.
    EXPECT_EQ(response->status, 0);
    EXPECT_EQ(response->error, QNetworkReply::ConnectionRefusedError);
    EXPECT_FALSE(response->isSuccess());
}

TEST_F(SameOriginSessionTest, SilentServerEndsAtTheTransferTimeout)
{
    Response stall;
    stall.stallBeforeHeaders = true;
    home.on("GET", QStringLiteral("/slow"), stall);
    // A session of its own with a 100 ms limit, so the wait is short and the fixture's session
    // keeps its default options.
    auto quick = SameOriginSession::make({ .transferTimeout = std::chrono::milliseconds(100) });

    const auto response = test::runUntilDone(sendTo(quick.get(), home.url(QStringLiteral("/slow")), "GET", {}, {}),
                                             std::chrono::seconds(5));
    // Unlike a stop, a timeout does not throw: it arrives as a response with TimeoutError and
    // status 0.
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 0);
    EXPECT_EQ(response->error, QNetworkReply::TimeoutError) << response->errorString.toStdString();
    EXPECT_FALSE(response->isSuccess());
}

// --- what the network thread reads ahead -----------------------------------------------------------

namespace {
// Each case reaches the same endless body, straight away or through one redirect, since the bound
// must hold on both ways.
struct ReadAheadCase {
    const char* name;
    bool redirected; // a followed redirect starts the request anew in Qt's network thread
};

class SameOriginReadAheadTest : public SameOriginSessionTest,
                                public ::testing::WithParamInterface<ReadAheadCase> { };
} // namespace

// A reader that does not read holds a peer that never stops sending: what the reply keeps unread stays
// within the read-ahead bound instead of growing with all the peer sends.
TEST_P(SameOriginReadAheadTest, UnreadBodyStaysWithinTheReadAheadBound)
{
    Response endless = Response::text(200, {});
    // The server keeps sending 64 KiB pieces, so the reply cannot finish by itself.
    endless.endless = QByteArray(64 * 1024, 'x');
    home.on("GET", QStringLiteral("/endless"), endless);
    home.on("GET", QStringLiteral("/start"), Response::redirect(302, QStringLiteral("/endless")));
    const QString path = GetParam().redirected ? QStringLiteral("/start") : QStringLiteral("/endless");

    ReplyHandle reply = session->start(QNetworkRequest(home.url(path)), "GET");
    qint64 most = 0;
    // Records the highest number of unread bytes at each readyRead without ever reading them. A
    // single look at the end could miss an earlier peak.
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(),
        [r = reply.get(), &most] { most = std::max(most, r->bytesAvailable()); });
    // Long enough for an unbounded reply to take in many times the bound.
    test::spinFor(std::chrono::milliseconds(1000));
    ASSERT_TRUE(reply);
    // The bound holds the sender back but does not end the reply, unlike the limit on a whole body
    // that send() applies.
    EXPECT_FALSE(reply->isFinished());
    // Without this, a reply that received nothing would pass the upper bound below.
    EXPECT_GT(most, 0);
    EXPECT_LE(most, SameOriginSession::readAheadBytes);
}

INSTANTIATE_TEST_SUITE_P(Replies, SameOriginReadAheadTest,
    ::testing::Values(ReadAheadCase { "direct", false }, ReadAheadCase { "redirected", true }),
    [](const auto& info) { return std::string(info.param.name); });

// --- the bound on a whole body ----------------------------------------------------------------------

namespace {
// tooLarge is the expected outcome, and it decides which set of checks the test applies.
struct BodyCase {
    const char* name;
    Response response;
    bool tooLarge;
};

// A body of known length, used to hit the bound exactly and to pass it by one byte.
Response lengthBody(qint64 size)
{
    return Response::text(200, QByteArray(size, 'x'));
}

// A body without an end: it can be judged too large only by counting what arrives, not from a
// length announced beforehand.
Response endlessBody()
{
    Response r = Response::text(200, {});
    r.endless = QByteArray(64 * 1024, 'x');
    return r;
}

class SameOriginBodyTest : public SameOriginSessionTest, public ::testing::WithParamInterface<BodyCase> { };
} // namespace

// A body past the bound ends the reply as soon as the bound is passed, whether it declared its length or
// never ends; one at the bound arrives whole.
TEST_P(SameOriginBodyTest, BodyPastTheBoundEndsTheReplyWithoutItsBytes)
{
    home.on("GET", QStringLiteral("/body"), GetParam().response);
    // If the bound did not end the reply, the endless case would run into the 20 s limit instead
    // of giving a response.
    const auto response = test::runUntilDone(
        sendTo(session.get(), home.url(QStringLiteral("/body")), "GET", {}, {}), std::chrono::seconds(20));
    ASSERT_TRUE(response.has_value());
    // The status stays 200 even for a refused body, because it arrived before the bound was
    // passed. Callers cannot go by the status alone.
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->bodyTooLarge, GetParam().tooLarge);
    if (GetParam().tooLarge) {
        // The part that was received is dropped, so a cut-off body cannot be taken for a complete
        // one.
        EXPECT_TRUE(response->body.isEmpty());
        EXPECT_EQ(response->error, QNetworkReply::UnknownContentError);
        EXPECT_FALSE(response->isSuccess());
    } else {
        EXPECT_EQ(response->body.size(), SameOriginSession::maxBodyBytes);
        EXPECT_TRUE(response->isSuccess());
    }
}

// The first two rows pin the limit from both sides: maxBodyBytes is still accepted whole, and
// maxBodyBytes + 1 is refused.
INSTANTIATE_TEST_SUITE_P(Bodies, SameOriginBodyTest,
    ::testing::Values(BodyCase { "atTheBound", lengthBody(SameOriginSession::maxBodyBytes), false },
        BodyCase { "oneBytePast", lengthBody(SameOriginSession::maxBodyBytes + 1), true },
        BodyCase { "endless", endlessBody(), true }),
    [](const auto& info) { return std::string(info.param.name); });
