/*
 * Loads twice from one in-memory store and expects equal tokens each time, which would fail if
 * loading moved them out.
 */
#include "Account/TokenStore.h"

#include "support/RunUntilDone.h"

#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::runUntilDone;

namespace {
QCoro::Task<std::optional<StoredTokens>> loadFrom(std::shared_ptr<InMemoryTokenStore> store)
{
    auto tokens = co_await store->load();
    co_return tokens;
}
} // namespace

TEST(InMemoryTokenStore, LoadingGivesACopyAndKeepsTheTokens)
{
    const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(3600);
    const StoredTokens held(QStringLiteral("access"), later, QStringLiteral("refresh"), later.addDays(30),
                            QStringLiteral("a@example.com"));
    auto store = std::make_shared<InMemoryTokenStore>(held);
    // The second pass is the real check; the first would succeed even if it emptied the store.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto loaded = runUntilDone(loadFrom(store));
        // The outer optional is empty if the run did not finish, the inner one if nothing was
        // stored.
        ASSERT_TRUE(loaded && *loaded);
        EXPECT_EQ(**loaded, held);
    }
}
