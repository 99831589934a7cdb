// An action asked for without its key goes the way of its hotkey's press: once, and only while that hotkey
// is to be live; its result comes once it is done, or says why it was not.
#include "TessaryUI/App/AppStateTestSupport.h"
#include "ScreenshotOCR/ScreenshotError.h"

#include <QTest>
#include <gtest/gtest.h>

#include <functional>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

// Each test builds a whole application state, asks it for an action through performHotkeyAction,
// and compares the awaited result with what the model and the overlay then hold. The live actions
// come first, then the states in which an action must be refused, then the captures that add no
// shot. Except where the restriction to the shown panel is itself the subject, a test lifts it
// right after make(), because the panel starts hidden and the restriction would decide the result.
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

// WithParamInterface adds only the parameter: the wiring fixture is already a test class, and
// TestWithParam would bring in a second one.
class AppStatePerformTest : public AppStateWiringTest, public ::testing::WithParamInterface<PerformCase> { };

TEST_P(AppStatePerformTest, DoesWhatItsHotkeyDoesOnce)
{
    make({});
    hotkeys()->setRestrictToActive(false);
    // The shots are taken through the model, not through the action under test. The removal starts
    // from two, so one run leaves 1 and a second run would leave 0.
    for (int i = 0; i < GetParam().screenshotsBefore; ++i)
        ASSERT_TRUE(runUntilDone(model()->captureFullScreen(false)));
    ASSERT_EQ(model()->screenshots().size(), GetParam().screenshotsBefore);

    EXPECT_EQ(runUntilDone(state->performHotkeyAction(GetParam().action)), ActionResult::performed);
    // Checked before the event loop turns again, so a result that comes ahead of the work fails
    // here.
    EXPECT_TRUE(GetParam().done(*model(), *overlay())) << "the result came before the action was done";
    // Time for a second run to show itself: a repeated toggle would have hidden the panel or
    // stopped the listening by the next check.
    spinFor(20ms);
    EXPECT_TRUE(GetParam().done(*model(), *overlay()));
}

// The same key press seen another way first (a grab, then the desktop's shortcut running the command):
// that press did the action, and the command's result is that press's.
TEST_P(AppStatePerformTest, ACopyOfAPressDoneAnotherWayIsThatPressesResult)
{
    make({});
    hotkeys()->setRestrictToActive(false);
    for (int i = 0; i < GetParam().screenshotsBefore; ++i)
        ASSERT_TRUE(runUntilDone(model()->captureFullScreen(false)));

    // The press goes straight to the overlay as the X11 grab's, and the action is asked for right
    // after it, close enough to count as the same press.
    ASSERT_TRUE(overlay()->handleHotkey(GetParam().action, HotkeySource::x11Grab));
    EXPECT_EQ(runUntilDone(state->performHotkeyAction(GetParam().action)), ActionResult::performed);
    // The press may still be at work when its result comes, so its effect is waited for, up to 5
    // s.
    EXPECT_TRUE(QTest::qWaitFor([&] { return GetParam().done(*model(), *overlay()); }, 5000));
    spinFor(50ms);
    EXPECT_TRUE(GetParam().done(*model(), *overlay())) << "done once, not twice";
}

// The number is screenshotsBefore. Each check holds after exactly one run: a capture goes from 0
// to 1 and would reach 2 when doubled. The last argument names each test after its row, so names
// must be unique and hold only letters, digits or underscores.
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

    for (const OverlayHotkeyAction action :
        { OverlayHotkeyAction::captureFullScreen, OverlayHotkeyAction::removeLastScreenshot,
            OverlayHotkeyAction::toggleListening }) {
        EXPECT_EQ(runUntilDone(state->performHotkeyAction(action)), ActionResult::keptToShownPanel);
    }
    spinFor(50ms);
    EXPECT_TRUE(model()->screenshots().isEmpty());
    EXPECT_FALSE(model()->pipeline()->isListening());
    // The capturer notes each call before it gives a shot, so an empty list also rules out a
    // capture that was begun and then dropped.
    EXPECT_TRUE(panelSeenByCapture.isEmpty()) << "no capture was started";

    EXPECT_EQ(runUntilDone(state->performHotkeyAction(OverlayHotkeyAction::toggleVisibility)),
        ActionResult::performed);
    ASSERT_TRUE(overlay()->isVisible());
    EXPECT_EQ(runUntilDone(state->performHotkeyAction(OverlayHotkeyAction::captureFullScreen)),
        ActionResult::performed);
    // One shot, so the capture refused earlier was not held back and run once the panel came up.
    EXPECT_EQ(model()->screenshots().size(), 1);
}

// Whatever takes the hotkeys away takes these actions too, and the result says what it is.
struct ClosedCase {
    const char* name;
    // What the state is built with.
    bool ready = true;
    bool signedIn = true;
    bool updateRequired = false;
    bool granted = true;
    std::function<void(HotkeySettings&)> setUp; // after the state is built; may be empty
    ActionResult expected;
    bool allFour = true; // every action, or capture-full-screen only
};

void PrintTo(const ClosedCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppStateClosedTest : public AppStateWiringTest, public ::testing::WithParamInterface<ClosedCase> { };

TEST_P(AppStateClosedTest, NoActionIsPerformedAndTheResultSaysWhy)
{
    const ClosedCase& c = GetParam();
    make({ .ready = c.ready, .signedIn = c.signedIn, .updateRequired = c.updateRequired, .granted = c.granted });
    // A state that did not get as far as a model may have no hotkeys or overlay either; the
    // helpers then give null, and the checks on them are skipped.
    if (hotkeys()) {
        // Without this the hidden panel could answer with keptToShownPanel and mask the reason
        // under test.
        hotkeys()->setRestrictToActive(false);
        if (GetParam().setUp)
            GetParam().setUp(*hotkeys());
    }
    // One state serves every action in turn, so a refusal must leave its cause in place: a
    // recording, for one, has to be still on for the next action.
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        if (!GetParam().allFour && action != OverlayHotkeyAction::captureFullScreen)
            continue;
        EXPECT_EQ(runUntilDone(state->performHotkeyAction(action)), GetParam().expected)
            << OverlayHotkeyActions::caseName(action).toStdString();
    }
    spinFor(50ms);
    if (overlay()) {
        EXPECT_FALSE(overlay()->isVisible());
    }
    if (model()) {
        EXPECT_TRUE(model()->screenshots().isEmpty());
        EXPECT_FALSE(model()->pipeline()->isListening());
    }
    EXPECT_TRUE(panelSeenByCapture.isEmpty()) << "no capture was started";
}

// The flags are ready, signedIn, updateRequired and granted, in that order. Each row departs from
// a working state in one thing, so the expected result points to that cause.
INSTANTIATE_TEST_SUITE_P(Cases, AppStateClosedTest,
    ::testing::Values(ClosedCase { "configurationProblem", false, true, false, true, {}, ActionResult::configurationProblem },
        ClosedCase { "signedOut", true, false, false, true, {}, ActionResult::signedOut },
        ClosedCase { "updateRequired", true, true, true, true, {}, ActionResult::updateRequired },
        ClosedCase { "noScreenAccess", true, true, false, false, {}, ActionResult::noScreenAccess },
        ClosedCase { "hotkeysOff", true, true, false, true, [](HotkeySettings& h) { h.setEnabled(false); },
            ActionResult::hotkeysOff },
        ClosedCase { "recording", true, true, false, true,
            [](HotkeySettings& h) { h.startRecording(OverlayHotkeyAction::toggleListening); },
            ActionResult::recording },
        ClosedCase { "noHotkey", true, true, false, true,
            [](HotkeySettings& h) { h.assign(std::nullopt, OverlayHotkeyAction::captureFullScreen); },
            ActionResult::noHotkey, false }),
    [](const auto& info) { return std::string(info.param.name); });

// Live, and pressed, but with nothing to do or nothing done: the result is not "performed".
TEST_F(AppStateWiringTest, RemovingWithNoScreenshotFindsNothingToRemove)
{
    make({});
    hotkeys()->setRestrictToActive(false);
    EXPECT_EQ(runUntilDone(state->performHotkeyAction(OverlayHotkeyAction::removeLastScreenshot)),
        ActionResult::nothingToRemove);
}

struct CaptureCase {
    const char* name;
    // What the desktop's capture gives: a shot, nothing (cancelled in its dialog), or an error.
    enum class Gives { nothing, error, aFullQueue } gives;
    ActionResult expected;
};

void PrintTo(const CaptureCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppStateCaptureTest : public AppStateWiringTest, public ::testing::WithParamInterface<CaptureCase> { };

TEST_P(AppStateCaptureTest, ACaptureThatAddsNoShotIsNotPerformed)
{
    make({});
    hotkeys()->setRestrictToActive(false);
    // The queue is filled through the capturer that make() installed. The assertion also ends the
    // loop when a capture fails, as the size might then never reach the limit.
    if (GetParam().gives == CaptureCase::Gives::aFullQueue) {
        while (model()->screenshots().size() < TessaryModel::maxQueuedScreenshots)
            ASSERT_TRUE(runUntilDone(model()->captureFullScreen(false)));
    } else {
        const bool error = GetParam().gives == CaptureCase::Gives::error;
        // Replaces the capturer from make(). The throw happens inside a coroutine, so the task
        // holds the error and hands it to whoever awaits it.
        model()->setFullScreenCapturer([error]() -> QCoro::Task<std::optional<Screenshot>> {
            if (error)
                throw ScreenshotError::permissionDenied();
            co_return std::nullopt;
        });
    }
    // This is 0 for the cancelled and failed rows and maxQueuedScreenshots for the full queue, so
    // one check serves all three.
    const qsizetype before = model()->screenshots().size();
    EXPECT_EQ(runUntilDone(state->performHotkeyAction(OverlayHotkeyAction::captureFullScreen)),
        GetParam().expected);
    EXPECT_EQ(model()->screenshots().size(), before);
}

INSTANTIATE_TEST_SUITE_P(Captures, AppStateCaptureTest,
    ::testing::Values(CaptureCase { "cancelledInTheDialog", CaptureCase::Gives::nothing, ActionResult::cancelled },
        CaptureCase { "failed", CaptureCase::Gives::error, ActionResult::failed },
        CaptureCase { "theQueueIsFull", CaptureCase::Gives::aFullQueue, ActionResult::failed }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
