/*
 * Checks the menu bar commands against the state they steer, in both directions: triggering an
 * action has to change the panel or the hotkeys, and a change made on those has to reach the
 * action's tick, enabling or visibility. Each test calls make() first, because the menu is built
 * on the dereferenced state, and then compares the menu's actions with what overlay() and
 * hotkeys() report. Most comparisons follow the change directly, with no event loop run between,
 * so an update that arrived late would fail them.
 */
#include "TessaryUI/App/OverlayCommands.h"
#include "TessaryUI/App/AppStateTestSupport.h"

#include "Overlay/OverlaySettingsState.h"

#include <QAction>
#include <QMenu>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

using OverlayCommandsTest = AppStateWiringTest;

// Separators become "-", so a single list comparison covers the texts, their order and where the
// groups are divided. QMenu::actions() also returns invisible actions, so hidden lines are listed
// too.
QStringList itemTitles(const QMenu* menu)
{
    QStringList titles;
    for (const QAction* action : menu->actions())
        titles.append(action->isSeparator() ? QStringLiteral("-") : action->text());
    return titles;
}

TEST_F(OverlayCommandsTest, TheAppMenuQuitsAndTheHintsMenuListsThePanelsCommandsInOrder)
{
    make({});
    OverlayCommands menu(*state);
    // Fatal on purpose: at(0) and at(1) below need both entries to exist.
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_EQ(menu.actions().at(0)->text(), QStringLiteral("Parlanta"));
    EXPECT_EQ(menu.actions().at(1)->text(), QStringLiteral("Hints window"));
    EXPECT_EQ(itemTitles(menu.appMenu()), QStringList { QStringLiteral("Quit the app") });
    EXPECT_EQ(menu.quitAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    // The line about the desktop not keeping the window on top is expected here although it is
    // invisible until an answer from the desktop is known; the list covers hidden entries.
    EXPECT_EQ(itemTitles(menu.hintsMenu()),
        (QStringList { QStringLiteral("Show hints window"),
            QStringLiteral("Hide hints window (stops recording if active)"), QStringLiteral("-"),
            QStringLiteral("Global hotkeys enabled"), QStringLiteral("Always on top"),
            QStringLiteral("This desktop does not keep the hints window on top."),
            QStringLiteral("Hide from screen sharing"),
            QStringLiteral("Screen sharing can still see the hints window on this desktop."),
            QStringLiteral("Click-through") }));
    // The two notes are plain text inside the menu, so they stay disabled and cannot be chosen.
    EXPECT_FALSE(menu.sharingNoteAction()->isEnabled());
    EXPECT_FALSE(menu.onTopNoteAction()->isEnabled());
    for (QAction* toggle : { menu.hotkeysAction(), menu.alwaysOnTopAction(), menu.hideFromSharingAction(),
             menu.clickThroughAction() }) {
        EXPECT_TRUE(toggle->isCheckable()) << toggle->text().toStdString();
    }
}

TEST_F(OverlayCommandsTest, EveryItemIsDisabledInTheConfigurationProblemPhase)
{
    make({ .ready = false });
    OverlayCommands menu(*state);
    for (QAction* action : menu.hintsMenu()->actions()) {
        if (!action->isSeparator()) {
            EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
        }
    }
    EXPECT_FALSE(menu.hotkeysAction()->isChecked());
    EXPECT_TRUE(menu.quitAction()->isEnabled());
}

// The name becomes the suffix of the generated test's name, so it must be unique within the suite
// and hold only letters, digits and underscores.
struct EnabledCase {
    const char* name;
    bool signedIn;
    bool granted;
    bool showEnabled;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type; without it a failure would print the struct's raw bytes.
void PrintTo(const EnabledCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverlayCommandsEnabledTest : public AppStateWiringTest,
                                   public ::testing::WithParamInterface<EnabledCase> { };

// Show follows both conditions together: signedIn true with granted false gives a disabled item,
// and so does the reverse. Hide, the hotkeys and click-through are expected enabled in every case.
TEST_P(OverlayCommandsEnabledTest, ShowNeedsAnOpenGateHideOnlyAPanel)
{
    const EnabledCase& c = GetParam();
    make({ .signedIn = c.signedIn, .granted = c.granted });
    OverlayCommands menu(*state);
    EXPECT_EQ(menu.showAction()->isEnabled(), c.showEnabled);
    EXPECT_TRUE(menu.hideAction()->isEnabled()) << "also while the panel is hidden";
    EXPECT_TRUE(menu.hotkeysAction()->isEnabled());
    EXPECT_TRUE(menu.clickThroughAction()->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlayCommandsEnabledTest,
    ::testing::Values(EnabledCase { "open", true, true, true },
        EnabledCase { "signedOut", false, true, false }, EnabledCase { "noAccess", true, false, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OverlayCommandsTest, OpeningTheGateEnablesShowAtOnce)
{
    make({ .granted = false });
    OverlayCommands menu(*state);
    ASSERT_FALSE(menu.showAction()->isEnabled());
    // The menu is not built again after the change: the action that was disabled above must itself
    // become enabled after tick().
    granted = true;
    tick();
    EXPECT_TRUE(menu.showAction()->isEnabled());
}

TEST_F(OverlayCommandsTest, TheItemsShowAndHideThePanel)
{
    make({});
    OverlayCommands menu(*state);
    menu.showAction()->trigger();
    EXPECT_TRUE(overlay()->isVisible());
    menu.hideAction()->trigger();
    EXPECT_FALSE(overlay()->isVisible());
}

TEST_F(OverlayCommandsTest, TogglesSetTheirTargetsAndShowTheNewValuesAtOnce)
{
    make({});
    OverlayCommands menu(*state);
    // The starting value is read rather than assumed, so the check holds whichever default the
    // setting has.
    const bool onTop = overlay()->alwaysOnTop();
    EXPECT_EQ(menu.alwaysOnTopAction()->isChecked(), onTop);
    menu.alwaysOnTopAction()->trigger();
    EXPECT_EQ(overlay()->alwaysOnTop(), !onTop);
    EXPECT_EQ(menu.alwaysOnTopAction()->isChecked(), !onTop);

    menu.hideFromSharingAction()->trigger();
    EXPECT_EQ(menu.hideFromSharingAction()->isChecked(), overlay()->isHiddenFromScreenSharing());
    EXPECT_TRUE(overlay()->isHiddenFromScreenSharing());

    // The checks below expect a fixed true after one trigger, which only proves a toggle if the
    // value starts as false.
    ASSERT_FALSE(overlay()->isClickThrough());
    menu.clickThroughAction()->trigger();
    EXPECT_TRUE(overlay()->isClickThrough());
    EXPECT_TRUE(menu.clickThroughAction()->isChecked());

    const bool enabled = hotkeys()->isEnabled();
    menu.hotkeysAction()->trigger();
    EXPECT_EQ(hotkeys()->isEnabled(), !enabled);
    EXPECT_EQ(menu.hotkeysAction()->isChecked(), !enabled);
}

TEST_F(OverlayCommandsTest, AToggleWithoutATargetShowsTheTruthAgain)
{
    make({ .ready = false });
    OverlayCommands menu(*state);
    menu.clickThroughAction()->setEnabled(true); // as if triggered in the instant before disabling
    // QAction ignores trigger() while disabled, and a checkable one flips its tick before it emits
    // triggered(). The tick is therefore on for a moment and has to be taken back when nothing
    // accepted the value.
    menu.clickThroughAction()->trigger();
    EXPECT_FALSE(menu.clickThroughAction()->isChecked());
}

// The note is due only when the wish is on and the answer is a definite false; nullopt means no
// answer yet and counts as no reason to show it.
struct OnTopNoteCase {
    const char* name;
    bool alwaysOnTop;
    std::optional<bool> desktopKeepsOnTop; // as the panel read it back
    bool shown;
};

void PrintTo(const OnTopNoteCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverlayCommandsOnTopNoteTest : public AppStateWiringTest,
                                     public ::testing::WithParamInterface<OnTopNoteCase> { };

TEST_P(OverlayCommandsOnTopNoteTest, TheLineUnderAlwaysOnTopShowsOnlyWhereTheDesktopDroppedTheStates)
{
    const OnTopNoteCase& c = GetParam();
    make({});
    OverlayCommands menu(*state);
    ASSERT_FALSE(menu.onTopNoteAction()->isVisible()) << "nothing is known before the panel was shown";
    overlay()->setAlwaysOnTop(c.alwaysOnTop);
    // The answer is put in directly, so the result does not depend on the desktop the test runs
    // on.
    overlay()->settings()->setDesktopKeepsOnTop(c.desktopKeepsOnTop);
    EXPECT_EQ(menu.onTopNoteAction()->isVisible(), c.shown);
    EXPECT_FALSE(menu.onTopNoteAction()->isEnabled());
    EXPECT_EQ(menu.alwaysOnTopAction()->isChecked(), c.alwaysOnTop) << "the tick stays the user's wish";
    const QList<QAction*> items = menu.hintsMenu()->actions();
    // indexOf() gives -1 for a missing action, while the right side is at least 0, so a note
    // absent from the menu cannot pass.
    EXPECT_EQ(items.indexOf(menu.onTopNoteAction()), items.indexOf(menu.alwaysOnTopAction()) + 1);

    // The wish turned off and on again: the line follows it, the desktop's answer is kept.
    overlay()->setAlwaysOnTop(!c.alwaysOnTop);
    overlay()->setAlwaysOnTop(c.alwaysOnTop);
    EXPECT_EQ(menu.onTopNoteAction()->isVisible(), c.shown);
    // This matters for "dropped", where the note is still visible at this point: the desktop's
    // answer stays false, and turning off the wish alone must hide the line.
    overlay()->setAlwaysOnTop(false);
    EXPECT_FALSE(menu.onTopNoteAction()->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlayCommandsOnTopNoteTest,
    ::testing::Values(OnTopNoteCase { "dropped", true, false, true },
        OnTopNoteCase { "kept", true, true, false },
        OnTopNoteCase { "notReadYet", true, std::nullopt, false },
        OnTopNoteCase { "droppedButNotWanted", false, false, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OverlayCommandsTest, ChangesMadeElsewhereReachTheMenu)
{
    make({});
    OverlayCommands menu(*state);
    overlay()->setClickThrough(true);
    EXPECT_TRUE(menu.clickThroughAction()->isChecked());
    // Setting the opposite of the current value guarantees a real change, whatever the default is.
    overlay()->setAlwaysOnTop(!overlay()->alwaysOnTop());
    EXPECT_EQ(menu.alwaysOnTopAction()->isChecked(), overlay()->alwaysOnTop());
    hotkeys()->setEnabled(!hotkeys()->isEnabled());
    EXPECT_EQ(menu.hotkeysAction()->isChecked(), hotkeys()->isEnabled());
}

} // namespace
