#include "Account/AccountClient.h"
#include "AccountTestSupport.h"
#include "Async/Async.h"
#include "Core/AppVersion.h"
#include "Core/NotificationCenter.h"
#include "support/RunUntilDone.h"
#include "support/StandinBackendFixture.h"
#include "support/StandinHttpServer.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTimer>
#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::adminCall;
using tessary::test::kEmail;
using tessary::test::runUntilDone;

namespace {

// The log comes in the order the requests arrived, so tests index it by position. The admin calls
// that set up a fault or a delay are not in it.
QJsonArray requests(const QUrl& base)
{
    return adminCall(base, "GET", QStringLiteral("requests")).value(QStringLiteral("requests")).toArray();
}

// The log keeps a body as text, which is parsed again here. Text that is no JSON object, an empty
// one included, gives an empty object, so this alone cannot tell "{}" from no body.
QJsonObject bodyOf(const QJsonValue& request)
{
    return QJsonDocument::fromJson(request.toObject().value(QStringLiteral("body")).toString().toUtf8()).object();
}

// JSON keys are matched by case, and the tests ask for header names in lower case. A header that
// was not sent gives an empty string.
QString headerOf(const QJsonValue& request, const char* name)
{
    return request.toObject().value(QStringLiteral("headers")).toObject().value(QLatin1String(name)).toString();
}

class AccountClientTest : public test::StandinTest {
protected:
    // Without a device the client has no identity to send when it verifies a code.
    AccountClient client(std::optional<DeviceIdentity> device = std::nullopt) const
    {
        return AccountClient(base, nullptr, std::move(device));
    }
};

// Carries every result out of the coroutine. The ASSERT macros leave a function with a plain
// return, which a coroutine does not allow, so the checks are made by the test afterwards.
struct Flow {
    PublicConfig config;
    TokenPair first;
    AccountInfo me;
    QList<AccountDevice> devices;
    SessionStart session;
    SessionHeartbeat beat;
    TokenPair refreshed;
    // Stays empty if the second use of the refresh token was accepted; afterLogout likewise if the
    // access token still worked.
    std::optional<AccountError> reuse;
    std::optional<AccountError> afterLogout;
};

QCoro::Task<Flow> signIn(AccountClient client, test::StandinBackendProcess* standin)
{
    Flow f;
    f.config = co_await client.fetchPublicConfig();
    co_await client.requestOTP(kEmail, QString());
    QString code;
    for (int i = 0; i < 200 && code.isEmpty(); ++i) {
        co_await async::sleepFor(std::chrono::milliseconds(10), {});
        code = standin->printedCode(kEmail);
    }
    f.first = co_await client.verifyOTP(kEmail, code);
    f.me = co_await client.me(f.first.accessToken);
    f.devices = co_await client.devices(f.first.accessToken);
    f.session = co_await client.startSession(f.first.accessToken);
    f.beat = co_await client.heartbeat(f.session.sessionID, f.first.accessToken);
    co_await client.stopSession(f.session.sessionID, f.first.accessToken);
    f.refreshed = co_await client.refresh(f.first.refreshToken);
    try {
        // This refresh token was spent by the call just above, so using it again must be refused
        // as reused.
        co_await client.refresh(f.first.refreshToken);
    } catch (const AccountError& e) {
        f.reuse = e;
    }
    co_await client.logout(f.refreshed.refreshToken, f.refreshed.accessToken);
    // With neither token the request still goes out, without a bearer header and with an empty
    // object as its body.
    co_await client.logout(std::nullopt, std::nullopt);
    try {
        // The access token had not been replaced or refused before, so an error here comes from
        // the logout.
        co_await client.me(f.refreshed.accessToken);
    } catch (const AccountError& e) {
        f.afterLogout = e;
    }
    co_return f;
}

TEST_F(AccountClientTest, AWholeSignInSpeaksTheWire)
{
    const DeviceIdentity device { QStringLiteral("7d444840-9dc0-11d1-b245-5ffdce74fad2"), QStringLiteral("Test box") };
    const auto flow = runUntilDone(signIn(client(device), &standin), std::chrono::seconds(20));
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->config, PublicConfig());
    EXPECT_EQ(flow->me.email, kEmail);
    ASSERT_EQ(flow->devices.size(), 1);
    EXPECT_EQ(flow->devices[0].deviceID, device.id);
    EXPECT_EQ(flow->devices[0].name, device.name);
    EXPECT_TRUE(flow->devices[0].current);
    EXPECT_TRUE(flow->beat.active);
    // A refresh replaces the refresh token too, not just the access token.
    EXPECT_NE(flow->refreshed.refreshToken, flow->first.refreshToken);
    EXPECT_EQ(flow->reuse, AccountError::refreshRejected(true));
    EXPECT_EQ(flow->afterLogout, AccountError(AccountError::Kind::unauthorized));

    const QJsonArray log = requests(base);
    struct Expected {
        const char* method;
        QString path;
        bool bearer;
        QStringList bodyKeys; // empty list with hasBody: an empty object
        bool hasBody;
    };
    const QString sid = flow->session.sessionID;
    // One entry for each call in signIn, refused ones included: auth/refresh stands twice and me
    // appears again at the end. QJsonObject returns its keys sorted, so the body keys must be
    // listed alphabetically, as in code, device_id, device_name, email.
    const QList<Expected> expected {
        { "GET", QStringLiteral("config"), false, {}, false },
        { "POST", QStringLiteral("auth/otp/request"), false, { "email" }, true },
        { "POST", QStringLiteral("auth/otp/verify"), false, { "code", "device_id", "device_name", "email" }, true },
        { "GET", QStringLiteral("me"), true, {}, false },
        { "GET", QStringLiteral("me/devices"), true, {}, false },
        { "POST", QStringLiteral("sessions"), true, {}, true },
        { "POST", QStringLiteral("sessions/") + sid + QStringLiteral("/heartbeat"), true, {}, true },
        { "POST", QStringLiteral("sessions/") + sid + QStringLiteral("/stop"), true, {}, true },
        { "POST", QStringLiteral("auth/refresh"), false, { "refresh_token" }, true },
        { "POST", QStringLiteral("auth/refresh"), false, { "refresh_token" }, true },
        { "POST", QStringLiteral("auth/logout"), true, { "refresh_token" }, true },
        { "POST", QStringLiteral("auth/logout"), false, {}, true },
        { "GET", QStringLiteral("me"), true, {}, false },
    };
    // Stops the test on a different count, since the loop below reads both lists by the same
    // index.
    ASSERT_EQ(log.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        const QJsonValue r = log[i];
        SCOPED_TRACE(expected[i].path.toStdString());
        EXPECT_EQ(r.toObject().value(QStringLiteral("method")).toString(), QLatin1String(expected[i].method));
        EXPECT_EQ(r.toObject().value(QStringLiteral("path")).toString(), expected[i].path);
        EXPECT_TRUE(r.toObject().value(QStringLiteral("query")).toString().isEmpty());
        EXPECT_EQ(headerOf(r, "x-app-version"), AppVersion::current());
        EXPECT_EQ(headerOf(r, "accept"), QStringLiteral("application/json"));
        // Compared in both directions: a bearer header on a call that should not carry one fails
        // as well, for example on auth/refresh.
        EXPECT_EQ(headerOf(r, "authorization").startsWith(QLatin1String("Bearer ")), expected[i].bearer);
        EXPECT_EQ(headerOf(r, "content-type") == QLatin1String("application/json"), expected[i].hasBody);
        if (expected[i].hasBody) {
            // Tells an empty object from a missing body, which would both give an empty key list
            // below.
            EXPECT_EQ(r.toObject().value(QStringLiteral("body")).toString().isEmpty(), false);
            QStringList keys = bodyOf(r).keys();
            EXPECT_EQ(keys, expected[i].bodyKeys);
        }
    }
    // Entry 2 is the code verification, the one call that names the device.
    EXPECT_EQ(bodyOf(log[2]).value(QStringLiteral("device_name")).toString(), device.name);
    // The log holds tokens in redacted form, so the expected one goes through the same function
    // before the two are compared.
    EXPECT_EQ(headerOf(log[3], "authorization"),
        QStringLiteral("Bearer ") + test::redacted(flow->first.accessToken));
    // The code was written to the stand-in's output.
    EXPECT_FALSE(standin.printedCode(kEmail).isEmpty());
}

// Fetches the configuration, asks for a code with a captcha token and verifies it, then returns
// the site key, or an empty string if the server named none.
QCoro::Task<QString> captchaAndNoDevice(AccountClient client, test::StandinBackendProcess* standin)
{
    const AuthConfig auth = co_await client.fetchAuthConfig();
    co_await client.requestOTP(kEmail, QStringLiteral("widget-token"));
    QString code;
    for (int i = 0; i < 200 && code.isEmpty(); ++i) {
        co_await async::sleepFor(std::chrono::milliseconds(10), {});
        code = standin->printedCode(kEmail);
    }
    co_await client.verifyOTP(kEmail, code);
    co_return auth.turnstileSiteKey.value_or(QString());
}

TEST(AccountClientCaptchaTest, SendsTheTokenOnlyWhenGivenAndNoDeviceWithoutIdentity)
{
    // Starts its own process because the site key is a command line option, which the shared
    // fixture does not pass.
    test::StandinBackendProcess standin({ QStringLiteral("--turnstile-site-key"), QStringLiteral("site-key") });
    const QUrl base = standin.waitForAddress();
    ASSERT_TRUE(base.isValid());
    EXPECT_EQ(runUntilDone(captchaAndNoDevice(AccountClient(base), &standin)).value(), QStringLiteral("site-key"));
    const QJsonArray log = requests(base);
    ASSERT_EQ(log.size(), 3);
    EXPECT_EQ(bodyOf(log[1]).value(QStringLiteral("turnstile_token")).toString(),
        test::redacted(QStringLiteral("widget-token")));
    // The client was built without a device identity, so both device keys must be absent rather
    // than sent empty.
    EXPECT_EQ(bodyOf(log[2]).keys(), (QStringList { "code", "email" }));
}

// --- reply mapping -------------------------------------------------------------------------------

struct MappingCase {
    // Becomes the end of the test's name, so it must be unique within the list and made of
    // letters, digits or underscores.
    const char* name;
    const char* path; // the stand-in path that fails
    int status;
    const char* body;
    // A reply header as name and value, for the cases that depend on one.
    std::optional<std::pair<const char*, const char*>> header;
    AccountError expected;
};

// Picks the client call that requests the given path; a path not listed here ends in me(), so a
// new path in the table needs a branch of its own. An empty result means that the call succeeded,
// and exceptions other than AccountError pass through.
QCoro::Task<std::optional<AccountError>> callFor(AccountClient client, QString path)
{
    try {
        if (path == QLatin1String("auth/refresh"))
            co_await client.refresh(QStringLiteral("r"));
        else if (path == QLatin1String("auth/otp/request"))
            co_await client.requestOTP(kEmail);
        else if (path == QLatin1String("sessions/s1/stop"))
            co_await client.stopSession(QStringLiteral("s1"), QStringLiteral("t"));
        else
            co_await client.me(QStringLiteral("t"));
    } catch (const AccountError& e) {
        co_return e;
    }
    co_return std::nullopt;
}

class ReplyMappingTest : public AccountClientTest, public ::testing::WithParamInterface<MappingCase> { };

TEST_P(ReplyMappingTest, MapsTheReplyToItsError)
{
    const MappingCase& c = GetParam();
    QJsonObject fault { { QStringLiteral("path"), QLatin1String(c.path) }, { QStringLiteral("status"), c.status },
                        { QStringLiteral("body"), QLatin1String(c.body) } };
    if (c.header)
        fault.insert(QStringLiteral("headers"), QJsonObject { { QLatin1String(c.header->first), QLatin1String(c.header->second) } });
    adminCall(base, "POST", QStringLiteral("fail"), fault);
    const auto error = runUntilDone(callFor(client(), QLatin1String(c.path)));
    ASSERT_TRUE(error);
    // The outer optional was checked above; the inner one is empty when the call succeeded, which
    // fails the comparison and prints "no error".
    EXPECT_EQ(*error, c.expected) << (*error ? (*error)->what() : "no error");
}

using K = AccountError::Kind;
// An error code in the body goes before the path: token_reused on me still gives
// refreshRejected(true). Without a code the path decides, so a bare 401 is a rejected refresh on
// auth/refresh but plain unauthorized on me. An unknown code is kept in the server error, and a
// page that is not JSON gives none. A redirect to another origin is reported as a 302 and not
// followed. A 200 whose body cannot be read as expected is a badResponse.
INSTANTIATE_TEST_SUITE_P(Replies, ReplyMappingTest, ::testing::Values(
    MappingCase { "RefreshWithoutBody", "auth/refresh", 401, "", {}, AccountError::refreshRejected(false) },
    MappingCase { "MeWithoutBody", "me", 401, "", {}, AccountError(K::unauthorized) },
    MappingCase { "ReusedAnywhere", "me", 401, R"({"error":"token_reused"})", {}, AccountError::refreshRejected(true) },
    MappingCase { "InvalidToken", "me", 401, R"({"error":"invalid_token"})", {}, AccountError::refreshRejected(false) },
    MappingCase { "InvalidCode", "me", 401, R"({"error":"invalid_code"})", {}, AccountError(K::invalidCode) },
    MappingCase { "NestedInvalidEmail", "auth/otp/request", 400, R"({"error":{"code":"invalid_email"}})", {}, AccountError(K::invalidEmail) },
    MappingCase { "CaptchaRequired", "auth/otp/request", 400, R"({"error":"captcha_required"})", {}, AccountError(K::captchaRequired) },
    MappingCase { "CaptchaFailed", "auth/otp/request", 400, R"({"error":"captcha_failed"})", {}, AccountError(K::captchaFailed) },
    MappingCase { "OtherCode400", "auth/otp/request", 400, R"({"error":"nope"})", {}, AccountError::server(400, QStringLiteral("nope")) },
    MappingCase { "Bare400", "auth/otp/request", 400, "", {}, AccountError::server(400, std::nullopt) },
    MappingCase { "SignupSiteOnly", "auth/otp/request", 403, R"({"error":"signup_site_only"})", {}, AccountError(K::signupSiteOnly) },
    MappingCase { "CaptchaUnavailable", "auth/otp/request", 503, R"({"error":"captcha_unavailable"})", {}, AccountError(K::captchaUnavailable) },
    MappingCase { "Bare503", "me", 503, "", {}, AccountError::server(503, std::nullopt) },
    MappingCase { "RetryAfter", "me", 429, "", std::make_pair("Retry-After", "30"), AccountError::rateLimited(30) },
    MappingCase { "NoRetryAfter", "me", 429, "", {}, AccountError::rateLimited(std::nullopt) },
    MappingCase { "HtmlPage", "me", 500, "<html><body>oops</body></html>", {}, AccountError::server(500, std::nullopt) },
    MappingCase { "OffOriginRedirect", "me", 302, "", std::make_pair("Location", "http://localhost:9/elsewhere"), AccountError::server(302, std::nullopt) },
    MappingCase { "NotJsonOk", "me", 200, "<html>", {}, AccountError(K::badResponse) },
    MappingCase { "MissingKeyOk", "me", 200, R"({"email":5})", {}, AccountError(K::badResponse) },
    MappingCase { "EmptyStopReply", "sessions/s1/stop", 200, "", {}, AccountError(K::badResponse) }),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return std::string(info.param.name); });

TEST_F(AccountClientTest, UpdateDemandPostsTheNotificationFirst)
{
    // Stays empty unless the notification arrives, so a missing one is told from one with an empty
    // map.
    std::optional<QVariantMap> posted;
    const auto connection = QObject::connect(&NotificationCenter::instance(), &NotificationCenter::appUpdateRequired,
                                             [&posted](const QVariantMap& info) { posted = info; });
    // The address in the reply has a space on either side, and the error and the notification must
    // both carry it trimmed.
    adminCall(base, "POST", QStringLiteral("fail"),
              { { "path", "me" }, { "status", 426 }, { "body", R"({"update_url":" https://get.example/app "})" } });
    const auto error = runUntilDone(callFor(client(), QStringLiteral("me")));
    // The slot writes to a local variable by reference, and the notification centre outlives this
    // test, so the connection has to end here.
    QObject::disconnect(connection);
    ASSERT_TRUE(error && *error);
    EXPECT_EQ(**error, AccountError::updateRequired(QUrl(QStringLiteral("https://get.example/app"))));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->value(QStringLiteral("updateURL")).toUrl(), QUrl(QStringLiteral("https://get.example/app")));
}

TEST_F(AccountClientTest, StandinRefusesOldVersionsWith426)
{
    adminCall(base, "POST", QStringLiteral("config"), { { "min_app_version", "999.0" } });
    const auto error = runUntilDone(callFor(client(), QStringLiteral("me")));
    ASSERT_TRUE(error && *error);
    EXPECT_EQ((*error)->kind(), K::updateRequired);
}

// Returns the error of a revocation, or nothing if it went through.
QCoro::Task<std::optional<AccountError>> revoke(AccountClient client, QString id)
{
    try {
        co_await client.revokeDevice(id, QStringLiteral("t"));
    } catch (const AccountError& e) {
        co_return e;
    }
    co_return std::nullopt;
}

TEST_F(AccountClientTest, IdentifiersTravelAsOneEncodedSegment)
{
    // The fail command also serves to script a success: this path answers 200 with an empty
    // object. In "a/..?x" the slash becomes %2F and the question mark %3F, while the dots stay, so
    // the id remains a single path segment.
    adminCall(base, "POST", QStringLiteral("fail"), { { "path", "me/devices/a%2F..%3Fx" }, { "status", 200 }, { "body", "{}" } });
    EXPECT_EQ(runUntilDone(revoke(client(), QStringLiteral("a/..?x"))).value(), std::nullopt);
    // An empty id would leave no segment at all, and "." and ".." have a meaning of their own in a
    // path that encoding does not take away. The client refuses all three itself.
    for (const QString& bad : { QString(), QStringLiteral("."), QStringLiteral("..") })
        EXPECT_EQ(runUntilDone(revoke(client(), bad)).value(), AccountError(K::badResponse)) << bad.toStdString();
    const QJsonArray log = requests(base);
    ASSERT_EQ(log.size(), 1); // the refused ids were never sent
    EXPECT_EQ(log[0].toObject().value(QStringLiteral("method")).toString(), QStringLiteral("DELETE"));
    EXPECT_EQ(log[0].toObject().value(QStringLiteral("path")).toString(), QStringLiteral("me/devices/a%2F..%3Fx"));
}

// Names the way a call ended. Cancelled has its own handler, so a cancellation that came out as a
// network AccountError would show as "network" and fail the test.
QCoro::Task<std::string> outcome(AccountClient client, std::stop_token stop)
{
    try {
        co_await client.me(QStringLiteral("t"), stop);
    } catch (const async::Cancelled&) {
        co_return "cancelled";
    } catch (const AccountError& e) {
        co_return e.kind() == K::network ? "network" : "other";
    }
    co_return "ok";
}

// Returns the error of a single me() call, for the test that needs the whole error and not just
// its kind.
QCoro::Task<std::optional<AccountError>> meError(AccountClient client)
{
    try {
        co_await client.me(QStringLiteral("t"), {});
    } catch (const AccountError& e) {
        co_return e;
    }
    co_return std::nullopt;
}

TEST_F(AccountClientTest, CancellationIsNotANetworkFailure)
{
    // The reply is delayed by three seconds and the stop is asked for after 100 ms, so the call is
    // surely still waiting when it comes.
    adminCall(base, "POST", QStringLiteral("stall"), { { "path", "me" }, { "ms", 3000 } });
    std::stop_source stop;
    QTimer::singleShot(100, [&stop] { stop.request_stop(); });
    EXPECT_EQ(runUntilDone(outcome(client(), stop.get_token())).value(), "cancelled");
}

TEST(AccountClientNetworkTest, NoServerIsANetworkFailure)
{
    // Port 0 lets the system pick a free port. Closing the probe leaves a port number on which
    // nothing listens, so the connection is refused.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    const AccountClient client(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
    EXPECT_EQ(runUntilDone(outcome(client, {})).value(), "network");
}

// A server that never ends its body is cut off at the session's bound: the reply cannot be read.
TEST(AccountClientNetworkTest, EndlessBodyIsABadResponse)
{
    test::StandinHttpServer server;
    ASSERT_TRUE(server.listen());
    // The body opens as a proper JSON object, with a string that is never closed.
    test::StandinHttpServer::Response endless = test::StandinHttpServer::Response::json(200, "{\"id\":\"");
    // Blocks of 64 KiB of the same letter follow the opening, so the string grows without the JSON
    // ever being complete.
    endless.endless = QByteArray(64 * 1024, 'x');
    server.on("GET", QStringLiteral("/me"), endless);
    const AccountClient client(server.url(QStringLiteral("/")));
    // Data keeps arriving, so this is no silence on the network: the expected error is
    // badResponse. The run gets 20 seconds, as the client has to reach its bound first.
    EXPECT_EQ(runUntilDone(meError(client), std::chrono::seconds(20)).value(),
        AccountError(AccountError::Kind::badResponse));
}

TEST(AccountClientNetworkTest, SilenceBeyondTheRequestLimitIsANetworkFailure)
{
    test::StandinBackendProcess standin;
    const QUrl base = standin.waitForAddress();
    ASSERT_TRUE(base.isValid());
    adminCall(base, "POST", QStringLiteral("stall"), { { "path", "me" }, { "ms", 3000 } });
    AccountClientTiming timing;
    // The server waits 3000 ms and the client only 200, so the client's limit must end the call.
    // No stop was requested, hence "network" and not "cancelled".
    timing.requestTimeout = std::chrono::milliseconds(200);
    EXPECT_EQ(runUntilDone(outcome(AccountClient(base, nullptr, std::nullopt, timing), {})).value(), "network");
}

} // namespace
