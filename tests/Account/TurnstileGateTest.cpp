/*
 * Checks the gate that holds a human-check token between the widget that produces it and the
 * caller that takes it. Tests feed it the widget's events (token received, expired, failed) and
 * read back its readiness, token, failure text and reset count, while FakeWidget counts what the
 * gate asks of the widget. A reset and a reload both raise resetCount(), but they reach the widget
 * through different calls.
 */
#include "Account/TurnstileGate.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace tessary;

namespace {

struct FakeWidget : TurnstileWidgetControlling {
    int resets = 0;
    int reloads = 0;
    void resetWidget() override { ++resets; }
    void reloadWidget() override { ++reloads; }
};

class TurnstileGateTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the gate and the widget both exist here. The
    // fixture holds the only lasting owner of the widget, which lets a test destroy it by
    // resetting its pointer.
    TurnstileGateTest() { gate.setWidget(widget); }
    std::shared_ptr<FakeWidget> widget = std::make_shared<FakeWidget>();
    TurnstileGate gate { QStringLiteral("site") };
};

TEST(TurnstileGateWithoutKey, IsReadyAndNeverTouchesTheWidgetOnTake)
{
    TurnstileGate gate;
    auto widget = std::make_shared<FakeWidget>();
    gate.setWidget(widget);
    EXPECT_FALSE(gate.isRequired());
    EXPECT_TRUE(gate.isReady());
    // With no site key a received token is ignored, so there is nothing to take and no reason to
    // reset.
    gate.didReceive(QStringLiteral("t"));
    EXPECT_FALSE(gate.token());
    EXPECT_FALSE(gate.takeToken());
    EXPECT_EQ(widget->resets, 0);
    EXPECT_EQ(gate.resetCount(), 0);
    gate.didFail(TurnstileGate::Failure::widgetError);
    EXPECT_TRUE(gate.isReady()); // recorded, but no check is asked for
    EXPECT_TRUE(gate.failureMessage());
}

TEST_F(TurnstileGateTest, TokenIsHandedOutOnceAndEachTakeResetsTheWidget)
{
    EXPECT_FALSE(gate.isReady());
    // An empty token does not count as one. Of two real tokens the later replaces the earlier, and
    // the second take resets the widget even though it has nothing to hand out.
    gate.didReceive(QString());
    EXPECT_FALSE(gate.isReady());
    gate.didReceive(QStringLiteral("one"));
    gate.didReceive(QStringLiteral("two"));
    EXPECT_TRUE(gate.isReady());
    EXPECT_EQ(gate.takeToken(), QStringLiteral("two"));
    EXPECT_EQ(gate.takeToken(), std::nullopt);
    EXPECT_EQ(gate.resetCount(), 2);
    EXPECT_EQ(widget->resets, 2);
    EXPECT_FALSE(gate.isReady());
}

TEST_F(TurnstileGateTest, ExpiryDropsTheTokenAndResets)
{
    gate.didReceive(QStringLiteral("t"));
    gate.didExpire();
    EXPECT_FALSE(gate.token());
    EXPECT_EQ(gate.resetCount(), 1);
    EXPECT_EQ(widget->resets, 1);
}

TEST_F(TurnstileGateTest, FailureShowsItsTextUntilATokenArrives)
{
    gate.didReceive(QStringLiteral("t"));
    gate.didFail(TurnstileGate::Failure::loadFailed);
    EXPECT_FALSE(gate.token());
    EXPECT_FALSE(gate.isReady());
    // A failure drops the token but leaves the widget alone.
    EXPECT_EQ(gate.resetCount(), 0);
    EXPECT_EQ(widget->resets, 0);
    EXPECT_EQ(gate.failureMessage(), QStringLiteral("Could not load the human check. Check your internet and press Retry."));
    gate.didFail(TurnstileGate::Failure::widgetError);
    EXPECT_EQ(gate.failureMessage(), QStringLiteral("The human check did not pass. Press Retry."));
    gate.didReceive(QStringLiteral("t2"));
    EXPECT_FALSE(gate.failure());
    EXPECT_FALSE(gate.failureMessage());
}

TEST_F(TurnstileGateTest, RetryReloadsAndNeverResets)
{
    gate.didFail(TurnstileGate::Failure::widgetError);
    gate.retry();
    EXPECT_FALSE(gate.failure());
    EXPECT_FALSE(gate.token());
    EXPECT_EQ(gate.resetCount(), 1);
    EXPECT_EQ(widget->reloads, 1);
    EXPECT_EQ(widget->resets, 0);
}

TEST_F(TurnstileGateTest, ConfigureKeepsStateForTheSameKeyOnly)
{
    QSignalSpy keySpy(&gate, &TurnstileGate::siteKeyChanged);
    gate.didReceive(QStringLiteral("t"));
    // Setting the same key again is a no-op without a signal; another key clears token and failure
    // together.
    gate.configure(QStringLiteral("site"));
    EXPECT_EQ(keySpy.count(), 0);
    EXPECT_EQ(gate.token(), QStringLiteral("t"));
    gate.didFail(TurnstileGate::Failure::widgetError);
    gate.configure(QStringLiteral("other"));
    EXPECT_EQ(keySpy.count(), 1);
    EXPECT_FALSE(gate.token());
    EXPECT_FALSE(gate.failure());
    gate.configure(std::nullopt);
    EXPECT_TRUE(gate.isReady());
}

TEST_F(TurnstileGateTest, AWidgetThatWentAwayIsSkipped)
{
    widget.reset();
    gate.didExpire();
    gate.retry();
    // One expiry and one retry were counted although no widget was there to be told.
    EXPECT_EQ(gate.resetCount(), 2);
    auto next = std::make_shared<FakeWidget>();
    auto stale = std::make_shared<FakeWidget>();
    gate.setWidget(next);
    gate.clearWidget(stale.get()); // not the one set: stays
    gate.didExpire();
    EXPECT_EQ(next->resets, 1);
    gate.clearWidget(next.get());
    gate.didExpire();
    EXPECT_EQ(next->resets, 1);
}

} // namespace
