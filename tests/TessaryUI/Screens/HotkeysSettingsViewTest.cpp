/*
 * Checks the hotkey settings page by what a user would read on it: status lines, warnings, desktop
 * notes, button texts and colours. A test changes the settings, the fake controller's state or the
 * desktop description, then compares the page's widgets with full expected texts. The settings
 * object must exist before a page is built on it, and changes to the fake controller's state reach
 * the page only once the settings register again, mostly through refresh(). Three parameterized
 * suites cover status lines, kinds of desktop and grabbed keys; the remaining tests click through
 * single interactions and check the settings, the store and the controller behind them.
 */
#include "TessaryUI/Screens/HotkeysSettingsView.h"
#include "TessaryUI/Model/HotkeySettingsTestSupport.h"
#include "TessaryUI/Model/HotkeyDesktopTestSupport.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <functional>

namespace tessary::test {
namespace {

using Action = OverlayHotkeyAction;
using StatusLine = HotkeysSettingsView::StatusLine;

// The texts are compared whole, so a changed wording in the view has to be repeated here. This one
// belongs to an action that has a shortcut but is not registered at the moment, which is a normal
// state and not an error.
const QString notRegistered = QStringLiteral("Not registered right now (window hidden, nothing recording).");
const QString hotkeysOff = QStringLiteral("Global hotkeys are off.");
const QString disabled = QStringLiteral("Disabled.");

// --- the status line of each action -------------------------------------------------------------------

struct StatusCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores, as googletest requires.
    const char* name;
    // Runs after the settings are made and before the page is built, so the page has to pick up
    // the resulting state in its constructor and not from a later change signal.
    std::function<void(HotkeySettings&, FakeHotkeyController&)> setUp;
    // An action that maps to std::nullopt must show no line at all. An action left out of the map
    // is not checked, as in "disabledWhileVisible" and "handlerFailed", which list two actions
    // each.
    std::map<Action, std::optional<StatusLine>> expected;
};

// Builds a line that is no error and is therefore expected in the secondary label colour. It
// returns an optional so that it can stand beside std::nullopt in the case tables.
std::optional<StatusLine> note(const QString& text)
{
    return StatusLine { text, false };
}

const std::optional<StatusLine> serviceGoneLine
    = StatusLine { QStringLiteral("Not registered: the desktop's shortcut service has stopped."), true };

// Googletest creates a new fixture object for each case, so settings changed by one case do not
// carry over into the next.
class HotkeysSettingsViewStatus : public HotkeySettingsFixture,
                                  public ::testing::WithParamInterface<StatusCase> { };

// Checks each expectation twice: on statusLine(), which needs no page, and on the label of a page
// built from the same settings. The two must agree, since the label is meant to show just what
// that function returns.
TEST_P(HotkeysSettingsViewStatus, FirstRuleThatApplies)
{
    HotkeySettings& s = make();
    GetParam().setUp(s, controller);
    HotkeysSettingsView page(&s, desktop());
    for (const auto& [action, expected] : GetParam().expected) {
        // The same assertions run for several actions, so the trace puts the action's name into a
        // failure message.
        SCOPED_TRACE(OverlayHotkeyActions::caseName(action).toStdString());
        EXPECT_EQ(HotkeysSettingsView::statusLine(s, action), expected);
        // The page shows the same line, in its colour.
        QLabel* shown = page.statusLabel(action);
        // isHidden() tells whether the label itself was hidden. isVisible() would not do, because
        // the page is never shown here and each child would count as invisible.
        EXPECT_EQ(!shown->isHidden(), expected.has_value());
        if (expected) {
            EXPECT_EQ(shown->text(), expected->text);
            // The colour is read from the palette's WindowText role, so the view has to set it
            // there for the test to see it.
            EXPECT_EQ(shown->palette().color(QPalette::WindowText),
                expected->isError ? ViewStyle::red() : ViewStyle::secondaryLabel());
        }
    }
}

// The first case is the base state: window hidden, nothing recording. The show-window hotkey stays
// registered then and has no line, while the other three have shortcuts that are not registered
// and say so. The later cases each change one or two things from there.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeysSettingsViewStatus,
    ::testing::Values(
        StatusCase { "defaultsHidden", [](HotkeySettings&, FakeHotkeyController&) {},
            { { Action::toggleVisibility, std::nullopt }, { Action::captureFullScreen, note(notRegistered) },
                { Action::removeLastScreenshot, note(notRegistered) },
                { Action::toggleListening, note(notRegistered) } } },
        StatusCase { "visible",
            [](HotkeySettings& s, FakeHotkeyController&) {
                // A visible window lifts the restriction to the show-window hotkey, so after this
                // refresh all four actions are registered and no row has a line.
                s.setWindowVisible(true);
                s.refresh();
            },
            { { Action::toggleVisibility, std::nullopt }, { Action::captureFullScreen, std::nullopt },
                { Action::removeLastScreenshot, std::nullopt }, { Action::toggleListening, std::nullopt } } },
        StatusCase { "masterOff",
            [](HotkeySettings& s, FakeHotkeyController&) {
                // Removing one shortcut before switching everything off shows which rule comes
                // first: that row says "Disabled." and not that global hotkeys are off, while the
                // three actions that still have a shortcut name the master switch.
                s.assign(std::nullopt, Action::removeLastScreenshot);
                s.setEnabled(false);
            },
            { { Action::toggleVisibility, note(hotkeysOff) }, { Action::captureFullScreen, note(hotkeysOff) },
                { Action::removeLastScreenshot, note(disabled) },
                { Action::toggleListening, note(hotkeysOff) } } },
        StatusCase { "disabledWhileVisible",
            [](HotkeySettings& s, FakeHotkeyController&) {
                // No refresh() follows, yet captureFullScreen is expected to have no line, so
                // these two calls alone must bring the registrations up to date.
                s.setWindowVisible(true);
                s.assign(std::nullopt, Action::toggleVisibility);
            },
            { { Action::toggleVisibility, note(disabled) }, { Action::captureFullScreen, std::nullopt } } },
        StatusCase { "recording",
            [](HotkeySettings& s, FakeHotkeyController&) {
                // The window is visible, so without the recording no row would have a line.
                // Recording takes away all registrations, including the show-window hotkey, and
                // all four rows report it.
                s.setWindowVisible(true);
                s.startRecording(Action::toggleListening);
            },
            { { Action::toggleVisibility, note(notRegistered) },
                { Action::captureFullScreen, note(notRegistered) },
                { Action::removeLastScreenshot, note(notRegistered) },
                { Action::toggleListening, note(notRegistered) } } },
        StatusCase { "refused",
            [](HotkeySettings& s, FakeHotkeyController& c) {
                // The fake refuses the default keys of captureFullScreen and toggleListening. Only
                // those two rows turn into errors, so one refused key must not undo the
                // registration of the others. The set has to be filled before refresh(), which
                // makes the attempt.
                c.state->refused = { ctrl(keyH), ctrl(keyL) };
                s.setWindowVisible(true);
                s.refresh();
            },
            { { Action::toggleVisibility, std::nullopt },
                { Action::captureFullScreen,
                    StatusLine {
                        QStringLiteral("Error: The combination for the action \"Capture full screen\" is "
                                       "already taken. The combination may be taken by the system or "
                                       "another app; choose another."),
                        true } },
                { Action::removeLastScreenshot, std::nullopt },
                { Action::toggleListening,
                    StatusLine {
                        QStringLiteral("Error: The combination for the action \"Pause / start listening\" "
                                       "is already taken. The combination may be taken by the system or "
                                       "another app; choose another."),
                        true } } } },
        // The desktop's service went: no advice to choose another key, which would not help.
        StatusCase { "serviceGone",
            [](HotkeySettings& s, FakeHotkeyController& c) {
                // With the service gone the line is an error on all four rows, even on the
                // show-window hotkey, which a hidden window would not have silenced either.
                c.state->serviceGone = true;
                s.setWindowVisible(true);
                s.refresh();
            },
            { { Action::toggleVisibility, serviceGoneLine }, { Action::captureFullScreen, serviceGoneLine },
                { Action::removeLastScreenshot, serviceGoneLine }, { Action::toggleListening, serviceGoneLine } } },
        StatusCase { "handlerFailed",
            [](HotkeySettings& s, FakeHotkeyController& c) {
                // A failure of the whole handler is not charged to single actions: the rows only
                // say that they are not registered. The error itself appears in the page's system
                // error label, which ASystemErrorShowsInRed checks.
                c.state->wholeFailure = OverlayHotkeyError::eventHandlerFailed(-1);
                s.setWindowVisible(true);
                s.refresh();
            },
            { { Action::toggleVisibility, note(notRegistered) },
                { Action::captureFullScreen, note(notRegistered) } } }),
    [](const auto& info) { return std::string(info.param.name); });

// --- the page -----------------------------------------------------------------------------------------

class HotkeysSettingsViewPage : public HotkeySettingsFixture {
protected:
    // Builds the page, creating default settings first unless the test has already called make()
    // to prepare its own. A second call replaces the page, so a reference from the first call must
    // not be used afterwards. The new page is constructed before the old one is destroyed, so for
    // a moment both are attached to the same settings.
    HotkeysSettingsView& page(HotkeysSettingsView::Desktop shown = desktop())
    {
        if (!settings)
            make();
        view = std::make_unique<HotkeysSettingsView>(settings.get(), shown);
        return *view;
    }

    // As a member of the derived fixture it is destroyed before the members of the base fixture,
    // so at the end of a normal test the page goes first and the settings after it.
    // OutlivesItsModel covers the reverse order.
    std::unique_ptr<HotkeysSettingsView> view;
};

TEST_F(HotkeysSettingsViewPage, ShowsTheDefaults)
{
    HotkeysSettingsView& p = page();
    EXPECT_TRUE(p.enabledSwitch()->isChecked());
    EXPECT_TRUE(p.restrictSwitch()->isChecked());
    EXPECT_TRUE(p.restrictSwitch()->isEnabled());
    // The tooltip sits on the row that holds both the switch and its text, so it appears over
    // either of them.
    EXPECT_EQ(p.restrictSwitch()->parentWidget()->toolTip(),
        QStringLiteral("While the window is hidden and nothing is recording, only the show-window hotkey is "
                       "registered."));
    EXPECT_EQ(p.shortcutButton(Action::toggleVisibility)->text(), QStringLiteral("Ctrl+B"));
    EXPECT_EQ(p.shortcutButton(Action::toggleListening)->text(), QStringLiteral("Ctrl+L"));
    EXPECT_EQ(p.shortcutButton(Action::captureFullScreen)->toolTip(),
        QStringLiteral("Click, then press the shortcut you want"));
    // The list comes from the bindings and not from the current registrations: the window is
    // hidden, so only Ctrl+B is registered, yet all four keys are named. Their order is that of
    // the actions.
    EXPECT_TRUE(p.warningLabel()->text().startsWith(QStringLiteral(
        "Intercepted from ALL apps while Parlanta is running: Ctrl+B, Ctrl+H, Ctrl+D, Ctrl+L. ")));
    EXPECT_TRUE(p.warningLabel()->text().contains(QStringLiteral("(for example, Ctrl+H)")));
    EXPECT_TRUE(p.warningLabel()->wordWrap());
    // The label exists only for an action that stays registered while the window is hidden; for
    // captureFullScreen the accessor returns null. ASSERT stops the test here, because the next
    // check dereferences the pointer.
    ASSERT_NE(p.alwaysActiveLabel(Action::toggleVisibility), nullptr);
    EXPECT_TRUE(p.alwaysActiveLabel(Action::toggleVisibility)
                    ->text()
                    .endsWith(QStringLiteral("(for example, Ctrl+Alt+Super+B).")));
    EXPECT_EQ(p.alwaysActiveLabel(Action::captureFullScreen), nullptr);
    EXPECT_TRUE(p.systemErrorLabel()->isHidden());
    EXPECT_TRUE(p.noXServerLabel()->isHidden());
    EXPECT_TRUE(p.waylandLabel()->isHidden());
    EXPECT_TRUE(p.messageRow()->isHidden());

    // The shortcut is shown in the fixed-pitch family, at least 96 wide.
    QPushButton* button = p.shortcutButton(Action::toggleVisibility);
    // QFontInfo describes the font that was really found on the machine, while QFont would only
    // repeat what was asked for.
    EXPECT_TRUE(QFontInfo(button->font()).fixedPitch());
    EXPECT_GE(button->minimumWidth(), 96);
}

// Follows a click from the switch through the settings to the store and the controller, then
// checks that the second switch depends on the first without losing its own value.
TEST_F(HotkeysSettingsViewPage, TheMasterSwitchStoresAndGreysTheSecond)
{
    HotkeysSettingsView& p = page();
    p.enabledSwitch()->click();
    EXPECT_FALSE(settings->isEnabled());
    EXPECT_FALSE(store().isEnabled());
    EXPECT_FALSE(p.enabledSwitch()->isChecked());
    EXPECT_FALSE(p.restrictSwitch()->isEnabled());
    // Greyed, it ignores a click on its text.
    QTest::mouseClick(p.restrictSwitch()->parentWidget()->findChild<QLabel*>(), Qt::LeftButton);
    // The store still holds true, which shows that the click on the greyed row changed nothing. It
    // also means the choice survives the time the master switch is off.
    EXPECT_TRUE(store().restrictToActive());
    EXPECT_EQ(p.statusLabel(Action::toggleVisibility)->text(), hotkeysOff);
    // Switching off hands the controller an empty set, so keys registered before are released and
    // do not linger.
    EXPECT_EQ(controller.lastActions(), std::set<Action> {});

    // The master switch has to be on again before the text is clicked, since the row ignores
    // clicks while it is greyed.
    p.enabledSwitch()->click();
    // The switch's text toggles it too.
    EXPECT_EQ(p.restrictSwitch()->accessibleName(),
        QStringLiteral("Active only while the hints window is visible or recording"));
    // findChild() returns the first label it meets below the row, so this lookup relies on the
    // row's text being that label.
    auto* text = p.restrictSwitch()->parentWidget()->findChild<QLabel*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), p.restrictSwitch()->accessibleName());
    EXPECT_TRUE(text->wordWrap());
    QTest::mouseClick(text, Qt::LeftButton);
    EXPECT_FALSE(p.restrictSwitch()->isChecked());
    EXPECT_FALSE(store().restrictToActive());
    // The window is still hidden, but with the restriction off all four actions are registered,
    // and the row of captureFullScreen loses its line.
    EXPECT_EQ(settings->registered(), allActions);
    EXPECT_TRUE(p.statusLabel(Action::captureFullScreen)->isHidden());
}

// Takes one recording through its three steps by clicks alone: start on one action, move to
// another, end by clicking the same button again. No key is pressed, so the shortcuts must come
// out unchanged.
TEST_F(HotkeysSettingsViewPage, TheShortcutButtonStartsMovesAndEndsARecording)
{
    HotkeysSettingsView& p = page();
    p.shortcutButton(Action::captureFullScreen)->click();
    EXPECT_EQ(settings->recording(), Action::captureFullScreen);
    EXPECT_EQ(p.shortcutButton(Action::captureFullScreen)->text(), QStringLiteral("Press a shortcut…"));
    // Even the show-window hotkey is unregistered during a recording. If it stayed registered,
    // pressing Ctrl+B could trigger it and not be recorded.
    EXPECT_EQ(p.statusLabel(Action::toggleVisibility)->text(), notRegistered);

    // A click on another action's button moves the recording there without a cancel in between,
    // and the first button goes back to its own shortcut.
    p.shortcutButton(Action::toggleListening)->click();
    EXPECT_EQ(settings->recording(), Action::toggleListening);
    EXPECT_EQ(p.shortcutButton(Action::captureFullScreen)->text(), QStringLiteral("Ctrl+H"));
    EXPECT_EQ(p.shortcutButton(Action::toggleListening)->text(), QStringLiteral("Press a shortcut…"));

    p.shortcutButton(Action::toggleListening)->click();
    EXPECT_EQ(settings->recording(), std::nullopt);
    EXPECT_EQ(p.shortcutButton(Action::toggleListening)->text(), QStringLiteral("Ctrl+L"));
    // Ending the recording restores what fits the current state and not everything: the window is
    // hidden, so only the show-window hotkey comes back.
    EXPECT_EQ(settings->registered(), toggleOnly);
    EXPECT_TRUE(p.statusLabel(Action::toggleVisibility)->isHidden());
}

TEST_F(HotkeysSettingsViewPage, ADuplicateOffersSwapAndCancel)
{
    HotkeysSettingsView& p = page();
    // Ctrl+B already belongs to toggleVisibility, so the assignment is not carried out. It is kept
    // as a pending swap until the user chooses one of the two buttons.
    settings->assign(ctrl(keyB), Action::captureFullScreen);
    EXPECT_FALSE(p.messageRow()->isHidden());
    EXPECT_EQ(p.messageLabel()->text(),
        QStringLiteral(
            "The shortcut Ctrl+B is already used by the command \"Collapse or expand the window\"."));
    EXPECT_EQ(p.messageLabel()->palette().color(QPalette::WindowText), ViewStyle::red());
    EXPECT_FALSE(p.swapButton()->isHidden());
    EXPECT_FALSE(p.cancelButton()->isHidden());

    // Cancel stores nothing and registers nothing anew.
    const std::size_t handed = controller.state->received.size();
    p.cancelButton()->click();
    EXPECT_TRUE(p.messageRow()->isHidden());
    EXPECT_EQ(settings->pendingSwap(), std::nullopt);
    EXPECT_EQ(controller.state->received.size(), handed);
    EXPECT_EQ(store().bindings(), HotkeyBindings::defaults());

    // Cancel dropped the pending swap, so the duplicate has to be made again before Swap has
    // something to act on.
    settings->assign(ctrl(keyB), Action::captureFullScreen);
    p.swapButton()->click();
    EXPECT_TRUE(p.messageRow()->isHidden());
    EXPECT_EQ(p.shortcutButton(Action::captureFullScreen)->text(), QStringLiteral("Ctrl+B"));
    EXPECT_EQ(p.shortcutButton(Action::toggleVisibility)->text(), QStringLiteral("Ctrl+H"));
    // The keys are listed in the order of the actions, so the swap shows up as a changed order:
    // Ctrl+B, Ctrl+H, Ctrl+D, Ctrl+L becomes Ctrl+H, Ctrl+B, Ctrl+D, Ctrl+L.
    EXPECT_TRUE(p.warningLabel()->text().contains(QStringLiteral(": Ctrl+H, Ctrl+B, Ctrl+D, Ctrl+L.")));
}

TEST_F(HotkeysSettingsViewPage, APlainMessageShowsWithoutButtons)
{
    HotkeysSettingsView& p = page();
    settings->startRecording(Action::removeLastScreenshot);
    // Shift+A is turned down because Shift alone does not count as one of the required modifiers.
    // There is no other action to swap with, so the message comes without buttons.
    settings->capture(keyA, HotkeyModifiers::shift);
    EXPECT_FALSE(p.messageRow()->isHidden());
    EXPECT_EQ(p.messageLabel()->text(),
        QStringLiteral("At least one of the modifiers Ctrl, Alt or Super is required."));
    EXPECT_TRUE(p.swapButton()->isHidden());
    EXPECT_TRUE(p.cancelButton()->isHidden());
}

TEST_F(HotkeysSettingsViewPage, ASystemErrorShowsInRed)
{
    // Set before the page is built, so the page must show an error that already exists. The code
    // -1 given here reappears in the text.
    controller.state->wholeFailure = OverlayHotkeyError::eventHandlerFailed(-1);
    HotkeysSettingsView& p = page();
    EXPECT_FALSE(p.systemErrorLabel()->isHidden());
    EXPECT_EQ(p.systemErrorLabel()->text(),
        QStringLiteral("Could not install the global hotkey handler (code -1)."));
    EXPECT_EQ(p.systemErrorLabel()->palette().color(QPalette::WindowText), ViewStyle::red());

    controller.state->wholeFailure.reset();
    // Clearing the failure alone changes nothing on the page; the new attempt made by refresh() is
    // what removes the error from a page that is already there.
    settings->refresh();
    EXPECT_TRUE(p.systemErrorLabel()->isHidden());
}

// --- what holds on this desktop -----------------------------------------------------------------------

const QString focusNote
    = QStringLiteral("On this Wayland desktop these hotkeys work only while a window of an X11 program has focus.");
// Appears in the expected command lines, within double quotes in sway's form and within single
// quotes in the general form.
const QString executable = QStringLiteral("/opt/it/interview-tessary");

// Describes one kind of desktop and the parts of the page that must appear on it. In the cases
// below noXServerLine and focusLine are never both true: without an X server there is no X11
// window that could have focus.
struct DesktopCase {
    const char* name;
    HotkeysSettingsView::Desktop desktop;
    bool noXServerLine;
    bool focusLine;
    QString note; // empty: none shown
    bool gnomeButton;
    QString configuration; // empty: no block, no Copy
};

class HotkeysSettingsViewDesktop : public HotkeysSettingsViewPage,
                                   public ::testing::WithParamInterface<DesktopCase> { };

// The missing X server and focus texts are fixed, so they are compared even while hidden and only
// their visibility depends on the desktop. The desktop note and the configuration differ by
// desktop and must be empty whenever they are hidden.
TEST_P(HotkeysSettingsViewDesktop, SaysWhatHoldsHere)
{
    const DesktopCase& c = GetParam();
    HotkeysSettingsView& p = page(c.desktop);
    EXPECT_EQ(!p.noXServerLabel()->isHidden(), c.noXServerLine);
    EXPECT_EQ(p.noXServerLabel()->text(),
        QStringLiteral("Global hotkeys are not available on this desktop (no X server)."));
    EXPECT_EQ(p.noXServerLabel()->palette().color(QPalette::WindowText), ViewStyle::red());
    EXPECT_EQ(!p.waylandLabel()->isHidden(), c.focusLine);
    EXPECT_EQ(p.waylandLabel()->text(), focusNote);
    EXPECT_EQ(!p.desktopLabel()->isHidden(), !c.note.isEmpty());
    EXPECT_EQ(p.desktopLabel()->text(), c.note);
    EXPECT_EQ(!p.gnomeButton()->isHidden(), c.gnomeButton);
    EXPECT_TRUE(p.gnomeErrorLabel()->isHidden());
    // The lines and the Copy button share one parent, which is hidden as a whole, so the button
    // cannot remain without lines to copy. The next check confirms that they do share it.
    EXPECT_EQ(!p.configurationLabel()->parentWidget()->isHidden(), !c.configuration.isEmpty());
    EXPECT_EQ(p.copyButton()->parentWidget(), p.configurationLabel()->parentWidget());
    EXPECT_EQ(p.configurationLabel()->text(), c.configuration);
}

// A desktop service decides first: with the portal or KGlobalAccel the focus line disappears, even
// on Wayland and even where GNOME is named. Without a service, Wayland shows the focus line plus
// whatever that compositor offers. The configuration lists all four actions although the window is
// hidden, since it is built from the bindings. Ctrl+B is written Ctrl+b for sway and stays Ctrl+B
// in the general list.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeysSettingsViewDesktop,
    ::testing::Values(DesktopCase { "x11", desktop(), false, false, {}, false, {} },
        DesktopCase { "portal",
            desktop().service(HotkeyService::globalShortcutsPortal).wayland().gnome(),
            false, false,
            QStringLiteral("These hotkeys are registered with the desktop and work whatever window has focus."),
            false, {} },
        DesktopCase { "kde",
            desktop().service(HotkeyService::kGlobalAccel).wayland(), false,
            false,
            QStringLiteral("These hotkeys are registered with the desktop and work whatever window has focus. "
                           "They are also listed in KDE's System Settings, under Shortcuts."),
            false, {} },
        // No GNOME shortcuts attached: the settings say they cannot be had, and no button offers them.
        DesktopCase { "gnomeWithoutTheirSettings",
            desktop().wayland().gnome(), false, true,
            QStringLiteral("GNOME's keyboard shortcuts cannot be used here: their settings are not installed."),
            false, {} },
        DesktopCase { "sway",
            desktop().wayland().sway().executable(executable),
            false, true,
            QStringLiteral("To have them work whatever window has focus, add these lines to sway's configuration "
                           "(~/.config/sway/config) and reload it:"),
            false,
            QStringLiteral("bindsym Ctrl+b exec \"/opt/it/interview-tessary\" --action toggle-visibility\n"
                           "bindsym Ctrl+h exec \"/opt/it/interview-tessary\" --action capture-full-screen\n"
                           "bindsym Ctrl+d exec \"/opt/it/interview-tessary\" --action remove-last-screenshot\n"
                           "bindsym Ctrl+l exec \"/opt/it/interview-tessary\" --action toggle-listening") },
        DesktopCase { "unnamedCompositor",
            desktop().wayland().executable(executable), false, true,
            QStringLiteral("To have them work whatever window has focus, bind these keys to these commands in "
                           "your compositor's settings:"),
            false,
            QStringLiteral("Ctrl+B: '/opt/it/interview-tessary' --action toggle-visibility\n"
                           "Ctrl+H: '/opt/it/interview-tessary' --action capture-full-screen\n"
                           "Ctrl+D: '/opt/it/interview-tessary' --action remove-last-screenshot\n"
                           "Ctrl+L: '/opt/it/interview-tessary' --action toggle-listening") },
        DesktopCase { "pureWayland", desktop().noXServer().wayland(), true, false, {},
            false, {} },
        DesktopCase { "noDisplay", desktop().noXServer().service(HotkeyService::none), true,
            false, {}, false, {} }),
    [](const auto& info) { return std::string(info.param.name); });

// KGlobalAccel or the portal ends and comes back: the page says the keys are gone while it is away, and
// registered once the backend has them registered again; so does the panel's summary.
TEST_F(HotkeysSettingsViewPage, TheDesktopNoteFollowsTheServiceGoingAndComingBack)
{
    const QString registered
        = QStringLiteral("These hotkeys are registered with the desktop and work whatever window has focus.");
    const QString gone = QStringLiteral("The desktop's shortcut service has stopped, so these hotkeys are not "
                                        "registered now. They are registered again when it is back.");
    HotkeySettings& s = make();
    // Made visible before the page exists, so that all four actions count as registered and the
    // return of the service can be checked against the full set.
    s.setWindowVisible(true);
    s.refresh();
    HotkeysSettingsView& p = page(desktop().service(HotkeyService::globalShortcutsPortal).wayland());
    EXPECT_EQ(p.desktopLabel()->text(), registered);

    controller.state->serviceGone = true;
    // The page was built before the service went, so its note has to change through the settings'
    // notification. A page that read the state only in its constructor would fail here.
    s.refresh();
    EXPECT_TRUE(s.isDesktopServiceGone());
    EXPECT_EQ(p.desktopLabel()->text(), gone);
    EXPECT_TRUE(s.registered().empty());
    // Stops the test if no summary was ever published, since back() on an empty list is undefined.
    ASSERT_FALSE(summaries.empty());
    EXPECT_EQ(summaries.back(),
        QStringLiteral("Hotkeys not registered: the desktop's shortcut service has stopped. They are registered "
                       "again when it is back."));

    controller.state->serviceGone = false;
    s.refresh();
    EXPECT_FALSE(s.isDesktopServiceGone());
    EXPECT_EQ(p.desktopLabel()->text(), registered);
    EXPECT_EQ(s.registered(), allActions);
    // An empty summary takes the panel's warning back. Without it the panel would go on reporting
    // a service that has returned.
    EXPECT_EQ(summaries.back(), std::nullopt);
}

// --- what the grabs hold beside the desktop's service -------------------------------------------------

const QString grabOnlyLine = QStringLiteral(
    "Works only while an X11 window has focus: the desktop's shortcut service has not taken it.");

// One split of the keys between the desktop's service and the grabs. With four default shortcuts,
// no grabbed key publishes none, two publish some and four publish all.
struct GrabsCase {
    const char* name;
    std::set<HotkeyShortcut> grabOnly;
    bool serviceGone;
    QString note;
    GrabOnlyHotkeys published;
};

// Googletest calls this when it reports a parameter, and the name is enough to find the case. It
// is found through the parameter's type, so it has to stay in the same namespace as GrabsCase.
void PrintTo(const GrabsCase& c, std::ostream* out)
{
    *out << c.name;
}

class HotkeysSettingsViewGrabs : public HotkeysSettingsViewPage, public ::testing::WithParamInterface<GrabsCase> { };

TEST_P(HotkeysSettingsViewGrabs, TheNoteAndTheRowsSayWhatHoldsTheKeys)
{
    const GrabsCase& c = GetParam();
    // Both fields are set before make(), so the very first registration already meets this split.
    controller.state->grabOnly = c.grabOnly;
    controller.state->serviceGone = c.serviceGone;
    HotkeySettings& s = make();
    s.setWindowVisible(true);
    s.refresh();
    HotkeysSettingsView& p = page(desktop().service(HotkeyService::kGlobalAccel).wayland());
    EXPECT_EQ(p.desktopLabel()->text(), c.note);
    EXPECT_TRUE(p.waylandLabel()->isHidden()) << "the note says it for the service's keys";
    EXPECT_TRUE(p.gnomeButton()->isHidden()) << "not GNOME";
    for (const auto& [action, shortcut] : s.bindings().shortcuts()) {
        // The fake lists keys and the page lists actions, so the loop goes through the bindings to
        // match them. A key held only by a grab gets a plain note and no error, because it does
        // work in some windows. When the service is gone, the rows of other keys are left to the
        // "serviceGone" status case.
        if (c.grabOnly.contains(shortcut)) {
            EXPECT_EQ(p.statusLabel(action)->text(), grabOnlyLine);
            EXPECT_FALSE(p.statusLabel(action)->isHidden());
            EXPECT_EQ(p.statusLabel(action)->palette().color(QPalette::WindowText), ViewStyle::secondaryLabel());
        } else if (!c.serviceGone) {
            EXPECT_TRUE(p.statusLabel(action)->isHidden()) << OverlayHotkeyActions::title(action).toStdString();
        }
    }
    EXPECT_EQ(s.grabOnlyHotkeys(), c.published);
    // The value the settings report and the one in the shared state must be the same, or readers
    // of the two would be told different things.
    EXPECT_EQ(HotkeyGrabsState::shared().grabOnly(), c.published);
    // Held by the grabs is no failure: nothing for the panel to warn of.
    if (!c.serviceGone) {
        EXPECT_EQ(summaries.back(), std::nullopt);
    }
}

// Has to match the default bindings. If a default changed and this set did not, "allGrabOnly"
// would cover only part of the keys and no longer publish all.
const std::set<HotkeyShortcut> everyDefault { ctrl(keyB), ctrl(keyH), ctrl(keyD), ctrl(keyL) };

// The note depends on how many keys the grabs hold alone: none gives the usual text for the
// service, Ctrl+H and Ctrl+L give the text that points to the marked rows, and all four give a
// text that needs no marks.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeysSettingsViewGrabs,
    ::testing::Values(GrabsCase { "serviceBoundAll", {}, false,
                          QStringLiteral("These hotkeys are registered with the desktop and work whatever window has "
                                         "focus. They are also listed in KDE's System Settings, under Shortcuts."),
                          GrabOnlyHotkeys::none },
        GrabsCase { "someGrabOnly", { ctrl(keyH), ctrl(keyL) }, false,
            QStringLiteral("The desktop's shortcut service has not taken the hotkeys marked below, so they work only "
                           "while an X11 window has focus; the others work whatever window has focus."),
            GrabOnlyHotkeys::some },
        GrabsCase { "allGrabOnly", everyDefault, false,
            QStringLiteral("The desktop's shortcut service has not taken these hotkeys, so they work only while an "
                           "X11 window has focus."),
            GrabOnlyHotkeys::all },
        // Gone, and no grabs beside it (an X11 session, or every grab refused): nothing holds them.
        GrabsCase { "goneWithoutGrabs", {}, true,
            QStringLiteral("The desktop's shortcut service has stopped, so these hotkeys are not registered now. "
                           "They are registered again when it is back."),
            GrabOnlyHotkeys::none }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HotkeysSettingsViewPage, TheCompositorLinesFollowTheBindingsAndCopyWhole)
{
    HotkeysSettingsView& p
        = page(desktop().wayland().sway().executable(executable));
    // The page already exists, so these two changes must rewrite its lines. The unbound action
    // loses its line, leaving three of four, and the new shortcut appears in its action's old
    // place as Ctrl+Shift+k.
    settings->assign(std::nullopt, Action::removeLastScreenshot);
    settings->assign(HotkeyShortcut { keyK, HotkeyModifiers::command | HotkeyModifiers::shift }, Action::captureFullScreen);
    const QString lines = QStringLiteral(
        "bindsym Ctrl+b exec \"/opt/it/interview-tessary\" --action toggle-visibility\n"
        "bindsym Ctrl+Shift+k exec \"/opt/it/interview-tessary\" --action capture-full-screen\n"
        "bindsym Ctrl+l exec \"/opt/it/interview-tessary\" --action toggle-listening");
    EXPECT_EQ(p.configurationLabel()->text(), lines);
    EXPECT_TRUE(p.configurationLabel()->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    EXPECT_TRUE(QFontInfo(p.configurationLabel()->font()).fixedPitch());
    EXPECT_EQ(p.copyButton()->text(), QStringLiteral("Copy"));

    // Emptied first, so that text left over from elsewhere cannot make the comparison succeed.
    QGuiApplication::clipboard()->clear();
    p.copyButton()->click();
    // The copied text has a line break at the end that the label does not show, so the last line
    // is complete when pasted into a file.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), lines + QLatin1Char('\n'));

    // Nothing bound: nothing to paste.
    for (const Action action : OverlayHotkeyActions::allCases)
        settings->assign(std::nullopt, action);
    // The note goes together with the block, since it asks the reader to add lines and there are
    // none left.
    EXPECT_TRUE(p.configurationLabel()->parentWidget()->isHidden());
    EXPECT_TRUE(p.desktopLabel()->isHidden());
}

// A path no configuration line can hold safely: no line and no Copy, only why, where they would be.
TEST_F(HotkeysSettingsViewPage, WhereNoLineCanBeWrittenThePageSaysWhyInTheirPlace)
{
    // The path contains a line break. Written into sway's configuration it would end the bindsym
    // line early, and the rest would be read as a line of its own.
    HotkeyDesktop broken
        = desktop().wayland().sway().executable(QStringLiteral("/home/ann/x\nexec rm -rf ~/it"));
    HotkeysSettingsView& p = page(broken);
    EXPECT_TRUE(p.configurationLabel()->parentWidget()->isHidden()) << "no line and no Copy";
    EXPECT_TRUE(p.configurationLabel()->text().isEmpty());
    EXPECT_FALSE(p.configurationProblemLabel()->isHidden());
    // The expected text comes from the desktop object itself, so this checks that the page passes
    // the reason on unchanged and not how it is worded.
    EXPECT_EQ(p.configurationProblemLabel()->text(), *broken.configurationProblem());
    EXPECT_TRUE(p.desktopLabel()->isHidden()) << "no lines to add";
    EXPECT_FALSE(p.waylandLabel()->isHidden());

    // This call destroys the page behind p, so only the new reference may be used from here on.
    HotkeysSettingsView& fine = page(desktop().wayland().sway().executable(executable));
    EXPECT_TRUE(fine.configurationProblemLabel()->isHidden());
}

TEST_F(HotkeysSettingsViewPage, LeavingThePageWhileRecordingRestoresTheRegistrations)
{
    HotkeysSettingsView& p = page();
    // Qt sends a hide event only to a widget that was shown, so the page has to be really on
    // screen before leaving it can end the recording.
    p.resize(520, 700);
    p.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));
    p.shortcutButton(Action::captureFullScreen)->click();
    ASSERT_EQ(settings->recording(), Action::captureFullScreen);
    // Confirms that the recording took the registrations away. Otherwise the checks after hide()
    // could pass without anything having been restored.
    ASSERT_TRUE(settings->registered().empty());

    p.hide();
    EXPECT_EQ(settings->recording(), std::nullopt);
    EXPECT_EQ(settings->registered(), toggleOnly);
    // The controller's last delivery must be the default bindings cut down to the show-window
    // hotkey, which shows that the keys were registered again and not just counted as registered
    // by the settings.
    EXPECT_EQ(controller.state->received.back(), HotkeyBindings::defaults().keeping(toggleOnly));
    // Shown again, it starts idle.
    p.show();
    EXPECT_EQ(p.shortcutButton(Action::captureFullScreen)->text(), QStringLiteral("Ctrl+H"));
}

TEST_F(HotkeysSettingsViewPage, ResetToDefaultsRemovesTheOverrides)
{
    HotkeysSettingsView& p = page();
    settings->assign(std::nullopt, Action::removeLastScreenshot);
    EXPECT_EQ(p.shortcutButton(Action::removeLastScreenshot)->text(), QStringLiteral("—"));
    EXPECT_EQ(p.statusLabel(Action::removeLastScreenshot)->text(), disabled);
    p.resetButton()->click();
    EXPECT_EQ(p.shortcutButton(Action::removeLastScreenshot)->text(), QStringLiteral("Ctrl+D"));
    // Reset deletes the stored overrides and does not write the defaults in their place, so the
    // actions follow the built-in shortcuts again.
    EXPECT_FALSE(defaults->contains(HotkeyStore::overridesKey));
}

TEST_F(HotkeysSettingsViewPage, OutlivesItsModel)
{
    HotkeysSettingsView& p = page();
    // Destroys the settings while the page is still alive. The clicks that follow reach the page
    // with no model behind it, and the test passes if they do nothing harmful; SUCCEED() only
    // marks that the end was reached.
    settings.reset();
    p.shortcutButton(Action::captureFullScreen)->click();
    p.enabledSwitch()->click();
    p.hide();
    SUCCEED();
}

} // namespace
} // namespace tessary::test
