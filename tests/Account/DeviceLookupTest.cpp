#include "Account/AccountClient.h"
#include "AccountTestSupport.h"
#include "support/StandinBackendFixture.h"
#include "support/RunUntilDone.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

const DeviceIdentity kDevice { QStringLiteral("0f4c2a7e-3b1d-4e59-8a60-2c9d1e7b5a43"),
    QStringLiteral("Desk box") };

class DeviceLookupTest : public test::StandinTest {
protected:
    // Atomic because the lookup writes these on the client's worker while the test reads them on
    // the main thread.
    std::atomic<int> lookups { 0 };
    std::atomic<bool> lookedUpOnMainThread { false };
};

QCoro::Task<int> signInTwice(std::shared_ptr<AccountClient> client)
{
    co_await test::signInAtStandin(client, test::kEmail);
    co_await test::signInAtStandin(client, test::kEmail);
    // A value to compare with, so that a run that never finished cannot pass for a completed one.
    co_return 2;
}

// Building the client waits for nothing; the identity is found on the client's worker when the first
// sign-in needs it, once, and reaches the server.
TEST_F(DeviceLookupTest, TheIdentityIsLookedUpOnceOffTheMainThreadWhenTheFirstSignInNeedsIt)
{
    AccountClient::DeviceLookup lookup = [this] {
        ++lookups;
        // Only stored here and checked after the run, which keeps the assertion on the test's own
        // thread.
        lookedUpOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        return std::optional<DeviceIdentity>(kDevice);
    };
    auto client = std::make_shared<AccountClient>(base, nullptr, std::move(lookup));
    EXPECT_EQ(lookups.load(), 0) << "nothing is looked up while the client is built";
    EXPECT_EQ(client->device(), std::nullopt);

    EXPECT_EQ(test::runUntilDone(signInTwice(client), 20s), 2);
    EXPECT_EQ(lookups.load(), 1);
    EXPECT_FALSE(lookedUpOnMainThread.load());
    EXPECT_EQ(client->device(), kDevice);

    const QJsonArray verifies = test::requestLog(base, QStringLiteral("auth/otp/verify"));
    ASSERT_EQ(verifies.size(), 2);
    for (const QJsonValue& request : verifies) {
        EXPECT_EQ(test::bodyOf(request).value(QStringLiteral("device_id")).toString(), kDevice.id);
        EXPECT_EQ(test::bodyOf(request).value(QStringLiteral("device_name")).toString(), kDevice.name);
    }
}

TEST_F(DeviceLookupTest, ALookupThatFindsNothingSendsNoIdentityAndIsNotRepeated)
{
    AccountClient::DeviceLookup lookup = [this] {
        ++lookups;
        return std::optional<DeviceIdentity>();
    };
    auto client = std::make_shared<AccountClient>(base, nullptr, std::move(lookup));
    EXPECT_EQ(test::runUntilDone(signInTwice(client), 20s), 2);
    // An empty answer counts as an answer: the second sign-in must not ask again.
    EXPECT_EQ(lookups.load(), 1);
    const QJsonArray verifies = test::requestLog(base, QStringLiteral("auth/otp/verify"));
    ASSERT_EQ(verifies.size(), 2);
    EXPECT_FALSE(test::bodyOf(verifies.at(0)).contains(QStringLiteral("device_id")));
}

} // namespace
