// The interview-session service against the stand-in backend, with short timings.
#include "Account/BackendCredentials.h"
#include "Account/InterviewSessionService.h"
#include "AccountTestSupport.h"
#include "Core/BackendFailure.h"
#include "support/RunUntilDone.h"

#include <QTimer>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <cmath>

using namespace tessary;
using namespace std::chrono_literals;
using tessary::test::runUntilDone;

namespace {

using Clock = async::ContinuousClock;

// The real client, with the time of every heartbeat call noted.
class RecordingAPI : public AccountClient {
public:
    using AccountClient::AccountClient;
    QCoro::Task<SessionHeartbeat> heartbeat(QString sessionID, QString accessToken, std::stop_token stop = {}) override
    {
        // Noted before the request goes out, so refused, stalled and cancelled beats count too,
        // and the gaps are between sends, not answers.
        beats.push_back(Clock::now());
        co_return co_await AccountClient::heartbeat(sessionID, accessToken, stop);
    }
    std::vector<Clock::time_point> beats;
};

InterviewSessionTiming shortTiming()
{
    InterviewSessionTiming t;
    t.minimumInterval = 50ms;
    t.retryInterval = 100ms;
    t.connectionLossLimit = 600ms;
    t.stopTimeout = 300ms;
    return t;
}

class SessionTest : public ::testing::Test {
protected:
    // The period is passed to the process as text in seconds, so "0.2" means a beat every 200 ms.
    explicit SessionTest(QString heartbeat = QStringLiteral("0.2")) : standin({ "--heartbeat-interval", heartbeat }) { }

    void SetUp() override
    {
        base = standin.waitForAddress();
        ASSERT_TRUE(base.isValid()) << standin.output().constData();
        api = std::make_shared<RecordingAPI>(base);
        // Needs the listening server and the client from the lines before. The pair seeds the
        // token store, so the service starts out signed in.
        const auto pair = runUntilDone(test::signInAtStandin(api, test::kEmail));
        ASSERT_TRUE(pair);
        tokens = std::make_shared<AccessTokenProvider>(api, std::make_shared<InMemoryTokenStore>(StoredTokens(*pair, test::kEmail)),
                                                       300, [] { return QDateTime::currentDateTimeUtc(); });
        // One box is shared by the service and the credentials: the ID of a started session
        // becomes visible through credentials without the two knowing each other.
        box = std::make_shared<SessionIDBox>();
        service = std::make_shared<InterviewSessionService>(api, tokens, box, shortTiming());
        credentials = std::make_shared<BackendCredentials>(tokens, box);
        // Drops the sign-in requests, so tests can count log entries from zero.
        test::adminCall(base, "DELETE", QStringLiteral("requests"));
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when service may still be null. Stopping a
        // service that is already stopped sends nothing.
        if (service)
            runUntilDone(stopOf(service));
        // Lets queued events and finishing coroutines run while the fixture's objects still exist.
        test::spinFor(30ms);
    }

    // Static, with the service passed by value: the coroutine frame then owns what it uses and
    // does not depend on the fixture's this pointer.
    static QCoro::Task<void> stopOf(std::shared_ptr<InterviewSessionService> s) { co_await s->stop(); }
    static QCoro::Task<InterviewSessionInfo> startOf(std::shared_ptr<InterviewSessionService> s,
                                                     std::shared_ptr<std::vector<InterviewSessionEvent>> events)
    {
        // The callback shares ownership of the vector, so an event that arrives late still has
        // somewhere to go.
        std::function<void(InterviewSessionEvent)> onEvent = [events](InterviewSessionEvent e) { events->push_back(e); };
        co_return co_await s->start(onEvent);
    }
    // Empty if the start did not finish in time; an exception from the service passes through to
    // the caller, which StartFailuresAreMapped relies on.
    std::optional<InterviewSessionInfo> start()
    {
        return runUntilDone(startOf(service, events));
    }
    bool waitForEvent(std::chrono::milliseconds limit = 5s)
    {
        const auto until = Clock::now() + limit;
        // Spinning instead of sleeping keeps the event loop running, which the heartbeats need to
        // get anywhere. The wait ends at the first event or at the limit.
        while (events->empty() && Clock::now() < until)
            test::spinFor(10ms);
        return !events->empty();
    }
    // Makes the next requests to the path, as many as times says, answer with the given status;
    // later ones are answered normally. The path is written as in the request log.
    void fail(const QString& path, int status, int times = 1)
    {
        test::adminCall(base, "POST", QStringLiteral("fail"), { { "path", path }, { "status", status }, { "times", times } });
    }
    int requestsTo(const QString& path) { return test::requestLog(base, path).size(); }

    test::StandinBackendProcess standin;
    QUrl base;
    std::shared_ptr<RecordingAPI> api;
    std::shared_ptr<AccessTokenProvider> tokens;
    std::shared_ptr<SessionIDBox> box;
    std::shared_ptr<InterviewSessionService> service;
    std::shared_ptr<BackendCredentials> credentials;
    std::shared_ptr<std::vector<InterviewSessionEvent>> events = std::make_shared<std::vector<InterviewSessionEvent>>();
};

TEST(SessionIntervalTest, ServerPeriodIsBoundedBelowAndAbove)
{
    // Uses the default timing and not shortTiming, so the bounds checked here are the ones in real
    // use.
    const InterviewSessionTiming t;
    EXPECT_EQ(InterviewSessionService::interval(0.2, t), 1s);
    EXPECT_EQ(InterviewSessionService::interval(20, t), 20s);
    EXPECT_EQ(InterviewSessionService::interval(2.5, t), 2500ms);
    EXPECT_EQ(InterviewSessionService::interval(-3, t), 1s);
    // NaN compares false with everything, so a plain clamp could let it through; it has to end at
    // the lower bound.
    EXPECT_EQ(InterviewSessionService::interval(std::nan(""), t), 1s);
    // Far more milliseconds than an integer duration can hold, so the bound must apply before the
    // conversion.
    EXPECT_EQ(InterviewSessionService::interval(1e300, t), t.maximumInterval);
    // The defaults are pinned here because the session tests replace these three values with short
    // ones.
    EXPECT_EQ(InterviewSessionTiming().stopTimeout, 5s);
    EXPECT_EQ(InterviewSessionTiming().connectionLossLimit, 45s);
    EXPECT_EQ(InterviewSessionTiming().retryInterval, 5s);
}

TEST_F(SessionTest, OpensBeatsAtTheServersPeriodAndCloses)
{
    // Taken before the start request, so the time the request needs can only lengthen the first
    // gap, never shorten it.
    const auto t0 = Clock::now();
    const auto info = start();
    ASSERT_TRUE(info);
    EXPECT_TRUE(service->isActive());
    EXPECT_EQ(credentials->sessionID(), info->id);
    // At 200 ms each, about five beats fit into 1100 ms. Three to six are accepted to allow for a
    // slow machine, and the 190 ms checks leave 10 ms for timer inaccuracy.
    test::spinFor(1100ms);
    ASSERT_GE(api->beats.size(), 3u);
    EXPECT_GE(api->beats[0] - t0, 190ms); // the first one period after the start
    for (size_t i = 1; i < api->beats.size(); ++i)
        EXPECT_GE(api->beats[i] - api->beats[i - 1], 190ms);
    EXPECT_LE(api->beats.size(), 6u);

    ASSERT_TRUE(runUntilDone(stopOf(service)));
    EXPECT_FALSE(service->isActive());
    EXPECT_EQ(credentials->sessionID(), std::nullopt);
    const QJsonArray stops = test::requestLog(base, QStringLiteral("sessions/") + info->id + QStringLiteral("/stop"));
    ASSERT_EQ(stops.size(), 1);
    EXPECT_EQ(test::statusOf(stops[0]), 200);
    const size_t beatsAtStop = api->beats.size();
    // Two full periods, enough for a leftover loop to show itself by another beat.
    test::spinFor(400ms);
    EXPECT_EQ(api->beats.size(), beatsAtStop);
    EXPECT_TRUE(events->empty());
    // A second stop has nothing to close.
    ASSERT_TRUE(runUntilDone(stopOf(service)));
    EXPECT_EQ(requestsTo(QStringLiteral("sessions/") + info->id + QStringLiteral("/stop")), 1);
}

// One way for a session to end: what the server does to the heartbeats, the reason the service
// must report, and whether it still closes the session at the server.
struct EndCase {
    const char* name;
    int status; // 0: the server ends the session (active false)
    int times;
    InterviewSessionEnd end;
    // True only where the server still has the session and the service can still close it, as in
    // the update case.
    bool stopSent;
};

// gtest finds this by argument-dependent lookup and prints the case name instead of the raw bytes
// of the struct.
void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

class SessionEndTest : public SessionTest, public ::testing::WithParamInterface<EndCase> { };

TEST_P(SessionEndTest, EndsOnceWithTheReason)
{
    const EndCase c = GetParam();
    const auto info = start();
    ASSERT_TRUE(info);
    const QString beat = QStringLiteral("sessions/") + info->id + QStringLiteral("/heartbeat");
    // Here the heartbeat itself succeeds and its answer says that the session is over, so no
    // status needs to be forced.
    if (c.status == 0)
        test::adminCall(base, "POST", QStringLiteral("end-session"), { { "session_id", info->id } });
    else
        fail(beat, c.status, c.times);
    ASSERT_TRUE(waitForEvent());
    // Waits on after the first event, so that a second, unwanted one would be counted by the next
    // check.
    test::spinFor(300ms);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(events->front(), InterviewSessionEvent::ended(c.end));
    EXPECT_FALSE(service->isActive());
    EXPECT_EQ(credentials->sessionID(), std::nullopt);
    EXPECT_EQ(requestsTo(QStringLiteral("sessions/") + info->id + QStringLiteral("/stop")), c.stopSent ? 1 : 0);
    // No more beats once ended.
    const int beats = requestsTo(beat);
    // Two periods, or four retry intervals, without a new beat show that neither loop is left
    // running.
    test::spinFor(400ms);
    EXPECT_EQ(requestsTo(beat), beats);
}

// The 401 row needs two refusals, because a single one is cured by a token refresh and a retry.
// With retries about 100 ms apart and a 600 ms limit, a handful of 500s ends the session, so 1000
// of them cannot run out first. The name generator keeps to letters, as gtest test names require.
INSTANTIATE_TEST_SUITE_P(Ends, SessionEndTest, ::testing::Values(
    EndCase { "notFound", 404, 1, InterviewSessionEnd::sessionLost, false },
    EndCase { "gone", 410, 1, InterviewSessionEnd::sessionLost, false },
    EndCase { "inactive", 0, 0, InterviewSessionEnd::sessionLost, false },
    EndCase { "update", 426, 1, InterviewSessionEnd::updateRequired, true },
    // Refused, refreshed, refused again.
    EndCase { "unauthorized", 401, 2, InterviewSessionEnd::signInRequired, false },
    // Transient failures for longer than the loss limit.
    EndCase { "serverDown", 500, 1000, InterviewSessionEnd::connectionLost, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, TransientFailuresAreRetriedSooner)
{
    const auto info = start();
    ASSERT_TRUE(info);
    const QString beat = QStringLiteral("sessions/") + info->id + QStringLiteral("/heartbeat");
    fail(beat, 429, 1);
    // Ends between the first beat at about 200 ms and its retry at about 300 ms, so exactly one
    // beat is expected.
    test::spinFor(250ms); // the refused beat at 200 ms
    const size_t refused = api->beats.size();
    ASSERT_EQ(refused, 1u);
    test::spinFor(150ms); // retried after the 100 ms retry interval, not the 200 ms period
    ASSERT_GE(api->beats.size(), 2u);
    // The limit lies between the 100 ms retry interval and the 200 ms period, so a beat sent at
    // the normal pace would fail here.
    EXPECT_LT(api->beats[1] - api->beats[0], 180ms);
    EXPECT_TRUE(events->empty());
    EXPECT_TRUE(service->isActive());
}

TEST_F(SessionTest, AStopThatNeverAnswersReturnsWithinItsBound)
{
    const auto info = start();
    ASSERT_TRUE(info);
    // The answer is held for 5000 ms, far beyond the 300 ms stop timeout, so only the service's
    // own bound can end the wait in time.
    test::adminCall(base, "POST", QStringLiteral("stall"),
                    { { "path", QStringLiteral("sessions/") + info->id + QStringLiteral("/stop") }, { "ms", 5000 } });
    const auto t0 = Clock::now();
    ASSERT_TRUE(runUntilDone(stopOf(service)));
    const auto took = Clock::now() - t0;
    // The lower bound shows that stop really waited for the server; 20 ms are allowed for timers
    // that fire early.
    EXPECT_GE(took, 280ms);
    EXPECT_LT(took, 2s);
    // The session counts as closed locally even though the server never confirmed it.
    EXPECT_FALSE(service->isActive());
}

TEST_F(SessionTest, AStopDuringAHeartbeatInFlightCancelsItWithoutEvent)
{
    const auto info = start();
    ASSERT_TRUE(info);
    test::adminCall(base, "POST", QStringLiteral("stall"),
                    { { "path", QStringLiteral("sessions/") + info->id + QStringLiteral("/heartbeat") }, { "ms", 5000 } });
    test::spinFor(300ms); // the beat is held at the server
    const auto t0 = Clock::now();
    ASSERT_TRUE(runUntilDone(stopOf(service)));
    // Well below the 5000 ms stall, so stop cannot have waited for the beat's answer.
    EXPECT_LT(Clock::now() - t0, 1s);
    test::spinFor(100ms);
    EXPECT_TRUE(events->empty());
    // Cancelling the beat must not cancel the closing request, which goes to another path and is
    // not stalled.
    EXPECT_EQ(requestsTo(QStringLiteral("sessions/") + info->id + QStringLiteral("/stop")), 1);
}

// async::spawn fills in the leading stop token; the caller passes only the service. The callback
// fails the test if any event arrives.
QCoro::Task<InterviewSessionInfo> cancellableStart(std::stop_token stop, std::shared_ptr<InterviewSessionService> s)
{
    std::function<void(InterviewSessionEvent)> onEvent = [](InterviewSessionEvent) { ADD_FAILURE() << "no event expected"; };
    co_return co_await s->start(onEvent, stop);
}

TEST_F(SessionTest, AStartCancelledInFlightClosesTheNewSession)
{
    // Holding the answer for 400 ms and cancelling after about 100 ms puts the cancellation
    // between sending the request and learning the session's ID.
    test::adminCall(base, "POST", QStringLiteral("stall"), { { "path", "sessions" }, { "ms", 400 } });
    auto task = async::spawn(QCoreApplication::instance(), &cancellableStart, service);
    test::spinFor(100ms);
    task.cancel();
    // The handle is a parameter and not a capture, because a coroutine lambda's captures die with
    // the lambda object while parameters live in the frame.
    auto join = [](async::TaskHandle<InterviewSessionInfo> h) -> QCoro::Task<InterviewSessionInfo> { co_return co_await h.join(); };
    EXPECT_THROW(runUntilDone(join(task)), async::Cancelled);
    EXPECT_FALSE(service->isActive());
    EXPECT_EQ(credentials->sessionID(), std::nullopt);
    const QJsonArray opened = test::requestLog(base, QStringLiteral("sessions"));
    // The server did open a session although the caller gave up, so the service has to close it or
    // it would stay open.
    ASSERT_EQ(opened.size(), 1);
    const QJsonArray all = test::requestLog(base);
    int stops = 0;
    // The cancelled start gave the test no ID, so the stop request is recognised by the end of its
    // path.
    for (const QJsonValue& r : all)
        stops += r.toObject().value(QStringLiteral("path")).toString().endsWith(QLatin1String("/stop")) ? 1 : 0;
    EXPECT_EQ(stops, 1);
    // Two periods, in which a heartbeat loop started by mistake would have sent a beat.
    test::spinFor(400ms);
    EXPECT_TRUE(api->beats.empty());
}

TEST_F(SessionTest, AStartRefusedOnceIsRetriedWithARefreshedToken)
{
    // Only the server considers the token expired; the provider still trusts its own expiry time,
    // so the first request goes out and is refused.
    test::adminCall(base, "POST", QStringLiteral("expire"), { { "access", true } });
    const auto info = start();
    ASSERT_TRUE(info);
    const QJsonArray opened = test::requestLog(base, QStringLiteral("sessions"));
    // The log gives the oldest first, so this is the refused attempt followed by the repeated one,
    // with a single refresh in between.
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(test::statusOf(opened[0]), 401);
    EXPECT_EQ(test::statusOf(opened[1]), 200);
    EXPECT_EQ(requestsTo(QStringLiteral("auth/refresh")), 1);
}

TEST_F(SessionTest, StartFailuresAreMapped)
{
    struct Case {
        int status;
        int times;
        std::function<bool(const std::exception_ptr&)> expected;
    };
    // Builds a check for one kind. An exception of another type gives false and not a new throw,
    // so the test reports a plain mismatch.
    auto isFailure = [](BackendFailure::Kind kind) {
        return [kind](const std::exception_ptr& e) {
            try {
                std::rethrow_exception(e);
            } catch (const BackendFailure& b) {
                return b.kind() == kind;
            } catch (...) {
            }
            return false;
        };
    };
    // Statuses with a meaning for the user become a BackendFailure, while a plain 500 stays the
    // AccountError from the client. The 401 is set twice because the service retries once with a
    // refreshed token.
    const std::vector<Case> cases {
        { 401, 2, isFailure(BackendFailure::Kind::signInRequired) },
        { 429, 1, isFailure(BackendFailure::Kind::rateLimited) },
        { 426, 1, isFailure(BackendFailure::Kind::updateRequired) },
        { 500, 1, [](const std::exception_ptr& e) {
             try {
                 std::rethrow_exception(e);
             } catch (const AccountError& a) {
                 return a == AccountError::server(500, std::nullopt);
             } catch (...) {
             }
             return false;
         } },
    };
    // The cases share one service, so each failed start must leave it ready for the next. Every
    // case uses up its failures, two for 401 and one for the others, so none spills over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        fail(QStringLiteral("sessions"), c.status, c.times);
        std::exception_ptr error;
        try {
            start();
        } catch (...) {
            error = std::current_exception();
        }
        // A start that succeeded or timed out leaves no exception and stops the test here.
        ASSERT_TRUE(error);
        EXPECT_TRUE(c.expected(error));
        EXPECT_FALSE(service->isActive());
        EXPECT_EQ(credentials->sessionID(), std::nullopt);
    }
}

TEST_F(SessionTest, ASecondStartForgetsTheFirstSession)
{
    const auto first = start();
    ASSERT_TRUE(first);
    const auto second = start();
    ASSERT_TRUE(second);
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(credentials->sessionID(), second->id);
    // If the first session's loop were still alive, its next beat would find the session ended and
    // report an event.
    test::adminCall(base, "POST", QStringLiteral("end-session"), { { "session_id", first->id } });
    test::spinFor(500ms);
    EXPECT_TRUE(events->empty());
    // The first session is dropped, not closed: the service sends neither a stop nor a beat for
    // it. The second start comes before the first beat would be due.
    EXPECT_EQ(requestsTo(QStringLiteral("sessions/") + first->id + QStringLiteral("/stop")), 0);
    EXPECT_EQ(requestsTo(QStringLiteral("sessions/") + first->id + QStringLiteral("/heartbeat")), 0);
}

// What the backend's proxies see: the model proxy needs "X-Session-Id", the speech proxy "session_id".
QCoro::Task<int> modelRequest(QUrl base, std::shared_ptr<BackendCredentials> credentials)
{
    const QString token = co_await credentials->accessToken();
    QNetworkAccessManager manager;
    QNetworkRequest request(base.resolved(QUrl(QStringLiteral("llm/v1/chat/completions"))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    // Without an open session the header is left out altogether, which the proxy answers with 403.
    if (const auto id = credentials->sessionID())
        request.setRawHeader("X-Session-Id", id->toUtf8());
    QNetworkReply* reply = manager.post(request, QByteArrayLiteral(R"({"messages":[{"role":"user","content":"Hi?"}]})"));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Blocks inside the coroutine, but the nested loop keeps network events flowing, so the
    // function reaches co_return without suspending here.
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    co_return status;
}

QCoro::Task<bool> speechConnects(QUrl base, std::shared_ptr<BackendCredentials> credentials)
{
    const QString token = co_await credentials->accessToken();
    QUrl url = base.resolved(QUrl(QStringLiteral("stt/v1/listen")));
    // QWebSocket needs a WebSocket scheme, while the base is the address used for HTTP.
    url.setScheme(QStringLiteral("ws"));
    QUrlQuery query;
    // With no open session the item is sent with an empty value.
    query.addQueryItem(QStringLiteral("session_id"), credentials->sessionID().value_or(QString()));
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QWebSocket socket;
    bool connected = false;
    QEventLoop loop;
    // Only an accepted handshake sets the flag; a disconnect or the timer ends the wait with it
    // still false.
    QObject::connect(&socket, &QWebSocket::connected, &loop, [&] { connected = true; loop.quit(); });
    QObject::connect(&socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    // Bounds the wait if the socket signals neither way. The loop is the context, so a timer still
    // pending at return is dropped with it.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    socket.open(request);
    loop.exec();
    socket.abort();
    co_return connected;
}

TEST_F(SessionTest, TheOpenSessionsIdTravelsToTheProxies)
{
    // Both proxies are tried before a session exists, to show that it is the session ID that opens
    // them and not the token.
    EXPECT_EQ(runUntilDone(modelRequest(base, credentials)), 403);
    EXPECT_EQ(runUntilDone(speechConnects(base, credentials)), false);
    const auto info = start();
    ASSERT_TRUE(info);
    EXPECT_EQ(runUntilDone(modelRequest(base, credentials)), 200);
    EXPECT_EQ(runUntilDone(speechConnects(base, credentials)), true);
    const QJsonArray chats = test::requestLog(base, QStringLiteral("llm/v1/chat/completions"));
    ASSERT_EQ(chats.size(), 2);
    // Index 1 is the request made with the session; the refused one from before the start is at
    // index 0.
    EXPECT_EQ(test::headerOf(chats[1], "x-session-id"), info->id);
    const QJsonArray listens = test::requestLog(base, QStringLiteral("stt/v1/listen"));
    ASSERT_EQ(listens.size(), 2);
    EXPECT_EQ(QUrlQuery(listens[1].toObject().value(QStringLiteral("query")).toString()).queryItemValue(QStringLiteral("session_id")),
              info->id);
    ASSERT_TRUE(runUntilDone(stopOf(service)));
    // Stopping clears the shared box, so the next request goes without an ID and is refused again.
    EXPECT_EQ(runUntilDone(modelRequest(base, credentials)), 403);
}

} // namespace
