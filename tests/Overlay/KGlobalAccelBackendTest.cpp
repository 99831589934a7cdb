// The hotkeys through KDE's KGlobalAccel, against a fake KGlobalAccel on a session bus of the suite's
// own: what is asked of it, what the program is told afterwards, and which signals fire an action.
#include "DesktopHotkeysBus.h"
#include "FakeKGlobalAccel.h"
#include "HotkeyPrinting.h"

#include "Overlay/KGlobalAccelBackend.h"
#include "Overlay/OverlayHotkeys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Action = OverlayHotkeyAction;
using Failures = OverlayHotkeys::Failures;
using Override = HotkeyBindings::Override;
using Accel = test::FakeKGlobalAccel;
using From = Accel::From;
using test::Replies;

// Qt's key codes with the Ctrl bit, as KGlobalAccel stores them.
const int kCtrlB = 0x04000042;
// The code that capture-full-screen asks for by default, so a fake that gives it to another
// component refuses that one action.
const int kCtrlH = 0x04000048;
// What key 38 with the command modifier has to become on its way to the service; the two rebinding
// tests look for it among the held keys.
const int kCtrlJ = 0x0400004a;

// Replaces two of the timings for the suite; any other field keeps its default.
DesktopHotkeyTiming shortTiming()
{
    DesktopHotkeyTiming timing;
    timing.call = 1000ms;
    timing.releaseWait = 300ms;
    return timing;
}

// The program's side of the bus. The tests create it after the fake has started, and locals end in
// reverse order, so it also goes while the fake is still there to hear its last calls.
struct Program : test::DesktopHotkeysProgram<KGlobalAccelBackend> {
    explicit Program(QDBusConnection bus)
        : DesktopHotkeysProgram(std::move(bus), shortTiming())
    {
    }
};

class KGlobalAccelTest : public test::DesktopHotkeysBus { };

// `setup` says which keys another component holds and whether the fake answers at all; `failures`
// is exactly what install has to return for it.
struct RegisterSituation {
    const char* name;
    Accel::Setup setup;
    Failures failures;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the situation's own
// namespace; without it a failing case is printed as raw bytes.
void PrintTo(const RegisterSituation& situation, std::ostream* out)
{
    *out << situation.name;
}

class KGlobalAccelRegisterTest : public KGlobalAccelTest, public ::testing::WithParamInterface<RegisterSituation> { };

// The same eight calls are expected in each situation: a refused key or a missing answer must not
// keep the remaining actions from being asked for.
TEST_P(KGlobalAccelRegisterTest, eachActionIsAskedForItsKeyAndWhatItDidNotGetIsReported)
{
    const RegisterSituation& c = GetParam();
    Accel accel(address());
    ASSERT_TRUE(accel.start(c.setup).isEmpty());
    Program program(client());
    EXPECT_EQ(program.install(HotkeyBindings::defaults()), c.failures);
    // Told once the answers are in, whatever they gave.
    EXPECT_GT(program.failuresChanged, 0);
    // In the names' order; SetPresent | NoAutoloading.
    const QStringList asked {
        "doRegister capture-full-screen", "setShortcut capture-full-screen 0x4000048 6",
        "doRegister remove-last-screenshot", "setShortcut remove-last-screenshot 0x4000044 6",
        "doRegister toggle-listening", "setShortcut toggle-listening 0x400004c 6",
        "doRegister toggle-visibility", "setShortcut toggle-visibility 0x4000042 6" };
    // Compares the leading calls only, so whatever the backend asks after the registrations does
    // not matter here.
    EXPECT_EQ(accel.calls().mid(0, asked.size()), asked);
    // Has to stop the test, as first() may not be called on an empty list.
    ASSERT_FALSE(accel.registered().isEmpty());
    // The four parts of an action's id: component and action by their fixed names, then both again
    // as the user reads them. capture-full-screen comes first because registration follows the
    // names' order.
    EXPECT_EQ(accel.registered().first(),
        (QStringList { "interview-tessary", "capture-full-screen", "Interview Tessary",
            OverlayHotkeyActions::title(Action::captureFullScreen) }));
}

// One status for the whole set of actions, for the cases where the service as a whole is at fault
// and not a single key.
Failures everyAction(std::int32_t status)
{
    return test::everyActionFailing(status);
}

// With Ctrl+H taken, only capture-full-screen appears among the failures; the other three have to
// be absent, not listed as successes. Without answers each action carries the backend's own
// no-answer status.
INSTANTIATE_TEST_SUITE_P(Table, KGlobalAccelRegisterTest,
    ::testing::Values(RegisterSituation { "everyKeyOurs", {}, {} },
        RegisterSituation { "aKeyAnotherComponentHolds", { { kCtrlH }, true },
            { { Action::captureFullScreen, OverlayHotkeyError::systemConflict(Action::captureFullScreen) } } },
        RegisterSituation { "noAnswer", { {}, false }, everyAction(KGlobalAccelBackend::noAnswerStatus) }),
    [](const auto& info) { return std::string(info.param.name); });

// The defaults describe a genuine signal, so `{ true }` is a press by the service for our
// component, and a row spells out only what makes it foreign.
struct Signal {
    bool pressed;
    From from = From::service;
    QString component = QStringLiteral("interview-tessary");
};

// `fired` leaves out the closing press of capture-full-screen, which the test adds itself.
struct PressSituation {
    const char* name;
    std::vector<Signal> sent;
    std::vector<Action> fired;
};

void PrintTo(const PressSituation& situation, std::ostream* out)
{
    *out << situation.name;
}

class KGlobalAccelPressTest : public KGlobalAccelTest,
                              public ::testing::WithParamInterface<std::tuple<PressSituation, Replies>> { };

// The signals are for the toggle; a press of capture's from the service closes each case.
TEST_P(KGlobalAccelPressTest, onlyTheServicesSignalsForOurComponentFireAndEachPressOnce)
{
    const auto& [c, replies] = GetParam();
    Accel accel(address());
    ASSERT_TRUE(accel.start({}).isEmpty());
    Program program(client(replies));
    ASSERT_EQ(program.install(HotkeyBindings::defaults()), Failures {});
    // Install may return before the component's path is known. The path and a round trip on the
    // bus are waited for, so that no signal is sent to a backend still setting up.
    ASSERT_TRUE(test::spinUntil([&] { return !program.backend->componentPath().isEmpty(); }));
    test::roundTrip(client());

    for (const Signal& signal : c.sent) {
        if (signal.pressed)
            accel.press(QStringLiteral("toggle-visibility"), signal.component, signal.from);
        else
            accel.release(QStringLiteral("toggle-visibility"), signal.component, signal.from);
    }
    // The closing press has to arrive last. D-Bus keeps order within one connection only, and a
    // stranger's signals come from another one, so what was sent is flushed first.
    accel.flush();
    accel.press(QStringLiteral("capture-full-screen"));
    accel.release(QStringLiteral("capture-full-screen"));
    // An action that must not fire cannot be waited for, so the closing press marks the end. For
    // releaseAlone one firing is awaited: capture's. Had the release fired the toggle, that would
    // be left over below and differ from the empty list.
    std::vector<Action> expected = c.fired;
    expected.push_back(Action::captureFullScreen);
    // At least as many, not exactly: a surplus firing then ends the wait and is shown by the
    // comparison instead of running into the timeout.
    ASSERT_TRUE(test::spinUntil([&] { return program.fired.size() >= expected.size(); }, 5s))
        << program.fired.size();
    // The marker is taken out of both lists, which leaves the toggle's firings to be compared by
    // number.
    std::erase(program.fired, Action::captureFullScreen);
    std::erase(expected, Action::captureFullScreen);
    EXPECT_EQ(program.fired, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, KGlobalAccelPressTest,
    ::testing::Combine(
        ::testing::Values(PressSituation { "pressAndRelease", { { true }, { false } }, { Action::toggleVisibility } },
            PressSituation { "twoPresses", { { true }, { false }, { true }, { false } },
                { Action::toggleVisibility, Action::toggleVisibility } },
            PressSituation { "releaseAlone", { { false } }, {} },
            PressSituation { "fromAStranger", { { true, From::stranger }, { false, From::stranger } }, {} },
            PressSituation {
                "anotherComponent", { { true, From::service, "kwin" }, { false, From::service, "kwin" } }, {} }),
        ::testing::Values(Replies::withSender, Replies::withoutSender)),
    [](const auto& info) {
        // Each situation runs once per kind of reply, so its name alone would occur twice, and
        // GoogleTest demands unique names.
        return std::string(std::get<0>(info.param).name) + "_" + test::repliesName(std::get<1>(info.param));
    });

// Runs with and without a sender on the replies, since after a restart the backend has to accept
// signals from a new owner of the name.
class KGlobalAccelRestartTest : public KGlobalAccelTest, public ::testing::WithParamInterface<Replies> { };

// kglobalacceld (or KWin, which holds the name on Plasma 6) ends and comes back: the keys are reported
// gone meanwhile, then registered with the new instance, whose presses fire.
TEST_P(KGlobalAccelRestartTest, theKeysAreReportedGoneAndRegisteredAgainWithTheNewInstance)
{
    Accel accel(address());
    ASSERT_TRUE(accel.start({}).isEmpty());
    Program program(client(GetParam()));
    ASSERT_EQ(program.install(HotkeyBindings::defaults()), Failures {});
    ASSERT_TRUE(test::spinUntil([&] { return !program.backend->componentPath().isEmpty(); }));

    // Install has already raised the count, so only a rise above this value shows that the loss
    // was told.
    const int told = program.failuresChanged;
    accel.stop();
    ASSERT_TRUE(test::spinUntil([&] { return program.failuresChanged > told; }));
    // Installing the unchanged bindings serves to read the present failures: each action now has
    // the status of a service that is gone.
    EXPECT_EQ(program.hotkeys->installGlobal(HotkeyBindings::defaults()), everyAction(hotkeyServiceGoneStatus));

    // The fake's record goes on across the restart; from this index on it holds what the new
    // instance was asked.
    const qsizetype before = accel.calls().size();
    ASSERT_TRUE(accel.restart().isEmpty());
    // Three things have to hold together: the fake holds the four keys, no answer is outstanding,
    // and the program no longer reports a failure. Any one of them can come before the others.
    ASSERT_TRUE(test::spinUntil([&] {
        return accel.held().size() == 4 && !program.backend->isAwaitingAnswers()
            && program.hotkeys->installGlobal(HotkeyBindings::defaults()).empty();
    })) << accel.calls().mid(before).join(u'\n').toStdString();
    EXPECT_TRUE(accel.calls().mid(before).contains("setShortcut toggle-visibility 0x4000042 6"));
    // The new instance's component has to be known again before a press can be expected to arrive.
    ASSERT_TRUE(test::spinUntil([&] { return !program.backend->componentPath().isEmpty(); }));
    test::roundTrip(client(GetParam()));

    accel.press(QStringLiteral("toggle-visibility"));
    accel.release(QStringLiteral("toggle-visibility"));
    ASSERT_TRUE(test::spinUntil([&] { return !program.fired.empty(); }, 5s));
    EXPECT_EQ(program.fired, std::vector<Action> { Action::toggleVisibility });
}

INSTANTIATE_TEST_SUITE_P(Replies, KGlobalAccelRestartTest,
    ::testing::Values(Replies::withSender, Replies::withoutSender),
    [](const auto& info) { return std::string(test::repliesName(info.param)); });

// Held by pointer so that the program can be ended in mid-test, while the fake is still running
// and its held keys can be read.
TEST_F(KGlobalAccelTest, aChangeAsksOnlyForWhatChangedAndTheEndUnregistersTheRest)
{
    Accel accel(address());
    ASSERT_TRUE(accel.start({}).isEmpty());
    auto program = std::make_unique<Program>(client());
    ASSERT_EQ(program->install(HotkeyBindings::defaults()), Failures {});
    // Calls up to here belong to the first install; the checks below look at the ones after it.
    const qsizetype first = accel.calls().size();

    // The same bindings ask nothing.
    EXPECT_EQ(program->install(HotkeyBindings::defaults()), Failures {});
    EXPECT_EQ(accel.calls().size(), first);

    // Ctrl+J for the toggle, listening disabled.
    const HotkeyBindings changed = HotkeyBindings::defaults().merging(
        { { Action::toggleVisibility, Override::to({ 38, HotkeyModifiers::command }) },
            { Action::toggleListening, Override::disabled() } });
    EXPECT_EQ(program->install(changed), Failures {});
    // The disabled action is given up before the moved one is registered. The two unchanged
    // actions do not appear, and the toggle goes straight to its new key without an unregister of
    // the old.
    EXPECT_EQ(accel.calls().mid(first),
        (QStringList { "unregister toggle-listening", "doRegister toggle-visibility",
            "setShortcut toggle-visibility 0x400004a 6" }));
    EXPECT_EQ(accel.held().value("toggle-visibility"), kCtrlJ);

    // Three keys are still held here, listening having been dropped above. Their release travels
    // over the bus, hence the wait.
    program.reset();
    EXPECT_TRUE(test::spinUntil([&] { return accel.held().isEmpty(); })) << accel.held().size();
}

// A key that was another component's is asked for again once the user chooses another one for it.
TEST_F(KGlobalAccelTest, aRefusedActionIsClearedByItsNewKey)
{
    Accel accel(address());
    // Ctrl+B is the toggle's default key, so the first install fails for that action alone.
    ASSERT_TRUE(accel.start({ { kCtrlB }, true }).isEmpty());
    Program program(client());
    EXPECT_EQ(program.install(HotkeyBindings::defaults()),
        (Failures { { Action::toggleVisibility, OverlayHotkeyError::systemConflict(Action::toggleVisibility) } }));
    const HotkeyBindings moved = HotkeyBindings::defaults().merging(
        { { Action::toggleVisibility, Override::to({ 38, HotkeyModifiers::command }) } });
    // The empty result also shows that the earlier conflict is forgotten, not carried along with
    // the new key.
    EXPECT_EQ(program.install(moved), Failures {});
    EXPECT_EQ(accel.held().value("toggle-visibility"), kCtrlJ);
}

} // namespace
} // namespace tessary
