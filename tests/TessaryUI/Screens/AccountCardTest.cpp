#include "TessaryUI/Screens/AccountView.h"

#include "Account/AccountController.h"
#include "Account/AccountTestSupport.h"
#include "Account/TokenStore.h"
#include "TessaryUI/Style/ViewStyle.h"
#include "support/RunUntilDone.h"
#include "support/StandinBackendFixture.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

// The condition is checked before the deadline, so one that already holds returns true without
// processing events, even with a limit of zero.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s)
{
    // A steady clock keeps the limit right when the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // Limits one round to about 10 ms, so a steady stream of events cannot hold up the checks
        // for long.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

const QString kStopFirst = QStringLiteral("Stop recording first");
// Both tooltips are spelled out here, so a changed wording in the card fails the comparison.
const QString kSignOutHelp = QStringLiteral("Sign out of the account on this computer");

StoredTokens storedTokens(std::optional<QString> email)
{
    // Both expiry times count from one reading: access lasts an hour and refresh 30 days, so
    // neither token runs out during a test.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return { QStringLiteral("access"), now.addSecs(3600), QStringLiteral("refresh"), now.addDays(30),
        std::move(email) };
}

// --- against a scripted backend -------------------------------------------------------------------------

class AccountCardTest : public ::testing::Test {
protected:
    void SetUp() override { api = std::make_shared<ScriptedAPI>(); }
    void TearDown() override
    {
        // The card refers to the controller and must go first. The short spin after each reset
        // gives cancelled coroutines a chance to unwind before the next object is destroyed.
        card.reset();
        spinFor(5ms);
        account.reset();
        spinFor(5ms);
    }

    // A controller signed in (or not) from its token store.
    void make(bool signedIn, std::optional<QString> stateEmail = std::nullopt)
    {
        auto store = signedIn ? std::make_shared<InMemoryTokenStore>(storedTokens(std::move(stateEmail)))
                              : std::make_shared<InMemoryTokenStore>();
        account = std::make_unique<AccountController>(api, store);
        // Lets work that the controller posted at construction run before a test reads its state.
        spinFor(5ms);
    }

    void loadRecord(std::optional<QString> email)
    {
        // Queued before the request starts, so the refresh below finds this answer waiting.
        api->mes.outcomes.push_back([email] { return AccountInfo { email }; });
        // The controller is passed as a parameter rather than captured: parameters are copied into
        // the coroutine frame, while captures stay in the lambda object and could be gone when the
        // coroutine resumes.
        auto refresh = [](AccountController* c) -> QCoro::Task<> { co_await c->refreshInfo(); };
        // A failed assertion leaves only this helper; the calling test goes on.
        ASSERT_TRUE(runUntilDone(refresh(account.get())));
        ASSERT_TRUE(account->info().has_value());
    }

    void makeCard(bool listening)
    {
        // Builds the card without showing it. The refresh belongs to the show, so tests that never
        // show the card get no requests they did not ask for.
        card = std::make_unique<AccountCard>(*account, listening);
        card->resize(360, 160);
    }

    std::shared_ptr<ScriptedAPI> api;
    std::unique_ptr<AccountController> account;
    std::unique_ptr<AccountCard> card;
};

// The flag hasRecord tells "no record loaded" from "a record without an address", since
// recordEmail is empty in both cases.
struct AddressCase {
    const char* name;
    std::optional<QString> stateEmail;
    bool hasRecord;
    std::optional<QString> recordEmail;
    std::optional<QString> shown;
};

class AccountCardAddress : public AccountCardTest, public ::testing::WithParamInterface<AddressCase> { };

TEST_P(AccountCardAddress, RecordFirstThenState)
{
    const AddressCase& c = GetParam();
    make(true, c.stateEmail);
    if (c.hasRecord)
        loadRecord(c.recordEmail);
    makeCard(false);
    EXPECT_EQ(AccountCard::shownAddress(*account), c.shown);
    // The card itself is not shown here, so isVisible() would be false for each child. isHidden()
    // reads the label's own state instead.
    EXPECT_EQ(!card->addressLabel()->isHidden(), c.shown.has_value());
    if (c.shown) {
        EXPECT_EQ(card->addressLabel()->text(), *c.shown);
        EXPECT_EQ(card->addressLabel()->textFormat(), Qt::PlainText);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AccountCardAddress,
    ::testing::Values(AddressCase { "stateOnly", QStringLiteral("state@example.com"), false, std::nullopt,
                          QStringLiteral("state@example.com") },
        AddressCase { "recordWins", QStringLiteral("state@example.com"), true,
            QStringLiteral("record@example.com"), QStringLiteral("record@example.com") },
        AddressCase { "recordWithoutAddress", QStringLiteral("state@example.com"), true, std::nullopt,
            QStringLiteral("state@example.com") },
        AddressCase { "recordOnly", std::nullopt, true, QStringLiteral("record@example.com"),
            QStringLiteral("record@example.com") },
        AddressCase { "neither", std::nullopt, false, std::nullopt, std::nullopt },
        AddressCase { "neitherWithRecord", std::nullopt, true, std::nullopt, std::nullopt },
        AddressCase { "markupStaysText", QStringLiteral("<b>x</b>&amp;@example.com"), false, std::nullopt,
            QStringLiteral("<b>x</b>&amp;@example.com") }),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

TEST_F(AccountCardTest, SignedOutShowsNoAddressAndNoButtons)
{
    make(false);
    makeCard(false);
    // Without this the buttons would count as invisible merely because their parent is, and the
    // checks below would prove nothing.
    card->show();
    EXPECT_TRUE(card->addressLabel()->isHidden());
    EXPECT_FALSE(card->refreshButton()->isVisible());
    EXPECT_FALSE(card->signOutButton()->isVisible());
    EXPECT_TRUE(card->messageLabel()->isHidden());
}

TEST_F(AccountCardTest, SignOutIsOffWhileListeningWithItsTooltip)
{
    make(true, QStringLiteral("a@example.com"));
    makeCard(true);
    EXPECT_FALSE(card->signOutButton()->isEnabled());
    EXPECT_EQ(card->signOutButton()->toolTip(), kStopFirst);
    EXPECT_TRUE(card->refreshButton()->isEnabled());

    // The same card is switched off and on again, so the button must follow each change and not
    // just the value given at construction.
    card->setListening(false);
    EXPECT_TRUE(card->signOutButton()->isEnabled());
    EXPECT_EQ(card->signOutButton()->toolTip(), kSignOutHelp);
    card->setListening(true);
    EXPECT_FALSE(card->signOutButton()->isEnabled());
    EXPECT_EQ(card->signOutButton()->toolTip(), kStopFirst);
}

TEST_F(AccountCardTest, BusyTurnsBothButtonsOffAndShowsTheIndicator)
{
    make(true, QStringLiteral("a@example.com"));
    makeCard(false);
    card->show();
    EXPECT_TRUE(card->busyIndicator()->isHidden());
    // Holds the logout answer back, so the busy state lasts until the test releases it instead of
    // passing unseen.
    api->logouts.hold.emplace();
    QTest::mouseClick(card->signOutButton(), Qt::LeftButton);
    // The click only starts the sign-out, so the test waits for the controller to report busy
    // before it looks at the buttons.
    ASSERT_TRUE(spinUntil([&] { return account->isBusy(); }));
    EXPECT_FALSE(card->refreshButton()->isEnabled());
    EXPECT_FALSE(card->signOutButton()->isEnabled());
    EXPECT_FALSE(card->busyIndicator()->isHidden());

    // Releases the held answer and lets the sign-out finish.
    api->logouts.hold->fire(true);
    ASSERT_TRUE(spinUntil([&] { return !account->isBusy(); }));
    EXPECT_FALSE(account->isSignedIn());
    EXPECT_EQ(api->logouts.calls, 1);
    EXPECT_TRUE(card->busyIndicator()->isHidden());
    EXPECT_FALSE(card->signOutButton()->isVisible());
}

TEST_F(AccountCardTest, SignOutOutlivesTheCard)
{
    make(true, QStringLiteral("a@example.com"));
    makeCard(false);
    card->show();
    card->signOut();
    card.reset(); // the routing drops the card at once
    // The controller has to finish the sign-out by itself. Both conditions are needed: signed out,
    // and no longer busy with the request.
    ASSERT_TRUE(spinUntil([&] { return !account->isSignedIn() && !account->isBusy(); }));
    EXPECT_EQ(api->logouts.calls, 1);
}

TEST_F(AccountCardTest, HidingCancelsTheRefreshOfTheShow)
{
    make(true, QStringLiteral("a@example.com"));
    // Keeps the record request open, so the card can be hidden while the answer is still
    // outstanding.
    api->mes.hold.emplace();
    api->mes.otherwise = [] { return AccountInfo { QStringLiteral("late@example.com") }; };
    makeCard(false);
    card->show();
    // Waits until the request has really gone out; hiding earlier would test a refresh that never
    // started.
    ASSERT_TRUE(spinUntil([&] { return api->mes.calls == 1; }));
    card->hide();
    spinFor(10ms);
    // The answer arrives after the hide. It must not be stored, must not lead on to the device
    // list, and must not leave a message, since a cancelled refresh is no failure.
    api->mes.hold->fire(true);
    spinFor(10ms);
    EXPECT_EQ(account->info(), std::nullopt);
    EXPECT_EQ(api->deviceLists.calls, 0);
    EXPECT_EQ(account->message(), std::nullopt);
}

TEST_F(AccountCardTest, TheMessageIsShownInOrange)
{
    make(true, QStringLiteral("a@example.com"));
    makeCard(false);
    // The card is not shown, so refresh() below is the call that takes this failure, not a refresh
    // started by a show.
    api->mes.outcomes.push_back(failing<AccountInfo>(AccountError(AccountError::Kind::network)));
    card->refresh();
    ASSERT_TRUE(spinUntil([&] { return account->message().has_value(); }));
    EXPECT_FALSE(card->messageLabel()->isHidden());
    // Compared with the controller's own message, so the test pins where the text comes from and
    // not its wording.
    EXPECT_EQ(card->messageLabel()->text(), *account->message());
    EXPECT_EQ(card->messageLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(card->messageLabel()->palette().color(QPalette::WindowText), ViewStyle::orange());
}

// --- against the stand-in backend -----------------------------------------------------------------------

class AccountCardStandinTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One process serves the whole suite, since starting it for each test would be slow. Its
        // state therefore carries over from test to test.
        standin = new StandinBackendProcess();
        base = standin->waitForAddress();
    }
    static void TearDownTestSuite()
    {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override
    {
        // Checked here because the suite setup only stores the address. On failure the process
        // output is printed with it.
        ASSERT_TRUE(base.isValid()) << standin->output().constData();
        auto client = std::make_shared<AccountClient>(base);
        account = std::make_unique<AccountController>(client, std::make_shared<InMemoryTokenStore>());
        spinFor(5ms);
        email = QStringLiteral("card%1@example.com").arg(++accounts);
        auto request = [](AccountController* c, QString email) -> QCoro::Task<bool> {
            co_return co_await c->requestCode(email);
        };
        auto verify = [](AccountController* c, QString code) -> QCoro::Task<> { co_await c->verify(code); };
        ASSERT_EQ(runUntilDone(request(account.get(), email)), true);
        // The code must be requested first, because otpFor reads the one issued for this address.
        // The outcome of verify is checked through isSignedIn() on the next line.
        runUntilDone(verify(account.get(), otpFor(base, email)));
        ASSERT_TRUE(account->isSignedIn());
        // Clears the log, so requests made during sign-in do not count as the card's.
        adminCall(base, "DELETE", QStringLiteral("requests"));
    }
    void TearDown() override
    {
        card.reset();
        spinFor(5ms);
        account.reset();
        spinFor(5ms);
    }

    // Paths of the stand-in's log that the card can cause.
    QStringList accountRequests() const
    {
        QStringList paths;
        for (const QJsonValue& v : requestLog(base)) {
            const QString path = v.toObject().value(QStringLiteral("path")).toString();
            // Other paths in the log are skipped, so the counts below stand for the record and
            // device requests alone.
            if (path == QLatin1String("me") || path == QLatin1String("me/devices"))
                paths.append(path);
        }
        return paths;
    }

    // Static because the test framework builds a new fixture object for each test, while the
    // process, its address and the account counter have to last.
    static inline StandinBackendProcess* standin = nullptr;
    static inline QUrl base;
    static inline int accounts = 0;
    QString email;
    std::unique_ptr<AccountController> account;
    std::unique_ptr<AccountCard> card;
};

TEST_F(AccountCardStandinTest, AtShowTheRecordThenTheDevices)
{
    card = std::make_unique<AccountCard>(*account, false);
    EXPECT_TRUE(accountRequests().isEmpty()); // nothing before the card is shown
    card->show();
    ASSERT_TRUE(spinUntil([&] { return accountRequests().size() == 2; }));
    EXPECT_EQ(accountRequests(), (QStringList { QStringLiteral("me"), QStringLiteral("me/devices") }));
    // The log shows a request before its answer has been handled here, so the devices need a wait
    // of their own.
    ASSERT_TRUE(spinUntil([&] { return !account->devices().isEmpty(); }));
    EXPECT_EQ(card->addressLabel()->text(), email);
}

TEST_F(AccountCardStandinTest, OneRefreshWhenListeningEnds)
{
    card = std::make_unique<AccountCard>(*account, true);
    card->show();
    // Both requests of the show must be in before the log is cleared, or a late one would be
    // counted as the refresh under test.
    ASSERT_TRUE(spinUntil([&] { return accountRequests().size() == 2; }));
    adminCall(base, "DELETE", QStringLiteral("requests"));

    card->setListening(true); // no change: nothing
    card->setListening(false);
    EXPECT_EQ(card->signOutButton()->toolTip(), kSignOutHelp);
    EXPECT_TRUE(card->signOutButton()->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return accountRequests().size() == 1; }));
    card->setListening(false); // still not listening: nothing more
    card->setListening(true); // starting a run refreshes nothing
    // Gives an unwanted request time to reach the log. Without the pause the check below could
    // pass too early.
    spinFor(100ms);
    // The end of listening reloads the record only; the device list is not asked for again.
    EXPECT_EQ(accountRequests(), QStringList { QStringLiteral("me") });
}

TEST_F(AccountCardStandinTest, AFailedRefreshKeepsTheRecordAndShowsTheMessage)
{
    card = std::make_unique<AccountCard>(*account, false);
    card->show();
    // The first refresh has to be complete, or there would be no record to keep and the failure
    // could hit the wrong request.
    ASSERT_TRUE(spinUntil([&] { return account->info().has_value() && accountRequests().size() == 2; }));
    const std::optional<AccountInfo> record = account->info();

    // Set only after the card's first refresh, so the click below is what meets the error.
    adminCall(base, "POST", QStringLiteral("fail"),
        { { "path", "me" }, { "status", 500 },
            { "body",
                QJsonObject { { "error", "internal" }, { "message", "The account service is down." } } } });
    QTest::mouseClick(card->refreshButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return account->message().has_value(); }));
    // A failure adds a message but must not clear what was loaded before, so the address stays on
    // show.
    EXPECT_EQ(account->info(), record);
    EXPECT_EQ(card->addressLabel()->text(), email);
    EXPECT_FALSE(card->messageLabel()->isHidden());
    EXPECT_EQ(card->messageLabel()->text(), *account->message());
    EXPECT_EQ(card->messageLabel()->palette().color(QPalette::WindowText), ViewStyle::orange());
    // The last logged request for the record confirms that the message came from the scripted 500
    // and not from some other failure.
    EXPECT_EQ(statusOf(requestLog(base, QStringLiteral("me")).last()), 500);
}

} // namespace
} // namespace tessary::test
