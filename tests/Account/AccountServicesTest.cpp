#include "Account/AccountServices.h"
#include "Account/FileTokenStore.h"
#include "AccountTestSupport.h"
#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QDBusConnection>
#include <QFileInfo>
#include <QSysInfo>
#include <gtest/gtest.h>

using namespace tessary;
using namespace std::chrono_literals;
using tessary::test::runUntilDone;

namespace {

// The account folder of this test only.
class AccountServicesTest : public test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The optional keeps an unset variable apart from one set to an empty value, so TearDown
        // can restore either.
        saved_ = qEnvironmentVariableIsSet("XDG_DATA_HOME") ? std::optional(qgetenv("XDG_DATA_HOME")) : std::nullopt;
        qputenv("XDG_DATA_HOME", QFile::encodeName(path()));
        base = standin.waitForAddress();
        ASSERT_TRUE(base.isValid()) << standin.output().constData();
    }
    void TearDown() override
    {
        // Leftover work gets its time while the variable still points to the temporary folder;
        // only then is the old value put back.
        test::spinFor(30ms);
        if (saved_)
            qputenv("XDG_DATA_HOME", *saved_);
        else
            qunsetenv("XDG_DATA_HOME");
    }

    test::StandinBackendProcess standin;
    QUrl base;
    std::optional<QByteArray> saved_;
};

// The code is fetched only after the request succeeded, since the server has none for this address
// before that.
QCoro::Task<void> signIn(QPointer<AccountController> c, QUrl base)
{
    const bool sent = co_await c->requestCode(test::kEmail);
    if (sent)
        co_await c->verify(test::otpFor(base, test::kEmail));
}

TEST(AccountServicesNameTest, ThePrettyNameOrElseTheHostName)
{
    EXPECT_EQ(AccountServices::deviceName(QStringLiteral("  Anna's laptop \n"), QStringLiteral("host")), QStringLiteral("Anna's laptop"));
    EXPECT_EQ(AccountServices::deviceName(QStringLiteral(" "), QStringLiteral("host")), QStringLiteral("host"));
    EXPECT_EQ(AccountServices::deviceName(std::nullopt, QStringLiteral("host")), QStringLiteral("host"));
}

TEST_F(AccountServicesTest, SignsInWithThisComputersNameAndKeepsTheTokensPerAddress)
{
    auto controller = AccountServices::makeController(base);
    EXPECT_EQ(controller->state(), AccountState::signedOut(SignedOutReason::notSignedIn));
    runUntilDone(signIn(controller.get(), base), 20s);
    ASSERT_EQ(controller->state(), AccountState::signedIn(test::kEmail));
    ASSERT_EQ(controller->devices().size(), 1);
    EXPECT_EQ(controller->devices()[0].name, AccountServices::deviceName());
    // Without a system bus the name must be the host name. With one it depends on the machine, so
    // only the comparison with deviceName() holds.
    if (!QDBusConnection::systemBus().isConnected()) {
        EXPECT_EQ(controller->devices()[0].name, QSysInfo::machineHostName());
    }
    const QString deviceID = controller->devices()[0].deviceID;
    EXPECT_TRUE(QFileInfo::exists(FileTokenStore(base).fileURL()));
    EXPECT_TRUE(FileTokenStore(base).fileURL().startsWith(path()));

    // The same address again finds the sign-in and the same device; another spelling of it does not.
    auto again = AccountServices::makeController(base);
    // No code was requested for this controller: its state comes from the tokens the first one
    // saved.
    EXPECT_EQ(again->state(), AccountState::signedIn(test::kEmail));
    // Dropping the path takes away the final slash. The server is the same, but the token file
    // belongs to the exact spelling of the address.
    QUrl noSlash = base;
    noSlash.setPath(QString());
    ASSERT_NE(noSlash.toString(), base.toString());
    auto other = AccountServices::makeController(noSlash);
    EXPECT_EQ(other->state(), AccountState::signedOut(SignedOutReason::notSignedIn));
    EXPECT_NE(FileTokenStore(noSlash).fileURL(), FileTokenStore(base).fileURL());
    auto list = [](QPointer<AccountController> c) -> QCoro::Task<void> { co_await c->refreshDevices(); };
    runUntilDone(list(again.get()));
    ASSERT_EQ(again->devices().size(), 1);
    EXPECT_EQ(again->devices()[0].deviceID, deviceID);
}

// Shows that makeController hands its base address on as the fallback, since the posted policy has
// no update_url.
TEST_F(AccountServicesTest, AnUpdateDemandWithoutAddressOffersTheBaseAddress)
{
    auto controller = AccountServices::makeController(base);
    test::adminCall(base, "POST", QStringLiteral("config"), { { "min_app_version", "999.0" } });
    auto check = [](QPointer<AccountController> c) -> QCoro::Task<void> { co_await c->checkAppVersion(); };
    runUntilDone(check(controller.get()));
    EXPECT_EQ(controller->updateRequired(), UpdateRequirement { base });
}

} // namespace
