// An action asked for without its key goes the way of its hotkey's press: once, and only while that hotkey
// is to be live.
#include "TessaryUI/App/AppStateTestSupport.h"

#include <QTest>
#include <gtest/gtest.h>

#include <functional>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

struct PerformCase {
    const char* name;
    OverlayHotkeyAction action;
    // What is there before the action: at least one screenshot for the removal.
    int screenshotsBefore;
    // Done, and done once (a second run would undo it or add another).
    std::function<bool(const TessaryModel&, const OverlayWindowController&)> done;
};

void PrintTo(const PerformCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppStatePerformTest : public AppStateWiringTest, public ::testing::WithParamInterface<PerformCase> { };

TEST_P(AppStatePerformTest, DoesWhatItsHotkeyDoesOnce)
{
    make({});
    hotkeys()->setRestrictToActive(false);
    for (int i = 0; i < GetParam().screenshotsBefore; ++i)
        ASSERT_TRUE(runUntilDone(model()->captureFullScreen(false)));
    ASSERT_EQ(model()->screenshots().size(), GetParam().screenshotsBefore);

    state->performHotkeyAction(GetParam().action);
    EXPECT_TRUE(QTest::qWaitFor([&] { return GetParam().done(*model(), *overlay()); }, 5000));
    spinFor(20ms);
    EXPECT_TRUE(GetParam().done(*model(), *overlay()));
}

INSTANTIATE_TEST_SUITE_P(Actions, AppStatePerformTest,
    ::testing::Values(PerformCase { "toggleVisibility", OverlayHotkeyAction::toggleVisibility, 0,
                          [](const TessaryModel&, const OverlayWindowController& c) {
                              return c.isVisible() && !c.collapse().isCollapsed;
                          } },
        PerformCase { "captureFullScreen", OverlayHotkeyAction::captureFullScreen, 0,
            [](const TessaryModel& m, const OverlayWindowController&) {
                return m.screenshots().size() == 1;
            } },
        PerformCase { "removeLastScreenshot", OverlayHotkeyAction::removeLastScreenshot, 2,
            [](const TessaryModel& m, const OverlayWindowController&) {
                return m.screenshots().size() == 1;
            } },
        PerformCase { "toggleListening", OverlayHotkeyAction::toggleListening, 0,
            [](const TessaryModel& m, const OverlayWindowController&) {
                return m.pipeline()->isListening();
            } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppStateWiringTest, KeptToTheShownPanelOnlyTheToggleWorksUntilItIsShown)
{
    make({});
    ASSERT_TRUE(hotkeys()->restrictToActive());

    state->performHotkeyAction(OverlayHotkeyAction::captureFullScreen);
    state->performHotkeyAction(OverlayHotkeyAction::toggleListening);
    spinFor(50ms);
    EXPECT_TRUE(model()->screenshots().isEmpty());
    EXPECT_FALSE(model()->pipeline()->isListening());
    EXPECT_TRUE(panelSeenByCapture.isEmpty()) << "no capture was started";

    state->performHotkeyAction(OverlayHotkeyAction::toggleVisibility);
    ASSERT_TRUE(overlay()->isVisible());
    state->performHotkeyAction(OverlayHotkeyAction::captureFullScreen);
    EXPECT_TRUE(QTest::qWaitFor([&] { return model()->screenshots().size() == 1; }, 5000));
}

// Whatever takes the hotkeys away takes these actions too.
struct ClosedCase {
    const char* name;
    bool signedIn;
    bool hotkeysEnabled;
};

void PrintTo(const ClosedCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppStateClosedTest : public AppStateWiringTest, public ::testing::WithParamInterface<ClosedCase> { };

TEST_P(AppStateClosedTest, NoActionIsPerformed)
{
    make({ .signedIn = GetParam().signedIn });
    hotkeys()->setRestrictToActive(false);
    hotkeys()->setEnabled(GetParam().hotkeysEnabled);
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases)
        state->performHotkeyAction(action);
    spinFor(50ms);
    EXPECT_FALSE(overlay()->isVisible());
    EXPECT_TRUE(model()->screenshots().isEmpty());
    EXPECT_TRUE(panelSeenByCapture.isEmpty()) << "no capture was started";
    EXPECT_FALSE(model()->pipeline()->isListening());
}

INSTANTIATE_TEST_SUITE_P(Cases, AppStateClosedTest,
    ::testing::Values(ClosedCase { "signedOut", false, true }, ClosedCase { "hotkeysOff", true, false }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
