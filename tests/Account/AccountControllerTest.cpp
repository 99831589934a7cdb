#include "Account/AccountController.h"
#include "Account/FileTokenStore.h"
#include "AccountTestSupport.h"
#include "Async/QtCompat.h"
#include "Core/AppVersion.h"
#include "Core/BackendFailure.h"
#include "support/RunUntilDone.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tessary;
using namespace std::chrono_literals;
using tessary::test::failing;
using tessary::test::runUntilDone;
using tessary::test::ScriptedAPI;

namespace {

// The same text is expected in two situations: when no check token is at hand, so no request is
// sent, and when the server refuses the token.
const QString kCaptchaText = QStringLiteral("The human check failed. Wait for the check to refresh and press Get code again.");

// The token texts are built from the name, so recorded arguments show which pair was used: "old"
// gives access-old and refresh-old. The access token lasts accessLeft seconds, an hour by default,
// and the refresh token a day, so neither runs out during a test.
TokenPair freshPair(const QString& name, qint64 accessLeft = 3600)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return TokenPair { QStringLiteral("access-") + name, now.addSecs(accessLeft), QStringLiteral("refresh-") + name,
                       now.addSecs(86400) };
}

// The creation time is fixed and the optional last-seen time stays empty, so the value does not
// depend on when the test runs.
AccountDevice device(const QString& id, bool current)
{
    return AccountDevice { id, QStringLiteral("Box ") + id,
        QDateTime::fromSecsSinceEpoch(1'700'000'000, async::utc()), std::nullopt, current };
}

// These wrappers take their parameters by value because a coroutine copies them into its frame. A
// reference to a temporary string would dangle once the task is suspended.
QCoro::Task<bool> requestCode(QPointer<AccountController> c, QString email) { co_return co_await c->requestCode(email); }
QCoro::Task<void> verify(QPointer<AccountController> c, QString code) { co_await c->verify(code); }
QCoro::Task<void> refreshInfo(QPointer<AccountController> c) { co_await c->refreshInfo(); }
QCoro::Task<void> refreshDevices(QPointer<AccountController> c) { co_await c->refreshDevices(); }
QCoro::Task<void> revoke(QPointer<AccountController> c, AccountDevice d) { co_await c->revokeDevice(d); }
QCoro::Task<void> signOut(QPointer<AccountController> c) { co_await c->signOut(); }
QCoro::Task<void> loadAuthConfig(QPointer<AccountController> c) { co_await c->loadAuthConfig(); }

// Google Test builds a new fixture object for each test, so the scripted api starts with no queued
// outcomes and its call counts at zero.
class ControllerTest : public ::testing::Test {
protected:
    // Without a store, the tokens in stored go into an in-memory one, and the controller then
    // starts signed in. A store that is passed in wins, and stored is ignored.
    void make(std::optional<StoredTokens> stored = std::nullopt, std::shared_ptr<TokenStore> store = nullptr)
    {
        if (!store)
            store = std::make_shared<InMemoryTokenStore>(std::move(stored));
        // The last argument is the address that UpdatePolicy expects as the fallback when an
        // update demand brings none.
        controller = std::make_unique<AccountController>(api, store, &QDateTime::currentDateTimeUtc, InterviewSessionTiming {},
                                                         QUrl(QStringLiteral("https://backend.example/")));
        test::spinFor(10ms); // the state observer starts
    }
    void TearDown() override
    {
        // The controller goes first, then the loop runs briefly so that work it left behind can
        // finish while api still exists.
        controller.reset();
        test::spinFor(20ms);
    }
    QPointer<AccountController> c() { return controller.get(); }
    // Signed out, at the code step for kEmail.
    void atCodeStep()
    {
        make();
        ASSERT_EQ(runUntilDone(requestCode(c(), test::kEmail)), true);
        ASSERT_EQ(controller->step(), AccountController::Step::code(test::kEmail));
    }

    std::shared_ptr<ScriptedAPI> api = std::make_shared<ScriptedAPI>();
    std::unique_ptr<AccountController> controller;
};

// Follows the checks made before a code request leaves: first the address, then the captcha token.
// The call counter shows which requests were stopped locally.
TEST_F(ControllerTest, CodeRequestsCheckTheAddressAndTheCaptchaFirst)
{
    make();
    EXPECT_EQ(controller->state(), AccountState::signedOut(SignedOutReason::notSignedIn));
    // Nothing is left of this address after trimming, so it is refused as invalid without a server
    // call.
    EXPECT_EQ(runUntilDone(requestCode(c(), QStringLiteral(" \n\t "))), false);
    EXPECT_EQ(controller->message(), QStringLiteral("Invalid email address."));
    EXPECT_EQ(api->requestCodes.calls, 0);

    // A configured site key makes a token necessary. Until didReceive brings one, canRequestCode
    // is false and a request ends with the captcha text.
    controller->captcha()->configure(QStringLiteral("site-key"));
    EXPECT_FALSE(controller->canRequestCode(test::kEmail));
    EXPECT_EQ(runUntilDone(requestCode(c(), test::kEmail)), false);
    EXPECT_EQ(controller->message(), kCaptchaText);
    EXPECT_EQ(api->requestCodes.calls, 0);

    controller->captcha()->didReceive(QStringLiteral("check-1"));
    EXPECT_TRUE(controller->canRequestCode(test::kEmail));
    // The spaces and the newline around the address must be gone both in what the api receives and
    // in the code step.
    EXPECT_EQ(runUntilDone(requestCode(c(), QStringLiteral("  ") + test::kEmail + QStringLiteral("\n"))), true);
    EXPECT_EQ(api->requestCodes.arguments, QStringList { test::kEmail });
    EXPECT_EQ(api->captchaTokens, QStringList { QStringLiteral("check-1") });
    EXPECT_EQ(controller->step(), AccountController::Step::code(test::kEmail));
    EXPECT_EQ(controller->message(), std::nullopt);
    // The token was used up: a resend needs a fresh one.
    EXPECT_EQ(runUntilDone(requestCode(c(), test::kEmail)), false);
    EXPECT_EQ(controller->message(), kCaptchaText);
    // Still one call: the resend was stopped before it reached the api.
    EXPECT_EQ(api->requestCodes.calls, 1);
}

TEST_F(ControllerTest, ASecondRequestWhileBusyIsRefused)
{
    make();
    // The hold keeps the first request waiting inside the api until it is fired, which gives the
    // test a stretch of time in which the controller is busy.
    api->requestCodes.hold.emplace();
    // The first request is spawned rather than run to its end, since it cannot end before the hold
    // is fired further down.
    auto first = async::spawn(QCoreApplication::instance(), &requestCode, c(), test::kEmail);
    // Gives the first request time to reach the api, so the second one really meets a busy
    // controller.
    test::spinFor(20ms);
    EXPECT_TRUE(controller->isBusy());
    EXPECT_EQ(runUntilDone(requestCode(c(), QStringLiteral("other@example.com"))), false);
    EXPECT_EQ(api->requestCodes.calls, 1);
    api->requestCodes.hold->fire(true);
    // The handle is passed as a parameter and not captured, so it lives in the coroutine's own
    // frame and does not depend on the lambda object.
    auto join = [](async::TaskHandle<bool> h) -> QCoro::Task<bool> { co_return co_await h.join(); };
    EXPECT_EQ(runUntilDone(join(first)), true);
    EXPECT_FALSE(controller->isBusy());
    EXPECT_EQ(controller->step(), AccountController::Step::code(test::kEmail));
}

// Here a token is present, so the request does reach the server and is refused there. The refusal
// must bring a reload of the configuration, which replaces old-key with new-key.
TEST_F(ControllerTest, ACaptchaRefusalReloadsTheConfigurationFirst)
{
    make();
    controller->captcha()->configure(QStringLiteral("old-key"));
    controller->captcha()->didReceive(QStringLiteral("check"));
    api->requestCodes.outcomes.push_back(failing<ScriptedAPI::Void>(AccountError(AccountError::Kind::captchaFailed)));
    api->configs.otherwise = [] { return PublicConfig { AuthConfig(QStringLiteral("new-key")), {} }; };
    // Notes the busy flag at each message change. The expected single true means the message was
    // set once, while the operation was still running; the flag falls only after that.
    std::vector<bool> busyWhenMessageSet;
    QObject::connect(controller.get(), &AccountController::messageChanged, [&] { busyWhenMessageSet.push_back(controller->isBusy()); });
    EXPECT_EQ(runUntilDone(requestCode(c(), test::kEmail)), false);
    EXPECT_EQ(api->configs.calls, 1);
    EXPECT_EQ(controller->captcha()->siteKey(), QStringLiteral("new-key"));
    EXPECT_TRUE(controller->isAuthConfigLoaded());
    EXPECT_EQ(controller->message(), kCaptchaText);
    EXPECT_EQ(busyWhenMessageSet, std::vector<bool> { true });
    EXPECT_FALSE(controller->isBusy());
    // No code was sent, so the controller must stay at the address entry.
    EXPECT_EQ(controller->step(), AccountController::Step::emailEntry());
}

TEST_F(ControllerTest, VerificationMessagesAndTheStepBack)
{
    atCodeStep();
    // A blank code gets the same text as a code the server refuses, but without a call.
    runUntilDone(verify(c(), QStringLiteral(" \n ")));
    EXPECT_EQ(controller->message(), QStringLiteral("Wrong or expired code. Request a new one."));
    EXPECT_EQ(api->verifications.calls, 0);

    // A refusal by the server leaves the code step in place, so another code can be entered for
    // the same address.
    api->verifications.outcomes.push_back(failing<TokenPair>(AccountError(AccountError::Kind::invalidCode)));
    runUntilDone(verify(c(), QStringLiteral("123456")));
    EXPECT_EQ(controller->message(), QStringLiteral("Wrong or expired code. Request a new one."));
    EXPECT_EQ(controller->step(), AccountController::Step::code(test::kEmail));
    EXPECT_FALSE(controller->isBusy());
    EXPECT_FALSE(controller->isSignedIn());

    // Going back clears the message together with the step; otherwise the text about the wrong
    // code would stand beside the address field.
    controller->backToEmail();
    EXPECT_EQ(controller->step(), AccountController::Step::emailEntry());
    EXPECT_EQ(controller->message(), std::nullopt);
    runUntilDone(verify(c(), QStringLiteral("123456"))); // not at the code step: nothing
    EXPECT_EQ(api->verifications.calls, 1);
}

// A failing token store must not undo a sign-in that the server has accepted. The state is signed
// in, the account is loaded, and the message tells that the tokens were not saved.
TEST_F(ControllerTest, ASignInWhoseTokensCannotBeSavedStillHoldsAndLoadsTheAccount)
{
    QTemporaryDir dir;
    // A plain file is put where the store needs a folder, so nothing can be created below it,
    // whatever the permissions are. The temporary QFile closes at the end of the statement.
    ASSERT_TRUE(QFile(dir.filePath(QStringLiteral("Parlanta"))).open(QIODevice::WriteOnly));
    auto store = std::make_shared<FileTokenStore>(dir.filePath(QStringLiteral("Parlanta/x")), QStringLiteral("k"), std::nullopt);
    make(std::nullopt, store);
    ASSERT_EQ(runUntilDone(requestCode(c(), test::kEmail)), true);
    api->verifications.otherwise = [] { return freshPair(QStringLiteral("a")); };
    api->mes.otherwise = [] { return AccountInfo { test::kEmail }; };
    api->deviceLists.otherwise = [] { return QList<AccountDevice> { device(QStringLiteral("d1"), true) }; };
    // The code is trimmed before it is sent: the api records the address, a slash and 123456.
    runUntilDone(verify(c(), QStringLiteral(" 123456 ")));
    EXPECT_EQ(api->verifications.arguments, QStringList { test::kEmail + QStringLiteral("/123456") });
    EXPECT_EQ(controller->state(), AccountState::signedIn(test::kEmail));
    ASSERT_TRUE(controller->message());
    // The store's own error text is inserted, so the expectation does not rest on the wording of a
    // particular system error.
    const QString expected = QStringLiteral("Signed in, but the tokens were not saved (%1): the sign-in lasts until the app is closed.")
                                 .arg(controller->tokens()->storeError()->errorDescription());
    EXPECT_EQ(*controller->message(), expected);
    EXPECT_EQ(controller->step(), AccountController::Step::emailEntry());
    EXPECT_EQ(controller->info(), AccountInfo { test::kEmail });
    EXPECT_EQ(controller->devices().size(), 1);
    // Verification went on to load the account by itself, using the access token it had just
    // received.
    EXPECT_EQ(api->mes.arguments, QStringList { QStringLiteral("access-a") });
}

// One way for the server to reject a refresh token: reused goes into the rejection, while reason
// and message are what the controller must show for it.
struct DropCase {
    bool reused;
    SignedOutReason reason;
    QString message;
};

// WithParamInterface adds only the parameter, so the fixture can keep ControllerTest as its single
// ::testing::Test base and use make() and api.
class ControllerDropTest : public ControllerTest, public ::testing::WithParamInterface<DropCase> { };

TEST_P(ControllerDropTest, AProviderSignOutClearsTheAccountWithItsMessage)
{
    // Stored tokens put the controller in the signed-in state without a code request.
    make(StoredTokens(freshPair(QStringLiteral("old"), 3600), test::kEmail));
    api->mes.otherwise = [] { return AccountInfo { test::kEmail }; };
    api->deviceLists.otherwise = [] { return QList<AccountDevice> { device(QStringLiteral("d1"), true) }; };
    // Fills the account and the device list first; only then does finding them empty later prove
    // that the sign-out cleared them.
    runUntilDone(refreshInfo(c()));
    runUntilDone(refreshDevices(c()));
    ASSERT_TRUE(controller->info());
    // The server refuses the token, then the refresh token.
    api->mes.outcomes.push_back(failing<AccountInfo>(AccountError(AccountError::Kind::unauthorized)));
    // Set as the standing answer, so no refresh can succeed from here on. The refused account call
    // leads to a refresh, and the rejected refresh ends the sign-in.
    api->refreshes.otherwise = failing<TokenPair>(AccountError::refreshRejected(GetParam().reused));
    runUntilDone(refreshInfo(c()));
    // Lets the event loop deliver the sign-out to the controller before its state is checked.
    test::spinFor(20ms);
    EXPECT_EQ(controller->state(), AccountState::signedOut(GetParam().reason));
    EXPECT_EQ(controller->message(), GetParam().message);
    EXPECT_EQ(controller->info(), std::nullopt);
    EXPECT_TRUE(controller->devices().isEmpty());
    EXPECT_EQ(controller->step(), AccountController::Step::emailEntry());
    // Signed out: nothing more is sent.
    const int mes = api->mes.calls;
    runUntilDone(refreshInfo(c()));
    runUntilDone(refreshDevices(c()));
    // The device is marked as not current, so it is the missing sign-in that stops the call and
    // not the rule about the current device, which DeviceRevocation covers.
    runUntilDone(revoke(c(), device(QStringLiteral("d2"), false)));
    EXPECT_EQ(api->mes.calls, mes);
    EXPECT_EQ(api->revocations.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Reasons, ControllerDropTest, ::testing::Values(
    DropCase { false, SignedOutReason::sessionExpired, QStringLiteral("Your session expired. Sign in again.") },
    DropCase { true, SignedOutReason::sessionRevoked, QStringLiteral("Your session was revoked on the server. Sign in again.") }));

// Bounds the retry after an unauthorized answer, so that a server which keeps refusing cannot
// cause an endless loop of refreshes.
TEST_F(ControllerTest, RecordFailuresAndOneRetryAfterUnauthorized)
{
    make(StoredTokens(freshPair(QStringLiteral("old"), 3600), test::kEmail));
    api->refreshes.otherwise = [] { return freshPair(QStringLiteral("new")); };
    // Refused twice: one refresh, one retry, then the operation ends.
    api->mes.outcomes = { failing<AccountInfo>(AccountError(AccountError::Kind::unauthorized)),
                          failing<AccountInfo>(AccountError(AccountError::Kind::unauthorized)) };
    runUntilDone(refreshInfo(c()));
    // The second call carries the refreshed token. After its refusal there is neither a third call
    // nor a second refresh, and the error text becomes the message.
    EXPECT_EQ(api->mes.arguments, (QStringList { QStringLiteral("access-old"), QStringLiteral("access-new") }));
    EXPECT_EQ(api->refreshes.calls, 1);
    EXPECT_EQ(controller->info(), std::nullopt);
    EXPECT_EQ(controller->message(), AccountError(AccountError::Kind::unauthorized).errorDescription());

    // The two refusals above are used up, so this call gets the rate limit at once. BackendFailure
    // is a different error type from AccountError, and its own message() is what must appear.
    api->mes.outcomes = { failing<AccountInfo>(BackendFailure::rateLimited(30)) };
    runUntilDone(refreshInfo(c()));
    EXPECT_EQ(controller->message(), BackendFailure::rateLimited(30).message());
    EXPECT_FALSE(controller->isBusy());
}

TEST_F(ControllerTest, DeviceRevocation)
{
    make(StoredTokens(freshPair(QStringLiteral("t")), test::kEmail));
    api->deviceLists.otherwise = [] { return QList<AccountDevice> { device(QStringLiteral("here"), true) }; };
    // The current device cannot be revoked this way: the call ends without a request, and without
    // loading the list, as the later count of one shows.
    runUntilDone(revoke(c(), device(QStringLiteral("here"), true)));
    EXPECT_EQ(api->revocations.calls, 0);

    // Only the first revocation fails. The next one finds the queue empty and succeeds.
    api->revocations.outcomes.push_back(failing<ScriptedAPI::Void>(AccountError::server(404, QStringLiteral("not_found"))));
    std::vector<bool> busy;
    QObject::connect(controller.get(), &AccountController::isBusyChanged, [&] { busy.push_back(controller->isBusy()); });
    runUntilDone(revoke(c(), device(QStringLiteral("other"), false)));
    EXPECT_EQ(api->revocations.arguments, QStringList { QStringLiteral("other/access-t") });
    EXPECT_EQ(controller->message(), AccountError::server(404, QStringLiteral("not_found")).errorDescription());
    EXPECT_EQ(api->deviceLists.calls, 1); // reloaded after the failure too
    // One rise and one fall: the flag must not drop between the failed revocation and the reload
    // of the list.
    EXPECT_EQ(busy, (std::vector<bool> { true, false }));

    // A successful revocation also removes the message left by the failed one.
    runUntilDone(revoke(c(), device(QStringLiteral("other"), false)));
    EXPECT_EQ(controller->message(), std::nullopt);
}

// The steps build on each other, because an update demand outlives policies that name no minimum.
// Each block therefore depends on what the one before it left behind.
TEST_F(ControllerTest, UpdatePolicy)
{
    make();
    const QString running = AppVersion::current();
    ASSERT_TRUE(AppVersion::parse(running)) << running.toStdString();
    const QUrl policyURL(QStringLiteral("https://example.com/download"));
    const QUrl fallback(QStringLiteral("https://backend.example/"));

    // A demand without an address while the policy had none takes the fallback; a later address does not
    // replace it.
    UpdateGate::report(std::nullopt);
    // The report does not go through the controller, which learns of it only when the event loop
    // runs.
    test::spinFor(10ms);
    EXPECT_EQ(controller->updateRequired(), UpdateRequirement { fallback });
    UpdateGate::report(QUrl(QStringLiteral("https://other.example/")));
    test::spinFor(10ms);
    EXPECT_EQ(controller->updateRequired(), UpdateRequirement { fallback });

    // No minimum: the demand stays; a minimum that is met lifts it.
    controller->apply(AppVersionPolicy(std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(controller->updateRequired());
    // The running version is at least 0.0.0, so this minimum counts as met.
    controller->apply(AppVersionPolicy(QStringLiteral("0.0.0"), std::nullopt, std::nullopt));
    EXPECT_EQ(controller->updateRequired(), std::nullopt);
    // A minimum above the running version demands it with the policy's address.
    controller->apply(AppVersionPolicy(QStringLiteral("999.0"), std::nullopt, policyURL));
    EXPECT_EQ(controller->updateRequired(), UpdateRequirement { policyURL });
    // Lifts the demand made by 999.0. The cases below carry no minimum and would leave it
    // standing.
    controller->apply(AppVersionPolicy(QStringLiteral("0.0.0"), std::nullopt, std::nullopt));

    // The first two members go into the policy, the last two are what the controller must report.
    struct Case {
        std::optional<QString> recommended;
        std::optional<QUrl> url;
        bool isRecommended;
        std::optional<QUrl> recommendedURL;
    };
    for (const Case& r : { Case { QStringLiteral("999.0"), std::nullopt, true, fallback },
                           Case { QStringLiteral("999.0"), policyURL, true, policyURL },
                           Case { std::nullopt, std::nullopt, false, std::nullopt },
                           Case { QStringLiteral("1.2.3.4"), std::nullopt, false, std::nullopt },
                           Case { QStringLiteral("0.0.0"), std::nullopt, false, std::nullopt } }) {
        // Adds the recommended version to a failure message, since all the cases share the same
        // two checks.
        SCOPED_TRACE(r.recommended.value_or(QStringLiteral("-")).toStdString());
        controller->apply(AppVersionPolicy(std::nullopt, r.recommended, r.url));
        EXPECT_EQ(controller->isUpdateRecommended(), r.isRecommended);
        EXPECT_EQ(controller->recommendedUpdateURL(), r.recommendedURL);
    }
    // An unparseable minimum demands nothing.
    controller->apply(AppVersionPolicy(QStringLiteral("1.x"), std::nullopt, std::nullopt));
    EXPECT_EQ(controller->updateRequired(), std::nullopt);
}

// A network error while loading the configuration stays silent and leaves no site key. Without a
// key a code request needs no token, as atCodeStep shows, so a failed load does not block the
// sign-in.
TEST_F(ControllerTest, AFailedConfigurationLoadStillCountsAsLoaded)
{
    make();
    api->configs.otherwise = failing<PublicConfig>(AccountError(AccountError::Kind::network));
    runUntilDone(loadAuthConfig(c()));
    EXPECT_TRUE(controller->isAuthConfigLoaded());
    EXPECT_EQ(controller->message(), std::nullopt);
    EXPECT_EQ(controller->captcha()->siteKey(), std::nullopt);
}

// Against the stand-in: the whole account flow with a captcha.
class ControllerStandinTest : public ::testing::Test {
protected:
    // The site key turns the human check on. The short heartbeat interval means that heartbeats
    // can arrive in the middle of a test.
    ControllerStandinTest() : standin({ "--turnstile-site-key", "site-key", "--heartbeat-interval", "0.2" }) { }
    void SetUp() override
    {
        base = standin.waitForAddress();
        // If no address came, the output of the process is printed as the reason.
        ASSERT_TRUE(base.isValid()) << standin.output().constData();
        // The name given here is the one the server later returns in the device list.
        client = std::make_shared<AccountClient>(base, nullptr, DeviceIdentity { QStringLiteral("7d444840-9dc0-11d1-b245-5ffdce74fad2"), QStringLiteral("Test box") });
        controller = std::make_unique<AccountController>(client, std::make_shared<InMemoryTokenStore>());
        test::spinFor(10ms);
    }
    void TearDown() override
    {
        controller.reset();
        test::spinFor(30ms);
    }

    // Declared first and so destroyed last: the process outlives the client and the controller
    // that talk to it.
    test::StandinBackendProcess standin;
    QUrl base;
    std::shared_ptr<AccountClient> client;
    std::unique_ptr<AccountController> controller;
};

// The service is held by value, so it stays alive while the coroutine is suspended in start().
QCoro::Task<InterviewSessionInfo> openSession(std::shared_ptr<InterviewSessionService> s)
{
    // A named local keeps the handler in the coroutine frame for as long as start() is awaited.
    std::function<void(InterviewSessionEvent)> onEvent = [](InterviewSessionEvent) {};
    co_return co_await s->start(onEvent);
}

TEST_F(ControllerStandinTest, SignsInBehindTheCaptchaLoadsTheAccountAndSignsOutAfterTheSession)
{
    QPointer<AccountController> c = controller.get();
    // The site key has to come from the server here, so the configuration is loaded before any
    // token is handed over.
    runUntilDone(loadAuthConfig(c));
    ASSERT_EQ(controller->captcha()->siteKey(), QStringLiteral("site-key"));
    controller->captcha()->didReceive(QStringLiteral("check-1"));
    ASSERT_EQ(runUntilDone(requestCode(c, test::kEmail)), true);
    // The stand-in takes each check token once: the same one again is refused, and the reload follows.
    controller->captcha()->didReceive(QStringLiteral("check-1"));
    EXPECT_EQ(runUntilDone(requestCode(c, test::kEmail)), false);
    EXPECT_EQ(controller->message(), kCaptchaText);

    // The refused resend left the controller at the code step. Otherwise verify would do nothing,
    // and the code from the first request could not sign in.
    runUntilDone(verify(c, test::otpFor(base, test::kEmail)));
    EXPECT_EQ(controller->state(), AccountState::signedIn(test::kEmail));
    EXPECT_EQ(controller->message(), std::nullopt);
    EXPECT_EQ(controller->info(), AccountInfo { test::kEmail });
    ASSERT_EQ(controller->devices().size(), 1);
    EXPECT_EQ(controller->devices()[0].name, QStringLiteral("Test box"));

    const auto session = runUntilDone(openSession(controller->sessions()));
    ASSERT_TRUE(session);
    EXPECT_EQ(controller->credentials()->sessionID(), session->id);
    // Empties the server's request log, so that what is read below was sent after this point.
    test::adminCall(base, "DELETE", QStringLiteral("requests"));
    runUntilDone(signOut(c));
    EXPECT_EQ(controller->state(), AccountState::signedOut(SignedOutReason::userRequested));
    EXPECT_EQ(controller->message(), std::nullopt);
    EXPECT_EQ(controller->info(), std::nullopt);
    EXPECT_FALSE(controller->isBusy());
    EXPECT_EQ(controller->credentials()->sessionID(), std::nullopt);
    QStringList paths;
    for (const QJsonValue& r : test::requestLog(base))
        paths.append(r.toObject().value(QStringLiteral("path")).toString());
    // How many heartbeats fall into this stretch depends on timing, so they are taken out before
    // the comparison.
    paths.removeAll(QStringLiteral("sessions/") + session->id + QStringLiteral("/heartbeat"));
    // The order counts: the session is stopped before the logout ends the sign-in.
    EXPECT_EQ(paths, (QStringList { QStringLiteral("sessions/") + session->id + QStringLiteral("/stop"), QStringLiteral("auth/logout") }));
}

TEST_F(ControllerStandinTest, TheServersVersionPolicyIsApplied)
{
    QPointer<AccountController> c = controller.get();
    test::adminCall(base, "POST", QStringLiteral("config"),
                    { { "min_app_version", "999.0" }, { "update_url", "https://example.com/get" } });
    runUntilDone(loadAuthConfig(c));
    EXPECT_EQ(controller->updateRequired(), UpdateRequirement { QUrl(QStringLiteral("https://example.com/get")) });
    // This post leaves out update_url, and the address from the first post is still the one
    // expected at the end.
    test::adminCall(base, "POST", QStringLiteral("config"), { { "min_app_version", "0.0.0" }, { "recommended_app_version", "999.0" } });
    auto check = [](QPointer<AccountController> c) -> QCoro::Task<void> { co_await c->checkAppVersion(); };
    runUntilDone(check(c));
    EXPECT_EQ(controller->updateRequired(), std::nullopt);
    EXPECT_TRUE(controller->isUpdateRecommended());
    EXPECT_EQ(controller->recommendedUpdateURL(), QUrl(QStringLiteral("https://example.com/get")));
}

} // namespace
