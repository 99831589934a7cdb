/*
 * Tests the sign-in card from the typed address to a signed-in account. The code filter is checked
 * first as a plain function; then SignInViewTest puts the view on an AccountController with a
 * scripted backend, where queued outcomes decide the replies and holds keep a request in flight.
 * ManualSleeps replaces the countdown's timer, so thirty seconds pass in thirty calls of tick().
 * Most work finishes in the event loop, so the tests act, spin until a state is reached, and then
 * check; a check that nothing happened spins a few milliseconds first. The last test runs the same
 * path against a separate backend process.
 */
#include "TessaryUI/Screens/SignInView.h"

#include "Account/AccountController.h"
#include "Account/AccountTestSupport.h"
#include "Account/TokenStore.h"
#include "Async/OneShot.h"
#include "TessaryUI/Screens/TurnstileView.h"
#include "TessaryUI/Style/ViewStyle.h"
#include "support/RunUntilDone.h"
#include "support/StandinBackendFixture.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>

namespace tessary::test {
namespace {

using namespace std::chrono_literals;
using Field = SignInView::Field;

// Spins the event loop until `done` holds; false at the limit.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s)
{
    // The condition is tested before the clock, so one that already holds returns true without
    // processing an event, and a result from the last round still counts after the limit. The
    // steady clock keeps the limit unaffected by changes of the system time.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// --- the code input rule --------------------------------------------------------------------------------

struct SanitizeCase {
    // Becomes the test's name suffix, so it may hold only letters, digits and underscores and must
    // be unique in the table.
    const char* name;
    QString input;
    QString expected;
};

class SignInSanitizeCode : public ::testing::TestWithParam<SanitizeCase> { };

TEST_P(SignInSanitizeCode, KeepsOnlyAsciiDigitsUpToSix)
{
    EXPECT_EQ(SignInInput::sanitizeCode(GetParam().input), GetParam().expected);
}

// Separators go before the cut to six: "12 34 56 78" gives "123456", whereas cutting first would
// keep "12 34 " and leave four digits. A digit joined to a combining mark is dropped together with
// it, so 1 plus an acute accent followed by 23 gives "23", and the keycap form of 1 disappears as
// well. Digits of other scripts are dropped, not converted.
INSTANTIATE_TEST_SUITE_P(Cases, SignInSanitizeCode,
    ::testing::Values(SanitizeCase { "digits", QStringLiteral("123456"), QStringLiteral("123456") },
        SanitizeCase { "empty", QString(), QString() },
        SanitizeCase { "letters", QStringLiteral("1a2b3C"), QStringLiteral("123") },
        SanitizeCase { "spaces", QStringLiteral(" 1 2\t3 "), QStringLiteral("123") },
        SanitizeCase { "punctuation", QStringLiteral("12-34.5,6"), QStringLiteral("123456") },
        SanitizeCase { "fullWidth", QStringLiteral("\uFF11\uFF12\uFF13"), QString() },
        SanitizeCase { "fullWidthAmongAscii", QStringLiteral("1\uFF112"), QStringLiteral("12") },
        SanitizeCase { "arabicIndic", QStringLiteral("\u0661\u0662\u0663\u0664\u0665\u0666"), QString() },
        SanitizeCase { "devanagari", QStringLiteral("\u0967\u0968"), QString() },
        SanitizeCase { "combiningAcute", QStringLiteral("1\u030123"), QStringLiteral("23") },
        SanitizeCase { "keycap", QStringLiteral("1\uFE0F\u20E32"), QStringLiteral("2") },
        SanitizeCase { "crlf", QStringLiteral("12\r\n34"), QStringLiteral("1234") },
        SanitizeCase { "lineBreaks", QStringLiteral("1\n2\r3\u20284"), QStringLiteral("1234") },
        SanitizeCase { "moreThanSix", QStringLiteral("12345678"), QStringLiteral("123456") },
        SanitizeCase { "groupsOfEight", QStringLiteral("12 34 56 78"), QStringLiteral("123456") },
        SanitizeCase { "emoji",
            QStringLiteral("1\U0001F600"
                           "2"),
            QStringLiteral("12") }),
    [](const ::testing::TestParamInfo<SanitizeCase>& info) { return std::string(info.param.name); });

// --- the card against a scripted backend ----------------------------------------------------------------

// The countdown's sleeps, released one by one by the test.
struct ManualSleeps {
    // One sleep the countdown is waiting in. The stop token is kept so that a test can see whether
    // the view asked for the sleep to end, and the duration so that tick() can check it.
    struct Pending {
        async::OneShot<bool> wake;
        std::stop_token stop;
        std::chrono::nanoseconds duration;
    };
    // Oldest first. A sleep ended by its stop token leaves its entry here, since nothing but
    // tick() or a test removes entries.
    std::deque<Pending> pending;

    // `self` is passed by value, so the coroutine frame keeps the queue alive while it waits. The
    // result is true when the test fires `wake` and false when the wait ends without a value, as
    // after a stop request.
    static QCoro::Task<bool> sleep(
        std::shared_ptr<ManualSleeps> self, std::chrono::nanoseconds d, std::stop_token st)
    {
        async::OneShot<bool> wake;
        // Queued before the wait, so that a test can find the sleep and fire it through its copy
        // of `wake`.
        self->pending.push_back({ wake, st, d });
        const auto woken = co_await wake.wait(st);
        co_return woken.has_value();
    }

    static SignInView::Sleeper sleeper(const std::shared_ptr<ManualSleeps>& self)
    {
        return [self](std::chrono::nanoseconds d, std::stop_token st) { return sleep(self, d, st); };
    }
};

// The times count from the call. Tests queue a lambda that calls this, so the pair is made when
// the backend is asked and is not already ageing in the queue.
TokenPair freshPair()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return { QStringLiteral("access"), now.addSecs(3600), QStringLiteral("refresh"), now.addDays(30) };
}

const QString kAddress = QStringLiteral("candidate@example.com");

class SignInViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The config reply is set before the controller and the view exist, because showing the
        // view asks for it. The manual sleeper goes in before a test can show the view, so no
        // countdown runs on real time.
        api = std::make_shared<ScriptedAPI>();
        api->configs.otherwise = [] { return PublicConfig {}; };
        account = std::make_unique<AccountController>(api, std::make_shared<InMemoryTokenStore>());
        spinFor(5ms);
        view = std::make_unique<SignInView>(*account);
        view->setSleeper(ManualSleeps::sleeper(sleeps));
        view->resize(420, 560);
    }
    void TearDown() override
    {
        // The view was built on a reference to the controller, so it goes first. The spins let
        // queued work finish between the two steps.
        view.reset();
        spinFor(5ms);
        account.reset();
        spinFor(5ms);
    }

    // To the code step without the card (so no cooldown runs).
    void toCodeStep()
    {
        // The controller comes in as a parameter, not as a capture, so the coroutine frame holds
        // it and nothing depends on the lambda object.
        auto request
            = [](AccountController* c) -> QCoro::Task<bool> { co_return co_await c->requestCode(kAddress); };
        // A failed ASSERT in this helper leaves the helper only; the calling test goes on.
        ASSERT_EQ(runUntilDone(request(account.get())), true);
        ASSERT_TRUE(account->step().isCode());
        spinFor(2ms);
    }

    // Releases the pending sleep and waits for the count to move.
    void tick()
    {
        // The countdown queues its next sleep from the event loop, so one may not be there yet
        // right after the previous tick.
        ASSERT_TRUE(spinUntil([&] { return !sleeps->pending.empty(); }));
        const int before = view->resendRemaining();
        // Copied and popped before it is fired, so the following sleep becomes the front entry.
        // The count is read before firing too, because the wait below compares against it.
        auto next = sleeps->pending.front();
        sleeps->pending.pop_front();
        EXPECT_EQ(next.duration, std::chrono::nanoseconds(1s));
        next.wake.fire(true);
        ASSERT_TRUE(spinUntil([&] { return view->resendRemaining() == before - 1; }));
    }

    std::shared_ptr<ScriptedAPI> api;
    std::unique_ptr<AccountController> account;
    std::unique_ptr<SignInView> view;
    std::shared_ptr<ManualSleeps> sleeps = std::make_shared<ManualSleeps>();
};

TEST_F(SignInViewTest, TheStepBlockFollowsTheControllersStep)
{
    view->show();
    EXPECT_FALSE(view->emailStep()->isHidden());
    EXPECT_TRUE(view->codeStep()->isHidden());
    EXPECT_EQ(view->emailField()->placeholderText(), QStringLiteral("email"));
    EXPECT_EQ(view->getCodeButton()->text(), QStringLiteral("Get code"));
    EXPECT_EQ(view->emailField()->objectName(), QStringLiteral("signin-email"));

    toCodeStep();
    EXPECT_TRUE(view->emailStep()->isHidden());
    EXPECT_FALSE(view->codeStep()->isHidden());
    EXPECT_EQ(view->codeSentLabel()->text(), QStringLiteral("Code sent to ") + kAddress);
    EXPECT_EQ(view->codeField()->placeholderText(), QStringLiteral("6 digits"));
    EXPECT_EQ(view->signInButton()->text(), QStringLiteral("Sign in"));
    EXPECT_EQ(view->resendButton()->text(), QStringLiteral("Resend code"));
    // The code was requested through the controller and not through the view, so no cooldown holds
    // the button back.
    EXPECT_TRUE(view->resendButton()->isEnabled());
}

TEST_F(SignInViewTest, SpacesOnlyKeepGetCodeOffAndReturnInert)
{
    view->show();
    QTest::keyClicks(view->emailField(), QStringLiteral("   "));
    EXPECT_FALSE(view->getCodeButton()->isEnabled());
    QTest::keyClick(view->emailField(), Qt::Key_Return);
    // Calls the slot directly, so the refusal has to sit in sendCode() and not just in the
    // disabled button.
    view->sendCode();
    spinFor(5ms);
    EXPECT_EQ(api->requestCodes.calls, 0);
    EXPECT_TRUE(view->emailStep()->isVisible());

    // The three spaces are still in the field, so the address counts even with blanks in front of
    // it.
    QTest::keyClicks(view->emailField(), QStringLiteral("a@b.c"));
    EXPECT_TRUE(view->getCodeButton()->isEnabled());
}

TEST_F(SignInViewTest, ReturnInTheEmailFieldSendsTheCodeAndStartsTheCooldown)
{
    view->show();
    QTest::keyClicks(view->emailField(), QStringLiteral("  ") + kAddress);
    QTest::keyClick(view->emailField(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return account->step().isCode(); }));
    // The backend gets the address without the two leading spaces that were typed.
    EXPECT_EQ(api->requestCodes.arguments, QStringList { kAddress });
    ASSERT_TRUE(spinUntil([&] { return view->resendRemaining() == 30; }));
    EXPECT_EQ(view->resendButton()->text(), QStringLiteral("Resend code (30 s)"));
    EXPECT_FALSE(view->resendButton()->isEnabled());
}

TEST_F(SignInViewTest, NotReadyCaptchaKeepsBothRequestButtonsOff)
{
    // Not shown: the captcha helper is not part of this test.
    EXPECT_TRUE(view->captchaSection()->isHidden()); // no key: no section, no spacing
    // From here on a request needs a captcha token as well as an address, and one token serves one
    // request.
    account->captcha()->configure(QStringLiteral("site-key"));
    EXPECT_FALSE(view->captchaSection()->isHidden());
    view->emailField()->setText(kAddress);
    EXPECT_FALSE(view->getCodeButton()->isEnabled());
    account->captcha()->didReceive(QStringLiteral("token"));
    EXPECT_TRUE(view->getCodeButton()->isEnabled());

    toCodeStep(); // takes the token
    EXPECT_FALSE(account->captcha()->isReady());
    // No cooldown runs after toCodeStep(), so the missing token is what keeps this button off.
    EXPECT_FALSE(view->resendButton()->isEnabled());
    account->captcha()->didReceive(QStringLiteral("another"));
    EXPECT_TRUE(view->resendButton()->isEnabled());
}

TEST_F(SignInViewTest, PastedGroupsKeepSixDigitsAndSubmitOnce)
{
    // A refusal keeps the card on the code step, where a second submission would still be possible
    // and would show up in the call count.
    api->verifications.outcomes.push_back(failing<TokenPair>(AccountError(AccountError::Kind::invalidCode)));
    view->show();
    toCodeStep();
    QApplication::clipboard()->setText(QStringLiteral("12 34 56 78"));
    view->codeField()->setFocus();
    view->codeField()->paste();
    // The sixth digit has started the submission, but its reply is handled later in the event
    // loop, so the field still holds the code here.
    EXPECT_EQ(view->codeField()->text(), QStringLiteral("123456"));
    // Return and the button right after the automatic submission start nothing more.
    QTest::keyClick(view->codeField(), Qt::Key_Return);
    view->submit();
    ASSERT_TRUE(spinUntil([&] { return api->verifications.calls == 1 && !account->isBusy(); }));
    // Gives a late second submission time to show up; the argument list below must hold exactly
    // one entry.
    spinFor(10ms);
    EXPECT_EQ(api->verifications.arguments, QStringList { kAddress + QStringLiteral("/123456") });
}

TEST_F(SignInViewTest, ALetterBetweenDigitsDisappears)
{
    view->show();
    toCodeStep();
    QTest::keyClicks(view->codeField(), QStringLiteral("12a3"));
    EXPECT_EQ(view->codeField()->text(), QStringLiteral("123"));
    // Typed as the input method would insert them.
    view->codeField()->insert(QStringLiteral("\uFF14"));
    // An Arabic-Indic four, after the full-width four above. Both are digits to Unicode, and the
    // field must drop them even when they arrive through insert() and not through key events.
    view->codeField()->insert(QStringLiteral("\u0664"));
    EXPECT_EQ(view->codeField()->text(), QStringLiteral("123"));
    EXPECT_FALSE(view->signInButton()->isEnabled());
}

TEST_F(SignInViewTest, SixDigitsWhileBusySubmitNothingUntilPressed)
{
    view->show();
    toCodeStep();
    // A resend in flight keeps the controller busy.
    api->requestCodes.hold.emplace();
    // The hold set above keeps this request unanswered until the test fires it.
    QTest::mouseClick(view->resendButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return account->isBusy(); }));
    EXPECT_FALSE(view->busyIndicator()->isHidden());
    EXPECT_FALSE(view->changeEmailButton()->isEnabled());
    EXPECT_FALSE(view->resendButton()->isEnabled());

    // Six digits normally submit by themselves; while the controller is busy neither they nor
    // Return may.
    QTest::keyClicks(view->codeField(), QStringLiteral("654321"));
    QTest::keyClick(view->codeField(), Qt::Key_Return);
    EXPECT_FALSE(view->signInButton()->isEnabled());
    spinFor(5ms);
    EXPECT_EQ(api->verifications.calls, 0);

    api->requestCodes.hold->fire(true);
    ASSERT_TRUE(spinUntil([&] { return !account->isBusy(); }));
    EXPECT_TRUE(view->busyIndicator()->isHidden());
    EXPECT_TRUE(view->signInButton()->isEnabled());
    // Becoming idle turns the button on but does not submit the waiting code; that takes the click
    // below.
    EXPECT_EQ(api->verifications.calls, 0);
    api->verifications.outcomes.push_back([] { return freshPair(); });
    QTest::mouseClick(view->signInButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return account->isSignedIn(); }));
    EXPECT_EQ(api->verifications.arguments, QStringList { kAddress + QStringLiteral("/654321") });
}

// A failed verification clears the field and focuses it, unless the user already typed something else.
class SignInFailedVerification : public SignInViewTest, public ::testing::WithParamInterface<bool> { };

TEST_P(SignInFailedVerification, EmptiesOnlyAnUnchangedField)
{
    const bool edited = GetParam();
    api->verifications.outcomes.push_back(failing<TokenPair>(AccountError(AccountError::Kind::invalidCode)));
    // Outcome and hold have to be in place before the typing, because the sixth digit sends the
    // request at once.
    api->verifications.hold.emplace();
    view->show();
    toCodeStep();
    view->emailField()->setFocus(); // somewhere else, so that the focus has to move back
    QTest::keyClicks(view->codeField(), QStringLiteral("111222"));
    ASSERT_TRUE(spinUntil([&] { return account->isBusy(); }));
    // The replacement has five digits, so the edit cannot start a submission of its own.
    if (edited)
        view->codeField()->setText(QStringLiteral("11122"));
    api->verifications.hold->fire(true);
    ASSERT_TRUE(spinUntil([&] { return !account->isBusy(); }));
    spinFor(5ms);

    // The edited field keeps "11122"; the field that still held the refused "111222" is emptied.
    EXPECT_EQ(view->codeField()->text(), edited ? QStringLiteral("11122") : QString());
    if (!edited) {
        EXPECT_EQ(view->focus(), Field::code);
    }
    EXPECT_FALSE(view->messageLabel()->isHidden());
    EXPECT_EQ(view->messageLabel()->text(), *account->message());
    EXPECT_EQ(view->messageLabel()->objectName(), QStringLiteral("signin-error"));
    // With plain text, markup inside a message is shown as characters and not interpreted.
    EXPECT_EQ(view->messageLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view->messageLabel()->palette().color(QPalette::WindowText), ViewStyle::orange());
}

INSTANTIATE_TEST_SUITE_P(Edits, SignInFailedVerification, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "edited" : "unchanged"; });

TEST_F(SignInViewTest, TheCountdownRunsFromThirtyToZero)
{
    view->show();
    view->emailField()->setText(kAddress);
    view->sendCode();
    ASSERT_TRUE(spinUntil([&] { return view->resendRemaining() == 30; }));
    // Twenty-nine ticks take the count from 30 to 1, with the button off throughout. The
    // thirtieth, after the loop, reaches 0, and the label loses its number.
    for (int left = 29; left >= 1; --left) {
        tick();
        EXPECT_EQ(view->resendButton()->text(), QStringLiteral("Resend code (%1 s)").arg(left));
        EXPECT_FALSE(view->resendButton()->isEnabled());
    }
    tick();
    EXPECT_EQ(view->resendRemaining(), 0);
    EXPECT_EQ(view->resendButton()->text(), QStringLiteral("Resend code"));
    EXPECT_TRUE(view->resendButton()->isEnabled());
    spinFor(5ms);
    EXPECT_TRUE(sleeps->pending.empty()); // no sleep after the last tick
    EXPECT_FALSE(view->isCountingDown());
}

TEST_F(SignInViewTest, ChangeEmailStopsTheCountdownAndKeepsTheAddress)
{
    view->show();
    view->emailField()->setText(kAddress);
    view->sendCode();
    ASSERT_TRUE(spinUntil([&] { return view->resendRemaining() == 30; }));
    tick();
    // Waits for the sleep that follows the tick, so that the front entry checked below is the one
    // running when the address is changed.
    ASSERT_TRUE(spinUntil([&] { return !sleeps->pending.empty(); }));
    view->codeField()->setText(QStringLiteral("12"));

    QTest::mouseClick(view->changeEmailButton(), Qt::LeftButton);
    // The stopped sleep keeps its place in the queue. It has to be cleared before tick() is used
    // again, or tick() would fire the dead sleep and wait for a count that does not move.
    EXPECT_TRUE(sleeps->pending.front().stop.stop_requested());
    EXPECT_EQ(view->resendRemaining(), 0);
    EXPECT_FALSE(view->isCountingDown());
    EXPECT_FALSE(account->step().isCode());
    EXPECT_FALSE(view->emailStep()->isHidden());
    EXPECT_EQ(view->emailField()->text(), kAddress);
    EXPECT_TRUE(view->codeField()->text().isEmpty());
    // Lets the stopped countdown run to its end; it must not change the count after the reset to
    // 0.
    spinFor(5ms);
    EXPECT_EQ(view->resendRemaining(), 0);

    // Sending again starts a fresh cooldown at 30.
    sleeps->pending.clear();
    view->sendCode();
    ASSERT_TRUE(spinUntil([&] { return account->step().isCode() && view->resendRemaining() == 30; }));
    tick();
    EXPECT_EQ(view->resendRemaining(), 29);
}

TEST_F(SignInViewTest, HidingStopsTheCountdown)
{
    view->show();
    view->emailField()->setText(kAddress);
    view->sendCode();
    // Waits for the queue as well as the count, because front() on an empty deque is undefined.
    ASSERT_TRUE(spinUntil([&] { return view->resendRemaining() == 30 && !sleeps->pending.empty(); }));
    view->hide();
    EXPECT_TRUE(sleeps->pending.front().stop.stop_requested());
    EXPECT_FALSE(view->isCountingDown());
    spinFor(5ms);
    // Shown again, the screen starts without a cooldown.
    view->show();
    EXPECT_EQ(view->resendRemaining(), 0);
    EXPECT_TRUE(view->resendButton()->isEnabled());
}

TEST_F(SignInViewTest, ARefusedResendLeavesTheCountdownAtZero)
{
    view->show();
    toCodeStep();
    // One queued refusal serves one request. The next click finds the queue empty and gets the
    // normal acceptance.
    api->requestCodes.outcomes.push_back(failing<ScriptedAPI::Void>(AccountError::rateLimited(42)));
    QTest::mouseClick(view->resendButton(), Qt::LeftButton);
    // The first of the two calls came from toCodeStep().
    ASSERT_TRUE(spinUntil([&] { return api->requestCodes.calls == 2 && !account->isBusy(); }));
    spinFor(5ms);
    EXPECT_EQ(view->resendRemaining(), 0);
    EXPECT_TRUE(sleeps->pending.empty());
    ASSERT_TRUE(account->message().has_value());
    EXPECT_FALSE(view->messageLabel()->isHidden());
    EXPECT_EQ(view->messageLabel()->text(), *account->message());

    // An accepted one starts it.
    QTest::mouseClick(view->resendButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return view->resendRemaining() == 30; }));
    EXPECT_TRUE(view->messageLabel()->isHidden());
}

TEST_F(SignInViewTest, EachShowLoadsTheAuthConfigAndHidingCancelsIt)
{
    // Keeps the first config request unanswered, so that hiding the view meets it still in flight.
    api->configs.hold.emplace();
    view->show();
    ASSERT_TRUE(spinUntil([&] { return api->configs.calls == 1; }));
    view->hide();
    spinFor(10ms);
    EXPECT_FALSE(account->isAuthConfigLoaded());

    // Released before the view is shown again, so the second request is not held up. The count of
    // 2 shows that the second load came from a new request.
    api->configs.hold->fire(true);
    view->show();
    ASSERT_TRUE(spinUntil([&] { return account->isAuthConfigLoaded(); }));
    EXPECT_EQ(api->configs.calls, 2);
}

TEST_F(SignInViewTest, HidingCancelsARequestLeftBehind)
{
    view->show();
    toCodeStep();
    api->requestCodes.hold.emplace();
    view->resend();
    ASSERT_TRUE(spinUntil([&] { return account->isBusy(); }));
    view->hide();
    // The hold is not fired in this test, so the controller can become idle only through the
    // cancellation.
    ASSERT_TRUE(spinUntil([&] { return !account->isBusy(); }));
    EXPECT_EQ(account->message(), std::nullopt); // a cancelled request reports nothing
    EXPECT_EQ(view->resendRemaining(), 0);
}

TEST_F(SignInViewTest, TheSignInHidingTheScreenStillLoadsTheRecord)
{
    api->verifications.outcomes.push_back([] { return freshPair(); });
    api->mes.outcomes.push_back([] { return AccountInfo { kAddress }; });
    api->deviceLists.otherwise = [] { return QList<AccountDevice> {}; };
    view->show();
    toCodeStep();
    // The main window replaces the screen as soon as the state is signed in.
    QObject::connect(account.get(), &AccountController::stateChanged, view.get(), [this] {
        // The view is the context object of this connection, so Qt drops it when TearDown()
        // destroys the view, before the controller goes.
        if (account->isSignedIn())
            view->hide();
    });
    api->mes.hold.emplace(); // the record arrives after the screen has gone
    QTest::keyClicks(view->codeField(), QStringLiteral("123456"));
    // The request for the record is out and the view is already hidden. Hiding cancels requests
    // left behind, but this one belongs to the finished sign-in and has to survive.
    ASSERT_TRUE(spinUntil([&] { return api->mes.calls == 1; }));
    EXPECT_TRUE(view->isHidden());
    spinFor(5ms);
    api->mes.hold->fire(true);
    ASSERT_TRUE(spinUntil([&] { return account->info().has_value(); }));
    EXPECT_EQ(account->info()->email, kAddress);
    ASSERT_TRUE(spinUntil([&] { return api->deviceLists.calls == 1; }));
}

TEST_F(SignInViewTest, FocusFollowsTheStepOnTheNextTurn)
{
    view->show();
    // Showing the view does not set the focus at once; it arrives in a later turn of the event
    // loop, hence the waits.
    EXPECT_EQ(view->focus(), std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return view->focus() == Field::email; }));
    toCodeStep();
    ASSERT_TRUE(spinUntil([&] { return view->focus() == Field::code; }));
    view->changeEmail();
    ASSERT_TRUE(spinUntil([&] { return view->focus() == Field::email; }));
}

// A sign-in moves the step back to the e-mail while the next screen already holds the keyboard: the hidden
// screen must not take the focus back (a Return meant for the next screen would ask for a new code).
TEST_F(SignInViewTest, AScreenHiddenBySigningInTakesNoFocus)
{
    api->verifications.outcomes.push_back([] { return freshPair(); });
    api->mes.outcomes.push_back([] { return AccountInfo { kAddress }; });
    api->deviceLists.otherwise = [] { return QList<AccountDevice> {}; };
    view->show();
    toCodeStep();
    ASSERT_TRUE(spinUntil([&] { return view->focus() == Field::code; }));
    QObject::connect(account.get(), &AccountController::stateChanged, view.get(), [this] {
        if (account->isSignedIn())
            view->hide();
    });
    QTest::keyClicks(view->codeField(), QStringLiteral("123456"));
    ASSERT_TRUE(spinUntil([&] { return account->isSignedIn(); }));
    // The device list is requested after the sign-in, so waiting for it gives a stray focus change
    // time to happen before the checks.
    ASSERT_TRUE(spinUntil([&] { return api->deviceLists.calls == 1; }));
    spinFor(5ms);
    // The field recorded before the sign-in is still the code, although the step has gone back to
    // the address.
    EXPECT_EQ(view->focus(), Field::code);
    EXPECT_FALSE(view->emailField()->hasFocus());
}

TEST_F(SignInViewTest, AStepChangeEmptiesTheCode)
{
    view->show();
    toCodeStep();
    QTest::keyClicks(view->codeField(), QStringLiteral("123"));
    // Signed out by the server meanwhile: the step goes back to the address.
    account->backToEmail();
    // Checked without a spin, so the field has to be emptied during backToEmail() itself.
    EXPECT_TRUE(view->codeField()->text().isEmpty());
    toCodeStep();
    EXPECT_TRUE(view->codeField()->text().isEmpty());
}

// The field has the focus as soon as the code step shows; its hint must be drawn all the same, and the
// digits typed are centred.
TEST_F(SignInViewTest, TheCodeHintIsDrawnWhileTheEmptyFieldHasTheFocus)
{
    // A caret that does not blink, so that two pictures differ only by what the field draws.
    const int flash = QApplication::cursorFlashTime();
    // A flash time of 0 stops the blinking. The setting belongs to the whole application, so the
    // guard puts it back even when an ASSERT leaves the test early.
    QApplication::setCursorFlashTime(0);
    const auto restore = qScopeGuard([flash] { QApplication::setCursorFlashTime(flash); });
    view->show();
    view->activateWindow();
    toCodeStep();
    QLineEdit* field = view->codeField();
    ASSERT_TRUE(spinUntil([&] { return field->hasFocus(); }));
    const QImage withHint = field->grab().toImage();
    // The second picture differs from the first only in the missing hint, so equal pictures mean
    // that the hint was not drawn.
    field->setPlaceholderText(QString());
    const QImage without = field->grab().toImage();
    EXPECT_NE(withHint, without) << "no hint drawn in the focused empty field";
    field->setPlaceholderText(QStringLiteral("6 digits"));

    QTest::keyClicks(field, QStringLiteral("12"));
    // The mask leaves out the vertical flags, which the same value may carry.
    EXPECT_EQ(field->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClick(field, Qt::Key_Backspace);
    // The comparison below makes sense only for an empty field, so the test stops here if a digit
    // is left.
    ASSERT_TRUE(field->text().isEmpty());
    EXPECT_EQ(field->grab().toImage(), withHint) << "emptied again, the hint is back where it was";
}

// --- the whole sign-in at the stand-in backend ----------------------------------------------------------

TEST(SignInViewStandinTest, ACodeFromTheBackendsOutputSignsIn)
{
    // Declared first and therefore destroyed last, after the client and the controller that talk
    // to the process.
    StandinBackendProcess standin;
    const QUrl base = standin.waitForAddress();
    ASSERT_TRUE(base.isValid()) << standin.output().constData();
    auto client = std::make_shared<AccountClient>(base);
    auto account = std::make_unique<AccountController>(client, std::make_shared<InMemoryTokenStore>());
    {
        // The inner scope destroys the view before the controller it refers to, the order
        // TearDown() keeps in the fixture.
        SignInView view(*account);
        view.resize(420, 560);
        view.show();
        ASSERT_TRUE(spinUntil([&] { return account->isAuthConfigLoaded(); }));

        const QString email = QStringLiteral("signin-view@example.com");
        QTest::keyClicks(view.emailField(), email);
        QTest::mouseClick(view.getCodeButton(), Qt::LeftButton);
        // A real process answers here, so the waits on its replies get 10 s instead of the default
        // 5 s.
        ASSERT_TRUE(spinUntil([&] { return account->step().isCode(); }, 10s))
            << account->message().value_or("").toStdString();
        // The printed code may reach this process later than the reply that changes the step, so
        // it is waited for separately.
        ASSERT_TRUE(spinUntil([&] { return !standin.printedCode(email).isEmpty(); }, 10s));
        // Typing the last digit submits the code; no click on the button follows.
        QTest::keyClicks(view.codeField(), standin.printedCode(email));
        ASSERT_TRUE(spinUntil([&] { return account->isSignedIn(); }, 10s))
            << account->message().value_or("").toStdString();
        EXPECT_EQ(account->state().email, email);
        // The backend's own log confirms that the automatic submission sent a single request.
        EXPECT_EQ(requestLog(base, QStringLiteral("auth/otp/verify")).size(), 1);
        // Lets the work that follows the sign-in finish before the view is destroyed.
        ASSERT_TRUE(spinUntil([&] { return !account->isBusy(); }));
    }
    spinFor(10ms);
    account.reset();
    spinFor(10ms);
}

} // namespace
} // namespace tessary::test
