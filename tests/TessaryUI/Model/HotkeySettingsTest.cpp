/*
 * Drives HotkeySettings through its stored switches, the window and listening state and real key
 * events, then checks what it hands over for registration and what it publishes afterwards. The
 * fake controller keeps each set of bindings in state->received, and tests set refusals or a
 * failure of the whole registration in the same state before a refresh. make() returns a model
 * that has already refreshed once, so tests count hand-overs from a saved size. Recording tests
 * send keys to a separate widget: a press that does not arrive there was taken by the recorder.
 * The last test replaces the hand-made phase source with the real pipeline.
 */
#include "TessaryUI/Model/HotkeySettingsTestSupport.h"
#include "TessaryUI/Model/TessaryModelTestSupport.h"

#include "Overlay/OverlayWindowController.h"

#include <QAction>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

namespace tessary::test {
namespace {

// Counts the key presses that reach it.
class KeyTarget : public QWidget {
public:
    // Zero after a sent key means that the recorder consumed it; one means that no recorder was in
    // the way.
    int presses = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        ++presses;
        event->accept();
    }
};

// A listening phase, as the pipeline publishes it.
class PhaseSource : public QObject {
    Q_OBJECT

public:
    ListeningPhase phase() const { return phase_; }
    void set(ListeningPhase phase)
    {
        // Stored before the signal, so a slot that calls phase() reads the same value as the one
        // it is passed.
        phase_ = phase;
        emit phaseChanged(phase);
    }

signals:
    // The body of this signal is generated by moc, and because the class lives in a source file,
    // the generated .moc is included at its end.
    void phaseChanged(ListeningPhase phase);

private:
    ListeningPhase phase_ = ListeningPhase::idle;
};

// --- which bindings are live --------------------------------------------------------------------------

struct RefreshCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits or underscores. The defaults below describe a first start: switched on, restricted,
    // hidden and idle. A case names just what differs, in the order of the fields, as designated
    // initializers require.
    const char* name;
    bool enabled = true;
    bool restrictToActive = true;
    bool windowVisible = false;
    ListeningPhase phase = ListeningPhase::idle;
    bool suspended = false;
    // The actions that should be live, which is also what should be registered, since the
    // controller refuses nothing in these cases.
    std::set<OverlayHotkeyAction> expected;
};

class HotkeySettingsRefresh : public HotkeySettingsFixture,
                              public ::testing::WithParamInterface<RefreshCase> { };

TEST_P(HotkeySettingsRefresh, HandsOverTheLiveBindings)
{
    const RefreshCase& c = GetParam();
    // The switches go into the store before make(), because the model reads them when it is built.
    store().setEnabled(c.enabled);
    store().setRestrictToActive(c.restrictToActive);
    HotkeySettings& s = make();
    s.setWindowVisible(c.windowVisible);
    s.setSuspended(c.suspended);
    s.receivePhase(c.phase);
    // The state is set piece by piece above; this refresh makes the last hand-over reflect the
    // complete combination.
    s.refresh();

    EXPECT_EQ(controller.lastActions(), c.expected);
    EXPECT_EQ(s.registered(), c.expected);
    // Compares the shortcuts as well as the actions: a hidden window hands over the toggle with
    // its default Ctrl+B and leaves the other three unbound.
    EXPECT_EQ(controller.state->received.back(), HotkeyBindings::defaults().keeping(c.expected));
    EXPECT_TRUE(s.failures().empty());
    EXPECT_EQ(s.systemError(), std::nullopt);
    EXPECT_EQ(summaries.back(), std::nullopt);
    // Suspension withholds the hotkeys without touching the user's switch.
    EXPECT_EQ(store().isEnabled(), c.enabled);
    EXPECT_EQ(s.isEnabled(), c.enabled);
}

// Either a visible window or a starting or listening phase makes everything live, while stopping
// already counts as inactive. The switch and the suspension win over both: "disabled" has a
// visible window and "suspendedHidden" is listening, yet both expect nothing.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeySettingsRefresh,
    ::testing::Values(RefreshCase { .name = "freshAndHidden", .expected = toggleOnly },
        RefreshCase { .name = "visible", .windowVisible = true, .expected = allActions },
        RefreshCase { .name = "starting", .phase = ListeningPhase::starting, .expected = allActions },
        RefreshCase { .name = "listening", .phase = ListeningPhase::listening, .expected = allActions },
        RefreshCase { .name = "stopping", .phase = ListeningPhase::stopping, .expected = toggleOnly },
        RefreshCase { .name = "unrestricted", .restrictToActive = false, .expected = allActions },
        RefreshCase { .name = "disabled", .enabled = false, .windowVisible = true, .expected = {} },
        RefreshCase { .name = "suspended", .windowVisible = true, .suspended = true, .expected = {} },
        RefreshCase { .name = "suspendedHidden",
            .phase = ListeningPhase::listening,
            .suspended = true,
            .expected = {} }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HotkeySettingsFixture, FollowsTheListeningPhaseFromItsCurrentValue)
{
    HotkeySettings& s = make();
    PhaseSource phase;
    // Set before anything observes the source, so its signal is lost and the model can learn the
    // phase only by reading the current value.
    phase.set(ListeningPhase::starting);
    const std::size_t before = controller.state->received.size();

    s.observeListening(&phase);
    EXPECT_TRUE(s.isListening());
    // Beginning to observe costs one hand-over, because the phase turns the hidden window's single
    // live action into four.
    EXPECT_EQ(controller.state->received.size(), before + 1);
    EXPECT_EQ(s.registered(), allActions);

    // Starting to listening changes nothing that decides the bindings: no new registration.
    phase.set(ListeningPhase::listening);
    EXPECT_EQ(controller.state->received.size(), before + 1);

    phase.set(ListeningPhase::stopping);
    EXPECT_FALSE(s.isListening());
    EXPECT_EQ(s.registered(), toggleOnly);
    phase.set(ListeningPhase::idle);
    // The second hand-over came from stopping. Going on to idle leaves the same single action
    // live, so it adds none.
    EXPECT_EQ(controller.state->received.size(), before + 2);
}

TEST_F(HotkeySettingsFixture, SwitchesStoreTheirValueAndRefresh)
{
    HotkeySettings& s = make();
    QSignalSpy enabled(&s, &HotkeySettings::isEnabledChanged);
    QSignalSpy changed(&s, &HotkeySettings::changed);

    s.setRestrictToActive(false);
    EXPECT_FALSE(store().restrictToActive());
    // The window is still hidden and nothing is listening, so lifting the restriction alone makes
    // all four live.
    EXPECT_EQ(s.registered(), allActions);

    s.setEnabled(false);
    EXPECT_EQ(enabled.count(), 1);
    EXPECT_FALSE(store().isEnabled());
    // An empty set is handed over, which is what releases the grabs; merely skipping the
    // registration would leave the old ones in place.
    EXPECT_EQ(controller.lastActions(), std::set<OverlayHotkeyAction> {});
    EXPECT_TRUE(s.registered().empty());
    // A lower bound over both switches; further notifications would pass as well.
    EXPECT_GE(changed.count(), 3);

    // A new model reads the stored switches.
    HotkeySettings again(controller.apply(), store());
    EXPECT_FALSE(again.isEnabled());
    EXPECT_FALSE(again.restrictToActive());
}

TEST_F(HotkeySettingsFixture, PublishedValuesAreStoredBeforeTheirSignal)
{
    HotkeySettings& s = make();
    std::vector<bool> seen;
    // The slot reads the getter while the signal is being delivered. If the signal came before the
    // value was stored, it would record false.
    QObject::connect(
        &s, &HotkeySettings::registeredChanged, [&] { seen.push_back(s.registered() == allActions); });
    s.setWindowVisible(true);
    EXPECT_TRUE(s.windowVisibleState());
    s.refresh();
    // One element also shows that the signal came once for the step from the toggle alone to all
    // four actions.
    EXPECT_EQ(seen, std::vector<bool> { true });
}

// --- outcome of the registration ----------------------------------------------------------------------

TEST_F(HotkeySettingsFixture, ARefusedShortcutIsNamedInTheSummary)
{
    // Refusals are given by shortcut, not by action; Ctrl+H is the default of the screenshot
    // command, which is how the failure finds its action.
    controller.state->refused = { ctrl(keyH) };
    HotkeySettings& s = make();
    s.setWindowVisible(true);
    s.refresh();

    // Fatal, because at() below would throw on a missing action.
    ASSERT_EQ(s.failures().size(), 1u);
    EXPECT_EQ(s.failures().at(OverlayHotkeyAction::captureFullScreen),
        OverlayHotkeyError::systemConflict(OverlayHotkeyAction::captureFullScreen));
    EXPECT_EQ(s.registered(),
        (std::set { OverlayHotkeyAction::toggleVisibility, OverlayHotkeyAction::removeLastScreenshot,
            OverlayHotkeyAction::toggleListening }));
    EXPECT_EQ(summaries.back(),
        QStringLiteral("Hotkeys not registered (taken by the system or another app): «Capture full screen» "
                       "(Ctrl+H). The rest work; reassign them in \"Hotkeys\"."));
    // The intercepted list still names every bound shortcut, the refused one too.
    EXPECT_EQ(s.interceptedSummary(), QStringLiteral("Ctrl+B, Ctrl+H, Ctrl+D, Ctrl+L"));
}

TEST_F(HotkeySettingsFixture, TwoRefusedShortcutsAreListedInDeclarationOrder)
{
    // Given with L before B, while the summary must name Ctrl+B first: the order follows the
    // actions, not the refusals.
    controller.state->refused = { ctrl(keyL), ctrl(keyB) };
    HotkeySettings& s = make();
    s.setWindowVisible(true);
    s.refresh();
    EXPECT_EQ(summaries.back(),
        QStringLiteral(
            "Hotkeys not registered (taken by the system or another app): «Collapse or expand the "
            "window» (Ctrl+B), «Pause / start listening» (Ctrl+L). The rest work; reassign them in "
            "\"Hotkeys\"."));
}

TEST_F(HotkeySettingsFixture, AHandlerFailureIsTheSummaryAndRegistersNothing)
{
    controller.state->refused = { ctrl(keyH) };
    HotkeySettings& s = make();
    s.setWindowVisible(true);
    s.refresh();
    // There has to be a failure to clear, or the empty list after the next refresh would prove
    // nothing.
    ASSERT_FALSE(s.failures().empty());

    controller.state->wholeFailure = OverlayHotkeyError::eventHandlerFailed(-1);
    s.refresh();
    // A failure of the whole registration replaces the per-shortcut ones, so the user is not shown
    // stale conflicts beside it.
    EXPECT_TRUE(s.failures().empty());
    EXPECT_EQ(s.systemError(), QStringLiteral("Could not install the global hotkey handler (code -1)."));
    EXPECT_EQ(summaries.back(), s.systemError());
    // Nothing is live when the registration failed as a whole.
    EXPECT_TRUE(s.registered().empty());

    controller.state->wholeFailure.reset();
    s.refresh();
    EXPECT_EQ(s.systemError(), std::nullopt);
    // Ctrl+H is still refused, so recovery gives three of the four actions and not all of them.
    EXPECT_EQ(s.registered().size(), 3u);
}

TEST_F(HotkeySettingsFixture, WithTheControllerGoneNothingIsRegisteredOrReported)
{
    controller.state->wholeFailure = OverlayHotkeyError::eventHandlerFailed(-1);
    HotkeySettings& s = make();
    // Starts from a visible error, so the checks below show that it is cleared and not just that
    // it never appeared.
    ASSERT_TRUE(s.systemError());
    // From here the hand-over has no outcome at all, which is neither success nor failure: the
    // model must claim no live keys and show no error.
    controller.state->gone = true;
    s.refresh();
    EXPECT_TRUE(s.failures().empty());
    EXPECT_EQ(s.systemError(), std::nullopt);
    EXPECT_TRUE(s.registered().empty());
    EXPECT_EQ(summaries.back(), std::nullopt);
}

TEST_F(HotkeySettingsFixture, ThePanelControllerIsHeldWeakly)
{
    auto panel = std::make_unique<OverlayWindowController>(WindowConfig {}, *defaults);
    // The model gets a callable made from the panel and does not own it, so the panel may be
    // destroyed first.
    HotkeySettings s(HotkeySettings::through(panel.get()), store());
    s.refresh();
    // This platform has no X server to grab keys on: the registration fails as a whole.
    EXPECT_EQ(s.systemError(), QStringLiteral("Could not install the global hotkey handler (code -1)."));

    // The callable outlives the panel here, and the next refresh calls it. It has to notice that
    // the panel is gone instead of using the old pointer.
    panel.reset();
    s.refresh();
    EXPECT_EQ(s.systemError(), std::nullopt);
    EXPECT_TRUE(s.registered().empty());
    // A callable made without a panel can still be called and gives no outcome, the same as one
    // whose panel has been destroyed.
    EXPECT_EQ(HotkeySettings::through(nullptr)(HotkeyBindings::defaults()), std::nullopt);
}

// --- recording ----------------------------------------------------------------------------------------

TEST_F(HotkeySettingsFixture, RecordingHandsOverNothingAndEscapeRestores)
{
    HotkeySettings& s = make();
    // With the window visible all four actions are live, so both the drop to nothing and the
    // return to four can be seen.
    s.setWindowVisible(true);
    s.refresh();
    KeyTarget target;

    s.startRecording(OverlayHotkeyAction::captureFullScreen);
    EXPECT_EQ(s.recording(), OverlayHotkeyAction::captureFullScreen);
    // The grabs must be released while recording, or pressing a combination that is already bound
    // would trigger its action and not reach the recorder.
    EXPECT_EQ(controller.state->received.back(), HotkeyBindings::empty());
    EXPECT_TRUE(s.registered().empty());

    auto escape = keyPress(keyEscape, Qt::NoModifier, Qt::Key_Escape);
    // The event goes to a widget the model was not told about, so the recorder has to catch it on
    // the way through the application.
    QCoreApplication::sendEvent(&target, &escape);
    EXPECT_EQ(target.presses, 0);
    EXPECT_EQ(s.recording(), std::nullopt);
    EXPECT_EQ(controller.state->received.back(), HotkeyBindings::defaults());
    EXPECT_EQ(s.registered(), allActions);
    EXPECT_EQ(s.bindings(), HotkeyBindings::defaults());
    // Cancelling must leave no trace in the store, not even an override equal to the default.
    EXPECT_FALSE(defaults->contains(HotkeyStore::overridesKey));

    // The monitor is gone with the recording: keys reach the application again.
    auto later = keyPress(keyA, Qt::NoModifier, Qt::Key_A);
    QCoreApplication::sendEvent(&target, &later);
    EXPECT_EQ(target.presses, 1);
}

struct RejectedKey {
    const char* name;
    // The key code that is stored in a shortcut, while qtKey is Qt's name for the same key;
    // keyPress() needs both to build the event.
    std::uint16_t key;
    Qt::KeyboardModifiers modifiers;
    int qtKey;
    // Whether the user is told why. A modifier on its own is refused silently, because each
    // combination begins with one going down.
    bool message;
};

class HotkeySettingsRejectedKey : public HotkeySettingsFixture,
                                  public ::testing::WithParamInterface<RejectedKey> { };

TEST_P(HotkeySettingsRejectedKey, KeepsRecording)
{
    const RejectedKey& c = GetParam();
    HotkeySettings& s = make();
    KeyTarget target;
    s.startRecording(OverlayHotkeyAction::toggleListening);
    // Taken after the recording began, so the empty set handed over at that point is already
    // counted.
    const std::size_t handed = controller.state->received.size();

    auto press = keyPress(c.key, c.modifiers, c.qtKey);
    QCoreApplication::sendEvent(&target, &press);

    // A refused key is still swallowed; otherwise a mistyped combination would type into whichever
    // widget has the focus.
    EXPECT_EQ(target.presses, 0);
    EXPECT_EQ(s.recording(), OverlayHotkeyAction::toggleListening);
    EXPECT_EQ(s.message(),
        c.message
            ? std::optional(QStringLiteral("At least one of the modifiers Ctrl, Alt or Super is required."))
            : std::nullopt);
    EXPECT_EQ(controller.state->received.size(), handed);
    EXPECT_EQ(s.bindings(), HotkeyBindings::defaults());

    // The next press is tried again.
    auto good = keyPress(keyK, Qt::ControlModifier | Qt::AltModifier, Qt::Key_K);
    QCoreApplication::sendEvent(&target, &good);
    EXPECT_EQ(s.recording(), std::nullopt);
    // Ctrl is stored as command and Alt as option.
    EXPECT_EQ(s.shortcut(OverlayHotkeyAction::toggleListening),
        (HotkeyShortcut { keyK, HotkeyModifiers::command | HotkeyModifiers::option }));
    EXPECT_EQ(s.message(), std::nullopt);
}

// Shift does not count as a modifier here, so Shift+A fails like a plain A. Shift+Escape is
// refused in the same way and does not cancel; cancelling takes Escape without modifiers.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeySettingsRejectedKey,
    ::testing::Values(RejectedKey { "plainLetter", keyA, Qt::NoModifier, Qt::Key_A, true },
        RejectedKey { "shiftLetter", keyA, Qt::ShiftModifier, Qt::Key_A, true },
        RejectedKey { "shiftEscape", keyEscape, Qt::ShiftModifier, Qt::Key_Escape, true },
        RejectedKey { "ctrlAlone", 0x3B, Qt::ControlModifier, Qt::Key_Control, false },
        RejectedKey { "superAlone", 0x37, Qt::MetaModifier, Qt::Key_Super_L, false },
        RejectedKey { "shiftAlone", 0x38, Qt::ShiftModifier, Qt::Key_Shift, false }),
    [](const auto& info) { return std::string(info.param.name); });

struct DisablingKey {
    const char* name;
    std::uint16_t key;
    int qtKey;
};

class HotkeySettingsDisablingKey : public HotkeySettingsFixture,
                                   public ::testing::WithParamInterface<DisablingKey> { };

TEST_P(HotkeySettingsDisablingKey, StoresOff)
{
    HotkeySettings& s = make();
    KeyTarget target;
    s.startRecording(OverlayHotkeyAction::captureFullScreen);
    // Sent without a modifier, which would be an error for a letter; these two keys are accepted
    // because they clear the shortcut.
    auto press = keyPress(GetParam().key, Qt::NoModifier, GetParam().qtKey);
    QCoreApplication::sendEvent(&target, &press);

    EXPECT_EQ(target.presses, 0);
    EXPECT_EQ(s.recording(), std::nullopt);
    EXPECT_EQ(s.shortcut(OverlayHotkeyAction::captureFullScreen), std::nullopt);
    // "off" has to be written out, since an action missing from the overrides falls back to its
    // default, here Ctrl+H.
    EXPECT_EQ(defaults->dictionaryValue(HotkeyStore::overridesKey),
        (QVariantMap { { QStringLiteral("captureFullScreen"), QStringLiteral("off") } }));
    EXPECT_EQ(s.interceptedSummary(), QStringLiteral("Ctrl+B, Ctrl+D, Ctrl+L"));
}

INSTANTIATE_TEST_SUITE_P(Cases, HotkeySettingsDisablingKey,
    ::testing::Values(DisablingKey { "backspace", keyBackspace, Qt::Key_Backspace },
        DisablingKey { "delete", keyDelete, Qt::Key_Delete }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HotkeySettingsFixture, ModifiersMapToTheStoredFlags)
{
    auto all = keyPress(
        keyB, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier, Qt::Key_B);
    // 15 is binary 1111, so each of the four modifiers sets a bit of its own.
    EXPECT_EQ(HotkeySettings::modifiers(all).rawValue, 15);
    EXPECT_EQ(HotkeySettings::keyCode(all), keyB);
    // Super maps to the flag named control, while Ctrl maps to command, so the flag names must not
    // be read as the key names. The keypad bit is dropped, or the same key would give a different
    // shortcut there.
    auto super = keyPress(keyL, Qt::MetaModifier | Qt::KeypadModifier, Qt::Key_L);
    EXPECT_EQ(HotkeySettings::modifiers(super), HotkeyModifiers::control);
    EXPECT_EQ(HotkeySettings::keyCode(super), keyL);
}

TEST_F(HotkeySettingsFixture, ADuplicateOffersASwap)
{
    HotkeySettings& s = make();
    KeyTarget target;
    s.startRecording(OverlayHotkeyAction::captureFullScreen);
    auto press = keyPress(keyB, Qt::ControlModifier, Qt::Key_B);
    QCoreApplication::sendEvent(&target, &press);

    EXPECT_EQ(s.recording(), std::nullopt);
    // The order is the action being assigned, the action that holds the shortcut now, and the
    // shortcut itself.
    EXPECT_EQ(s.pendingSwap(),
        (PendingSwap {
            OverlayHotkeyAction::captureFullScreen, OverlayHotkeyAction::toggleVisibility, ctrl(keyB) }));
    EXPECT_EQ(s.message(),
        QStringLiteral(
            "The shortcut Ctrl+B is already used by the command \"Collapse or expand the window\"."));
    // The offer alone changes neither the bindings nor the store; that waits for confirmSwap().
    EXPECT_EQ(s.bindings(), HotkeyBindings::defaults());
    EXPECT_FALSE(defaults->contains(HotkeyStore::overridesKey));
    EXPECT_EQ(s.registered(), toggleOnly); // the recording ended: the hotkeys are back

    s.confirmSwap();
    EXPECT_EQ(s.pendingSwap(), std::nullopt);
    EXPECT_EQ(s.message(), std::nullopt);
    // The two actions trade places: the screenshot takes Ctrl+B and the toggle receives the
    // screenshot's former Ctrl+H, so neither is left without a shortcut.
    EXPECT_EQ(s.shortcut(OverlayHotkeyAction::captureFullScreen), ctrl(keyB));
    EXPECT_EQ(s.shortcut(OverlayHotkeyAction::toggleVisibility), ctrl(keyH));
    EXPECT_EQ(store().bindings(), s.bindings());
    // The window is hidden, so the toggle alone is handed over, now with Ctrl+H. The new binding
    // is live without a separate refresh.
    EXPECT_EQ(controller.state->received.back(), s.bindings().keeping(toggleOnly));
    // A second confirmation has nothing to do.
    const std::size_t handed = controller.state->received.size();
    // The offer was used up by the first confirmation. If it were kept, a second click would swap
    // the two back.
    s.confirmSwap();
    EXPECT_EQ(controller.state->received.size(), handed);
}

TEST_F(HotkeySettingsFixture, ADuplicateWithTheLaterActionNamesTheEarlierOne)
{
    HotkeySettings& s = make();
    // Ctrl+B belongs to the first action; assigning it to the last one reports the pair the other way round.
    s.assign(ctrl(keyB), OverlayHotkeyAction::toggleListening);
    EXPECT_EQ(s.pendingSwap(),
        (PendingSwap {
            OverlayHotkeyAction::toggleListening, OverlayHotkeyAction::toggleVisibility, ctrl(keyB) }));
    // And the other way: giving the first action the last one's shortcut.
    s.assign(ctrl(keyL), OverlayHotkeyAction::toggleVisibility);
    // The new offer replaces the unanswered one. The assigned action comes first again, although
    // it is now the earlier of the two in declaration order.
    EXPECT_EQ(s.pendingSwap(),
        (PendingSwap {
            OverlayHotkeyAction::toggleVisibility, OverlayHotkeyAction::toggleListening, ctrl(keyL) }));
    EXPECT_EQ(s.message(),
        QStringLiteral("The shortcut Ctrl+L is already used by the command \"Pause / start listening\"."));

    // Dismissing clears the offer together with its message and leaves the bindings alone.
    s.dismissSwap();
    EXPECT_EQ(s.pendingSwap(), std::nullopt);
    EXPECT_EQ(s.message(), std::nullopt);
    EXPECT_EQ(s.bindings(), HotkeyBindings::defaults());
}

TEST_F(HotkeySettingsFixture, AnInvalidKeyGivesTheErrorDescription)
{
    HotkeySettings& s = make();
    // A key without a counterpart in the stored key set.
    s.startRecording(OverlayHotkeyAction::removeLastScreenshot);
    // Calls capture() directly with a valid modifier, so the key itself is what gets refused.
    // Unlike a missing modifier, this ends the recording.
    s.capture(HotkeyKeyCodes::none, HotkeyModifiers::command);
    EXPECT_EQ(s.recording(), std::nullopt);
    EXPECT_EQ(s.pendingSwap(), std::nullopt);
    EXPECT_EQ(
        s.message(), QStringLiteral("Invalid key or modifier for the action \"Delete last screenshot\"."));
    EXPECT_EQ(s.bindings(), HotkeyBindings::defaults());
}

TEST_F(HotkeySettingsFixture, StartingAnotherRecordingDropsTheSwapOffer)
{
    HotkeySettings& s = make();
    s.assign(ctrl(keyB), OverlayHotkeyAction::captureFullScreen);
    ASSERT_TRUE(s.pendingSwap());
    // The message is cleared along with the offer, since it would otherwise appear to be about the
    // new recording.
    s.startRecording(OverlayHotkeyAction::toggleListening);
    EXPECT_EQ(s.pendingSwap(), std::nullopt);
    EXPECT_EQ(s.message(), std::nullopt);
    // Started while another recording is running: the new action takes its place, and still
    // nothing is handed over.
    s.startRecording(OverlayHotkeyAction::toggleVisibility);
    EXPECT_EQ(s.recording(), OverlayHotkeyAction::toggleVisibility);
    EXPECT_EQ(controller.state->received.back(), HotkeyBindings::empty());
}

TEST_F(HotkeySettingsFixture, ShortcutsOfTheApplicationDoNotFireWhileRecording)
{
    HotkeySettings& s = make();
    QWidget window;
    auto* action = new QAction(&window);
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_J));
    // The shortcut belongs to the action, but it can fire in this window only once the action has
    // been added to a widget there.
    window.addAction(action);
    QSignalSpy fired(action, &QAction::triggered);
    window.show();
    window.activateWindow();
    // Qt matches a window's shortcuts only while that window is active, so without this wait the
    // control press below could fail for the wrong reason.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    QTest::keyClick(&window, Qt::Key_J, Qt::ControlModifier);
    ASSERT_EQ(fired.count(), 1); // the shortcut works outside a recording

    s.startRecording(OverlayHotkeyAction::toggleListening);
    QTest::keyClick(&window, Qt::Key_J, Qt::ControlModifier);
    // Still one, from the press before the recording: the same combination went to the recorder
    // and did not trigger the action.
    EXPECT_EQ(fired.count(), 1);
    EXPECT_EQ(s.recording(), std::nullopt); // the press reached the recorder

    // Qt sends this event before it tries shortcuts. Accepting it asks for the key to be delivered
    // as an ordinary press, which is how a recorder gets hold of a combination that is already in
    // use.
    QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_J, Qt::ControlModifier);
    s.startRecording(OverlayHotkeyAction::toggleListening);
    // Starts as not accepted, so the acceptance checked below can come only from handling the
    // event.
    override.ignore();
    QCoreApplication::sendEvent(&window, &override);
    EXPECT_TRUE(override.isAccepted());
    // No key press was sent to this second recording, so it is ended by hand.
    s.cancelRecording();
}

TEST_F(HotkeySettingsFixture, TheApplicationTurningInactiveEndsARecording)
{
    HotkeySettings& s = make();
    s.startRecording(OverlayHotkeyAction::toggleVisibility);
    // The signal is emitted by hand, so the test does not depend on a real change of focus.
    // Becoming active must not disturb a recording.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(s.recording(), OverlayHotkeyAction::toggleVisibility);

    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    // Another application may have the keyboard now, so the recording is dropped and the hotkeys
    // come back, with the old bindings unchanged.
    EXPECT_EQ(s.recording(), std::nullopt);
    EXPECT_EQ(s.registered(), toggleOnly);

    KeyTarget target;
    auto press = keyPress(keyK, Qt::ControlModifier, Qt::Key_K);
    QCoreApplication::sendEvent(&target, &press);
    // The press arrives, so the recorder has stopped listening as well as being marked as ended.
    EXPECT_EQ(target.presses, 1);
    EXPECT_EQ(s.bindings(), HotkeyBindings::defaults());
}

TEST_F(HotkeySettingsFixture, ResetEndsARecordingAndRemovesTheOverrides)
{
    HotkeySettings& s = make();
    // Assigning nothing turns the action off, which leaves an override in the store for the reset
    // to remove.
    s.assign(std::nullopt, OverlayHotkeyAction::removeLastScreenshot);
    s.assign(ctrl(keyB), OverlayHotkeyAction::captureFullScreen);
    ASSERT_TRUE(s.pendingSwap());
    // This already drops the swap offer, so the reset begins with a running recording and a stored
    // override.
    s.startRecording(OverlayHotkeyAction::toggleListening);

    s.resetToDefaults();
    EXPECT_EQ(s.recording(), std::nullopt);
    EXPECT_EQ(s.pendingSwap(), std::nullopt);
    EXPECT_EQ(s.message(), std::nullopt);
    EXPECT_EQ(s.bindings(), HotkeyBindings::defaults());
    // The defaults are restored by removing the key, not by writing the default shortcuts into it.
    EXPECT_FALSE(defaults->contains(HotkeyStore::overridesKey));
    EXPECT_EQ(s.registered(), toggleOnly);

    KeyTarget target;
    auto press = keyPress(keyK, Qt::ControlModifier, Qt::Key_K);
    QCoreApplication::sendEvent(&target, &press);
    // Shows that the reset let go of the keyboard too; otherwise Ctrl+K would have been taken for
    // the listening action.
    EXPECT_EQ(target.presses, 1);
}

TEST_F(HotkeySettingsFixture, DestroyingTheModelWhileRecordingReleasesTheKeyboard)
{
    HotkeySettings& s = make();
    s.startRecording(OverlayHotkeyAction::toggleListening);
    // Destroys the model in the middle of a recording and leaves s dangling. The key sent below
    // would go through a dead recorder if the destructor did not detach it.
    settings.reset();
    KeyTarget target;
    auto press = keyPress(keyK, Qt::ControlModifier, Qt::Key_K);
    QCoreApplication::sendEvent(&target, &press);
    EXPECT_EQ(target.presses, 1);
}

// --- with the real pipeline ---------------------------------------------------------------------------

class HotkeySettingsPipeline : public TessaryModelTest { };

TEST_F(HotkeySettingsPipeline, ListeningRegistersEveryActionUntilItStops)
{
    build();
    // Declared before the settings model that uses it, so it is destroyed after it.
    FakeHotkeyController controller;
    HotkeySettings s(controller.apply(), HotkeyStore(*defaults));
    // This model is built directly and not through make(), so it needs its own first refresh.
    s.refresh();
    s.observeListening(model->pipeline());
    EXPECT_EQ(s.registered(), toggleOnly);

    model->startListening();
    // No event loop runs in between, so the change of phase must have reached the model by the
    // time startListening() returns.
    EXPECT_EQ(s.registered(), allActions);

    // The model is passed as a parameter and not captured, because a coroutine copies its
    // parameters into its own frame but refers to captures through the lambda object. The QPointer
    // turns null if the model is destroyed before the coroutine uses it.
    auto stop = [](QPointer<TessaryModel> m) -> QCoro::Task<> {
        if (m)
            co_await m->pipeline()->stopListening();
    };
    // Stopping is asynchronous, so the coroutine is run to its end before the bindings are
    // checked; the limit keeps a stop that hangs from blocking the test run.
    ASSERT_TRUE(runUntilDone(stop(model.get()), 10s));
    EXPECT_EQ(s.registered(), toggleOnly);
}

} // namespace
} // namespace tessary::test

#include "HotkeySettingsTest.moc"
