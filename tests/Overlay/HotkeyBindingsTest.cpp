/*
 * Pins down the rules for hotkey shortcuts, from single values up to what is kept on disk.
 * Parameterized tables cover display text, error messages, validation, stored text, the activation
 * policy and key code conversion. The HotkeyStore tests share a fixture with a preferences file in
 * a temporary directory; they write through UserDefaults and read through the store, or the other
 * way round. Shortcuts often appear as keyCode:modifiers, so 37:9 is key code 37 with modifier
 * bits 1 and 8. The built-in defaults are 11:1, 4:1, 2:1 and 37:1, in the order of the actions,
 * and overrides are laid over them.
 */
#include "Overlay/HotkeyBindings.h"
#include "HotkeyPrinting.h"
#include "Localization/UserDefaults.h"
#include "Overlay/HotkeyKeyCodes.h"
#include "support/TempDir.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

namespace tessary {

namespace {

using Action = OverlayHotkeyAction;
using Overrides = HotkeyBindings::Overrides;
using Override = HotkeyBindings::Override;

// The bits are command 1, option 2, control 4 and shift 8. Display text calls them Ctrl, Alt,
// Super and Shift, so kCmd is shown as Ctrl and kCtl as Super. Combined values follow from that:
// kCmd | kShift is 9 and kCmd | kOpt is 3.
constexpr HotkeyModifiers kCmd = HotkeyModifiers::command;
constexpr HotkeyModifiers kOpt = HotkeyModifiers::option;
constexpr HotkeyModifiers kCtl = HotkeyModifiers::control;
constexpr HotkeyModifiers kShift = HotkeyModifiers::shift;

// Builds modifiers from a bare number, so that a test can go beyond the four named bits, for
// example to 16 or 255. The cast keeps the low eight bits, so arguments belong in 0 to 255; 256
// would come out as 0.
HotkeyModifiers raw(int value)
{
    return HotkeyModifiers { static_cast<std::uint8_t>(value) };
}

// ---- display strings

struct DisplayCase {
    HotkeyShortcut shortcut;
    // Holds UTF-8, because some keys are named by symbols such as ↩ and ↑, so it has to be
    // converted with fromUtf8 before comparing.
    const char* text;
};

class HotkeyDisplayString : public ::testing::TestWithParam<DisplayCase> { };

TEST_P(HotkeyDisplayString, namesModifiersInFixedOrderThenTheKey)
{
    EXPECT_EQ(GetParam().shortcut.displayString(), QString::fromUtf8(GetParam().text));
}

// The text runs Ctrl, Alt, Shift, Super, whatever order the flags were combined in. A key code
// without a name falls back to "key" and its number, as 53 does. The last row has no modifiers,
// which validation would reject, and still gives text: displayString does not require a valid
// shortcut.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeyDisplayString,
    ::testing::Values(DisplayCase { { 11, kCmd | kOpt | kCtl | kShift }, "Ctrl+Alt+Shift+Super+B" },
        DisplayCase { { 11, kShift | kCtl | kCmd }, "Ctrl+Shift+Super+B" },
        DisplayCase { { 49, kCtl }, "Super+Space" }, DisplayCase { { 53, kCmd }, "Ctrl+key 53" },
        DisplayCase { { 50, kOpt | kShift }, "Alt+Shift+key 50" }, DisplayCase { { 36, kCmd }, "Ctrl+↩" },
        DisplayCase { { 48, kOpt }, "Alt+Tab" }, DisplayCase { { 126, kCmd }, "Ctrl+↑" },
        DisplayCase { { 22, kCmd }, "Ctrl+6" }, DisplayCase { { 10, kCmd }, "Ctrl+key 10" },
        DisplayCase { { 0, {} }, "A" }));

TEST(HotkeyDisplayStringDefaults, readCtrlAndTheLetter)
{
    // The defaults bind all four actions, so each optional can be dereferenced unchecked. Bindings
    // with a disabled action would return nullopt for it.
    const auto& d = HotkeyBindings::defaults();
    EXPECT_EQ(d.shortcut(Action::toggleVisibility)->displayString(), "Ctrl+B");
    EXPECT_EQ(d.shortcut(Action::captureFullScreen)->displayString(), "Ctrl+H");
    EXPECT_EQ(d.shortcut(Action::removeLastScreenshot)->displayString(), "Ctrl+D");
    EXPECT_EQ(d.shortcut(Action::toggleListening)->displayString(), "Ctrl+L");
    // This count has to change together with the table of key names.
    EXPECT_EQ(HotkeyShortcut::keyNames().size(), 43);
}

// ---- actions and errors

TEST(OverlayHotkeyActionTexts, caseNamesRoundTripInDeclarationOrder)
{
    QStringList names;
    for (const Action action : OverlayHotkeyActions::allCases) {
        names << OverlayHotkeyActions::caseName(action);
        EXPECT_EQ(OverlayHotkeyActions::named(names.last()), action);
    }
    // These texts are also the keys of the stored overrides. Renaming one would orphan saved
    // settings, because a name that matches no action is ignored on reading.
    EXPECT_EQ(names,
        (QStringList { "toggleVisibility", "captureFullScreen", "removeLastScreenshot", "toggleListening" }));
    // Matching is case-sensitive, so a capital first letter finds nothing.
    EXPECT_EQ(OverlayHotkeyActions::named("ToggleVisibility"), std::nullopt);
    EXPECT_EQ(OverlayHotkeyActions::title(Action::toggleListening), "Pause / start listening");
    EXPECT_EQ(OverlayHotkeyActions::detail(Action::removeLastScreenshot),
        "Delete the last screenshot that has not been sent yet.");
}

struct ErrorCase {
    OverlayHotkeyError error;
    const char* text;
};

class OverlayHotkeyErrorText : public ::testing::TestWithParam<ErrorCase> { };

TEST_P(OverlayHotkeyErrorText, isTheMessageWithTitlesAndSignedStatus)
{
    EXPECT_EQ(GetParam().error.errorDescription(), QString::fromUtf8(GetParam().text));
    // what() gives a C string, so the contents must be compared; EXPECT_EQ would compare two
    // addresses.
    EXPECT_STREQ(GetParam().error.what(), GetParam().text);
}

// Messages quote the title of an action, not its case name, and a duplicate names both actions in
// the order in which they were passed. Status codes keep their sign, as in -9878.
INSTANTIATE_TEST_SUITE_P(Cases, OverlayHotkeyErrorText,
    ::testing::Values(ErrorCase { OverlayHotkeyError::invalidShortcut(Action::captureFullScreen),
                          "Invalid key or modifier for the action \"Capture full screen\"." },
        ErrorCase { OverlayHotkeyError::duplicateShortcut(Action::toggleVisibility, Action::toggleListening),
            "The same combination is assigned to the actions \"Collapse or expand the window\" and \"Pause / "
            "start listening\"." },
        ErrorCase { OverlayHotkeyError::systemConflict(Action::removeLastScreenshot),
            "The combination for the action \"Delete last screenshot\" is already taken." },
        ErrorCase { OverlayHotkeyError::registrationFailed(Action::toggleListening, -9878),
            "Could not register the combination for the action \"Pause / start listening\" (code -9878)." },
        ErrorCase { OverlayHotkeyError::eventHandlerFailed(-1),
            "Could not install the global hotkey handler (code -1)." }));

// ---- validation

struct ValidationCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    HotkeyBindings::Shortcuts shortcuts;
    // nullopt means that the shortcuts are valid.
    std::optional<OverlayHotkeyError> error;
};

class HotkeyValidation : public ::testing::TestWithParam<ValidationCase> { };

// Two ways must lead to the same verdict: validate() returns the first error as a value, and the
// constructor throws an equal one. For valid input the constructor has to keep the shortcuts
// unchanged.
TEST_P(HotkeyValidation, acceptsOrNamesTheFirstOffendingAction)
{
    const auto& c = GetParam();
    EXPECT_EQ(HotkeyBindings::validate(c.shortcuts), c.error);
    if (c.error) {
        try {
            HotkeyBindings bindings(c.shortcuts);
            ADD_FAILURE() << "no error thrown";
        } catch (const OverlayHotkeyError& e) {
            EXPECT_EQ(e, *c.error);
        }
    } else {
        EXPECT_EQ(HotkeyBindings(c.shortcuts).shortcuts(), c.shortcuts);
    }
}

// A valid shortcut has a key code from 0 to 127, no bits beyond the four modifiers and at least
// one of command, option or control. So 127 passes and 128 fails; shift alone (8) fails, while
// option with shift (2 + 8 = 10) passes; 17 fails although it contains command, because bit 16 is
// unknown. A duplicate needs the same key and the same modifiers, and its error names the action
// declared earlier first, even when that one is listed second. In firstFailureWins the shift-only
// shortcut is reported, not the duplicate of 4:1. Having no shortcuts at all is valid.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeyValidation,
    ::testing::Values(ValidationCase { "keyCode128", { { Action::captureFullScreen, { 128, kCmd } } },
                          OverlayHotkeyError::invalidShortcut(Action::captureFullScreen) },
        ValidationCase { "unmappedLinuxKey", { { Action::toggleListening, { HotkeyKeyCodes::none, kCmd } } },
            OverlayHotkeyError::invalidShortcut(Action::toggleListening) },
        ValidationCase { "modifiers16", { { Action::toggleVisibility, { 11, raw(16) } } },
            OverlayHotkeyError::invalidShortcut(Action::toggleVisibility) },
        ValidationCase { "modifiers17", { { Action::toggleVisibility, { 11, raw(17) } } },
            OverlayHotkeyError::invalidShortcut(Action::toggleVisibility) },
        ValidationCase { "shiftAlone", { { Action::removeLastScreenshot, { 2, kShift } } },
            OverlayHotkeyError::invalidShortcut(Action::removeLastScreenshot) },
        ValidationCase { "noModifier", { { Action::removeLastScreenshot, { 2, {} } } },
            OverlayHotkeyError::invalidShortcut(Action::removeLastScreenshot) },
        ValidationCase { "superAloneKey127", { { Action::toggleVisibility, { 127, kCtl } } }, std::nullopt },
        ValidationCase { "altShift", { { Action::toggleVisibility, { 0, kOpt | kShift } } }, std::nullopt },
        ValidationCase { "duplicateNamesEarlierFirst",
            { { Action::toggleListening, { 11, kCmd } }, { Action::toggleVisibility, { 11, kCmd } } },
            OverlayHotkeyError::duplicateShortcut(Action::toggleVisibility, Action::toggleListening) },
        ValidationCase { "sameKeyOtherModifiers",
            { { Action::toggleVisibility, { 11, kCmd } }, { Action::toggleListening, { 11, kOpt } } },
            std::nullopt },
        ValidationCase { "firstFailureWins",
            { { Action::toggleVisibility, { 11, kShift } }, { Action::captureFullScreen, { 4, kCmd } },
                { Action::toggleListening, { 4, kCmd } } },
            OverlayHotkeyError::invalidShortcut(Action::toggleVisibility) },
        ValidationCase { "empty", {}, std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HotkeyBindingsMerging, disablesSetsAndKeeps)
{
    // Each override is laid over the existing entry: disabled() removes it, to() replaces it, and
    // actions that are not mentioned keep theirs. The result is validated as a whole, which is why
    // giving 11:1 to removeLastScreenshot throws below: toggleVisibility already holds it.
    const HotkeyBindings merged
        = HotkeyBindings::defaults().merging({ { Action::captureFullScreen, Override::disabled() },
            { Action::toggleListening, Override::to({ 37, kCmd | kShift }) } });
    EXPECT_EQ(merged.shortcut(Action::captureFullScreen), std::nullopt);
    EXPECT_EQ(merged.shortcut(Action::toggleListening), (HotkeyShortcut { 37, raw(9) }));
    EXPECT_EQ(merged.shortcut(Action::toggleVisibility), (HotkeyShortcut { 11, kCmd }));
    EXPECT_THROW((void)merged.merging({ { Action::removeLastScreenshot, Override::to({ 11, kCmd }) } }),
        OverlayHotkeyError);

    // captureFullScreen is asked for but was disabled above, so keeping() has nothing to keep for
    // it and a single entry remains.
    const HotkeyBindings kept = merged.keeping({ Action::toggleVisibility, Action::captureFullScreen });
    EXPECT_EQ(kept.shortcuts(), (HotkeyBindings::Shortcuts { { Action::toggleVisibility, { 11, kCmd } } }));
    EXPECT_TRUE(HotkeyBindings::empty().isEmpty());
}

// ---- activation policy

struct PolicyCase {
    // In the order in which activeBindings takes them. The rows of the table are bare booleans, so
    // reordering these fields would silently change what the rows mean.
    bool enabled, restrict, visible, listening;
    // Listed in declaration order, because the test compares it with the order in which the active
    // bindings are iterated.
    std::vector<Action> active;
};

class HotkeyActivePolicy : public ::testing::TestWithParam<PolicyCase> { };

// The policy may only filter: each action it leaves active must still have the shortcut from the
// full bindings.
TEST_P(HotkeyActivePolicy, registersWhatTheMomentNeeds)
{
    const auto& c = GetParam();
    const HotkeyBindings bindings = HotkeyBindings::defaults();
    const HotkeyBindings active
        = HotkeyActivationPolicy::activeBindings(bindings, c.enabled, c.restrict, c.visible, c.listening);
    std::vector<Action> actions;
    for (const auto& [action, shortcut] : active.shortcuts()) {
        actions.push_back(action);
        EXPECT_EQ(shortcut, *bindings.shortcut(action));
    }
    EXPECT_EQ(actions, c.active);
}

const std::vector<Action> kAll { Action::toggleVisibility, Action::captureFullScreen,
    Action::removeLastScreenshot, Action::toggleListening };

// With hotkeys switched off nothing is active, whatever the other flags say. With the restriction
// on, a hidden window and no listening leave just toggleVisibility, the key that can bring the
// window back; being visible or listening is each enough for all four. Without the restriction all
// four stay active.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeyActivePolicy,
    ::testing::Values(PolicyCase { false, true, true, true, {} },
        PolicyCase { false, false, false, false, {} },
        PolicyCase { true, true, false, false, { Action::toggleVisibility } },
        PolicyCase { true, true, true, false, kAll }, PolicyCase { true, true, false, true, kAll },
        PolicyCase { true, false, false, false, kAll }));

TEST(HotkeyActivePolicyRestricted, holdsNothingWhenTheToggleIsDisabled)
{
    const HotkeyBindings bindings
        = HotkeyBindings::defaults().merging({ { Action::toggleVisibility, Override::disabled() } });
    // The restricted state narrows the bindings down to toggleVisibility and does not add it back,
    // so with that action disabled there is nothing left to register.
    EXPECT_TRUE(HotkeyActivationPolicy::activeBindings(bindings, true, true, false, false).isEmpty());
}

// ---- stored values

struct StoredCase {
    const char* text;
    // nullopt means that the text cannot be read, which is different from Override::disabled(),
    // the reading of "off".
    std::optional<Override> read;
};

class HotkeyStoredValue : public ::testing::TestWithParam<StoredCase> { };

TEST_P(HotkeyStoredValue, readsOnlyTwoNumbersOrOff)
{
    EXPECT_EQ(HotkeyStore::parseStoredValue(QString::fromUtf8(GetParam().text)), GetParam().read);
}

// The text is split at colons, pieces that are not numbers are passed over, and exactly two
// numbers must remain. So "1:x:1" and ":37:9:" can be read, while "1:1:1" has three numbers and
// "1" has one. The key code may go up to 65535 and the modifiers up to 255, hence "70000:1" and
// "1:256" fail. Reading does not validate: "37:16" is accepted here and refused only when bindings
// are built from it. "off" must be in lower case.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeyStoredValue,
    ::testing::Values(StoredCase { "1:x:1", Override::to({ 1, kCmd }) },
        StoredCase { "1::1", Override::to({ 1, kCmd }) },
        StoredCase { ":37:9:", Override::to({ 37, raw(9) }) },
        StoredCase { "37:16", Override::to({ 37, raw(16) }) },
        StoredCase { "65535:255", Override::to({ 65535, raw(255) }) },
        StoredCase { "off", Override::disabled() }, StoredCase { "1:1:1", std::nullopt },
        StoredCase { "1", std::nullopt }, StoredCase { "1:256", std::nullopt },
        StoredCase { "70000:1", std::nullopt }, StoredCase { "Off", std::nullopt },
        StoredCase { "", std::nullopt }, StoredCase { "-1:1", std::nullopt }));

TEST(HotkeyStoredValueWrite, isOffOrKeyColonModifiers)
{
    EXPECT_EQ(HotkeyStore::storedValue(Override::disabled()), "off");
    // Modifiers are written as the decimal sum of their bits, here 1 + 8 = 9, without the stray
    // separators that reading tolerates.
    EXPECT_EQ(HotkeyStore::storedValue(Override::to({ 37, raw(9) })), "37:9");
}

// ---- the store

class HotkeyStoreTest : public test::TempDirTest {
protected:
    void SetUp() override
    {
        // The base class goes first, so that the temporary directory is set up before path()
        // places the file in it. The store comes last because it is built on the defaults.
        TempDirTest::SetUp();
        defaults = std::make_unique<UserDefaults>(path("preferences.json"));
        store = std::make_unique<HotkeyStore>(*defaults);
    }

    // Goes around the store's checks, so a test can plant values that setShortcut would refuse,
    // such as a duplicate shortcut or a number in place of text.
    void storeOverrides(const QVariantMap& map) { defaults->setValue(HotkeyStore::overridesKey, map); }
    QVariant storedOverrides() const { return defaults->value(HotkeyStore::overridesKey); }

    // Builds expected bindings. merging() throws on invalid or duplicate shortcuts, so only the
    // overrides that should survive may be passed.
    HotkeyBindings defaultsWith(const Overrides& overrides) const
    {
        return HotkeyBindings::defaults().merging(overrides);
    }

    // Declared before store and therefore destroyed after it. Both work on the same values: what a
    // test writes here is seen by the store without reopening anything.
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<HotkeyStore> store;
};

TEST_F(HotkeyStoreTest, anEmptyStoreGivesTheDefaultsAndBothSwitchesOn)
{
    // Nothing has been written yet, so these are the fallbacks for absent keys.
    EXPECT_EQ(store->bindings(), HotkeyBindings::defaults());
    EXPECT_TRUE(store->overrides().empty());
    EXPECT_TRUE(store->isEnabled());
    EXPECT_TRUE(store->restrictToActive());
}

TEST_F(HotkeyStoreTest, switchesReadTrueUnlessABooleanSaysOtherwise)
{
    // As QVariants, 0 and "false" would both convert to false. The switches accept only a stored
    // boolean and stay on for anything else.
    defaults->setValue(HotkeyStore::enabledKey, 0);
    defaults->setValue(HotkeyStore::restrictToActiveKey, "false");
    EXPECT_TRUE(store->isEnabled());
    EXPECT_TRUE(store->restrictToActive());
    store->setEnabled(false);
    store->setRestrictToActive(false);
    EXPECT_FALSE(store->isEnabled());
    EXPECT_FALSE(store->restrictToActive());
    EXPECT_EQ(defaults->value(HotkeyStore::enabledKey).typeId(), QMetaType::Bool);
    // A second UserDefaults on the same file shows that the value has reached the disk without an
    // explicit save.
    UserDefaults reopened(defaults->filePath());
    EXPECT_EQ(reopened.boolValue(HotkeyStore::restrictToActiveKey), false);
}

TEST_F(HotkeyStoreTest, oneValueThatIsNotTextVoidsEveryOverride)
{
    // The "off" entry is well formed and is lost all the same: one value of the wrong type makes
    // the whole map unusable. A text that cannot be parsed costs only its own entry.
    storeOverrides({ { "captureFullScreen", "off" }, { "toggleListening", 5 } });
    EXPECT_TRUE(store->overrides().empty());
    EXPECT_EQ(store->bindings(), HotkeyBindings::defaults());
    // A list is not a map from action to text, so it counts as no overrides, even though its
    // elements are texts.
    defaults->setValue(HotkeyStore::overridesKey, QVariantList { "captureFullScreen", "off" });
    EXPECT_TRUE(store->overrides().empty());
}

TEST_F(HotkeyStoreTest, offDisablesOneActionAndUnknownKeysAreIgnored)
{
    // Three entries with three outcomes: "off" is applied, toggleFullScreen names no action, and
    // "2:1:1" holds three numbers, so removeLastScreenshot keeps its default.
    storeOverrides({ { "captureFullScreen", "off" }, { "toggleFullScreen", "11:1" },
        { "removeLastScreenshot", "2:1:1" } });
    EXPECT_EQ(store->overrides(), (Overrides { { Action::captureFullScreen, Override::disabled() } }));
    EXPECT_EQ(store->bindings(), defaultsWith({ { Action::captureFullScreen, Override::disabled() } }));
}

TEST_F(HotkeyStoreTest, anOverrideTakingAnotherActionsShortcutCostsOnlyItself)
{
    // 11:1 is the default of toggleVisibility, so captureFullScreen falls back to its own 4:1
    // while the unrelated 37:9 still applies. bindings() therefore has to recover entry by entry
    // instead of giving up when the merged set is invalid.
    storeOverrides({ { "captureFullScreen", "11:1" }, { "toggleListening", "37:9" } });
    EXPECT_EQ(store->bindings(), defaultsWith({ { Action::toggleListening, Override::to({ 37, raw(9) }) } }));
}

TEST_F(HotkeyStoreTest, anOverrideThatReadsButFailsValidationIsDropped)
{
    storeOverrides({ { "toggleListening", "37:16" }, { "toggleVisibility", "11:3" } });
    // overrides() reports what was read, including the unknown bit 16, and bindings() is where the
    // rules are applied. Do not take the overrides for the shortcuts in effect.
    EXPECT_EQ(store->overrides().at(Action::toggleListening), Override::to({ 37, raw(16) }));
    EXPECT_EQ(
        store->bindings(), defaultsWith({ { Action::toggleVisibility, Override::to({ 11, raw(3) }) } }));
}

TEST_F(HotkeyStoreTest, settingADuplicateFailsWithTheEarlierActionFirstAndStoresNothing)
{
    // Puts an entry in place first, so the comparisons below show that an existing map was kept,
    // not merely that an empty one stayed empty. 37:9 does not clash with the 37:1 of
    // toggleListening.
    store->setShortcut(HotkeyShortcut { 37, kCmd | kShift }, Action::captureFullScreen);
    const QVariant before = storedOverrides();
    const auto expected
        = OverlayHotkeyError::duplicateShortcut(Action::toggleVisibility, Action::toggleListening);
    // The attempts clash over different keys and set different actions, yet both errors name the
    // pair in declaration order. Which action was being set makes no difference.
    for (const auto& [shortcut, action] :
        { std::pair { HotkeyShortcut { 37, kCmd }, Action::toggleVisibility },
            std::pair { HotkeyShortcut { 11, kCmd }, Action::toggleListening } }) {
        try {
            store->setShortcut(shortcut, action);
            ADD_FAILURE() << "no error for " << shortcut.displayString().toStdString();
        } catch (const OverlayHotkeyError& e) {
            EXPECT_EQ(e, expected);
        }
        EXPECT_EQ(storedOverrides(), before);
    }
    // Shift alone is invalid rather than a duplicate, and this kind of error must leave the stored
    // map untouched too.
    EXPECT_THROW(
        store->setShortcut(HotkeyShortcut { 4, kShift }, Action::toggleListening), OverlayHotkeyError);
    EXPECT_EQ(storedOverrides(), before);
}

TEST_F(HotkeyStoreTest, settingTheDefaultBackRemovesTheEntryAndTheLastOneTheKey)
{
    // Only differences from the defaults are stored. When 11:1 returns to toggleVisibility its
    // entry goes, and when 4:1 returns to captureFullScreen no entry is left, so the key itself is
    // removed.
    store->setShortcut(HotkeyShortcut { 11, kCmd | kOpt }, Action::toggleVisibility);
    // nullopt disables the action and is stored as "off"; with no entry at all the action would
    // get its default back.
    store->setShortcut(std::nullopt, Action::captureFullScreen);
    EXPECT_EQ(storedOverrides().toMap(),
        (QVariantMap { { "toggleVisibility", "11:3" }, { "captureFullScreen", "off" } }));

    store->setShortcut(HotkeyShortcut { 11, kCmd }, Action::toggleVisibility);
    EXPECT_EQ(storedOverrides().toMap(), (QVariantMap { { "captureFullScreen", "off" } }));
    store->setShortcut(HotkeyShortcut { 4, kCmd }, Action::captureFullScreen);
    EXPECT_FALSE(defaults->contains(HotkeyStore::overridesKey));
    EXPECT_EQ(store->bindings(), HotkeyBindings::defaults());
}

TEST_F(HotkeyStoreTest, swappingWithADisabledActionStoresOffAndTheMovedShortcut)
{
    // The swap starts with removeLastScreenshot off and captureFullScreen at its default 4:1.
    // Afterwards captureFullScreen needs an explicit "off", and 4:1 has to be stored because it is
    // not the default of removeLastScreenshot.
    store->setShortcut(std::nullopt, Action::removeLastScreenshot);
    store->swapShortcuts(Action::captureFullScreen, Action::removeLastScreenshot);
    EXPECT_EQ(storedOverrides().toMap(),
        (QVariantMap { { "captureFullScreen", "off" }, { "removeLastScreenshot", "4:1" } }));
    EXPECT_EQ(store->bindings(),
        defaultsWith({ { Action::captureFullScreen, Override::disabled() },
            { Action::removeLastScreenshot, Override::to({ 4, kCmd }) } }));

    // Swapping back gives captureFullScreen its default, which needs no entry.
    store->swapShortcuts(Action::captureFullScreen, Action::removeLastScreenshot);
    EXPECT_EQ(storedOverrides().toMap(), (QVariantMap { { "removeLastScreenshot", "off" } }));
}

TEST_F(HotkeyStoreTest, swappingTwoBoundActionsExchangesThem)
{
    // The exchange must happen in one step: giving 37:1 to toggleVisibility through setShortcut
    // would be refused while toggleListening still holds it.
    store->swapShortcuts(Action::toggleVisibility, Action::toggleListening);
    EXPECT_EQ(storedOverrides().toMap(),
        (QVariantMap { { "toggleVisibility", "37:1" }, { "toggleListening", "11:1" } }));
    EXPECT_EQ(store->bindings().shortcut(Action::toggleVisibility), (HotkeyShortcut { 37, kCmd }));
}

TEST_F(HotkeyStoreTest, resetRemovesEveryOverride)
{
    store->setShortcut(std::nullopt, Action::toggleListening);
    store->resetShortcuts();
    // The key is gone altogether, not left behind with an empty map.
    EXPECT_FALSE(defaults->contains(HotkeyStore::overridesKey));
    EXPECT_EQ(store->bindings(), HotkeyBindings::defaults());
}

TEST_F(HotkeyStoreTest, overridesAreStoredAsOneJsonObjectOfTexts)
{
    store->setOverrides({ { Action::toggleListening, Override::to({ 37, raw(9) }) },
        { Action::toggleVisibility, Override::disabled() } });
    QFile file(defaults->filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
    // The literal key catches a change of HotkeyStore::overridesKey, which would lose saved
    // settings. Its dots are part of the name and create no nested objects.
    EXPECT_EQ(json.value("overlay.hotkeys.overrides").toObject(),
        (QJsonObject { { "toggleListening", "37:9" }, { "toggleVisibility", "off" } }));
    UserDefaults reopened(defaults->filePath());
    EXPECT_EQ(HotkeyStore(reopened).overrides(), store->overrides());
}

// ---- key codes

struct KeyCodeCase {
    std::uint16_t keyCode;
    std::uint16_t evdev;
};

class HotkeyKeyCodeTable : public ::testing::TestWithParam<KeyCodeCase> { };

// An X key code is the evdev code plus 8: KEY_A is 30 in evdev and 38 in X. Both directions are
// checked, so a key that is mapped one way only fails.
TEST_P(HotkeyKeyCodeTable, mapsToTheSamePhysicalKeyAndBack)
{
    const auto& c = GetParam();
    EXPECT_EQ(HotkeyKeyCodes::evdevCode(c.keyCode), c.evdev);
    EXPECT_EQ(HotkeyKeyCodes::keyCode(c.evdev), c.keyCode);
    EXPECT_EQ(HotkeyKeyCodes::xKeyCode(c.keyCode), c.evdev + 8);
    EXPECT_EQ(HotkeyKeyCodes::keyCodeForXKeyCode(c.evdev + 8u), c.keyCode);
}

// The key codes do not follow the order of the keys: 22 is KEY_6 while 23 is KEY_5. No fixed
// offset links the two columns, so each pair has to be right by itself.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeyKeyCodeTable,
    ::testing::Values(KeyCodeCase { 0, KEY_A }, KeyCodeCase { 11, KEY_B }, KeyCodeCase { 4, KEY_H },
        KeyCodeCase { 2, KEY_D }, KeyCodeCase { 37, KEY_L }, KeyCodeCase { 22, KEY_6 },
        KeyCodeCase { 23, KEY_5 }, KeyCodeCase { 29, KEY_0 }, KeyCodeCase { 36, KEY_ENTER },
        KeyCodeCase { 48, KEY_TAB }, KeyCodeCase { 49, KEY_SPACE }, KeyCodeCase { 53, KEY_ESC },
        KeyCodeCase { 50, KEY_GRAVE }, KeyCodeCase { 10, KEY_102ND }, KeyCodeCase { 122, KEY_F1 },
        KeyCodeCase { 111, KEY_F12 }, KeyCodeCase { 117, KEY_DELETE }, KeyCodeCase { 76, KEY_KPENTER },
        KeyCodeCase { 123, KEY_LEFT }, KeyCodeCase { 126, KEY_UP }));

TEST(HotkeyKeyCodeTables, keysWithoutCounterpartGiveNone)
{
    EXPECT_EQ(HotkeyKeyCodes::keyCode(KEY_POWER), HotkeyKeyCodes::none);
    EXPECT_EQ(HotkeyKeyCodes::keyCode(KEY_SYSRQ), HotkeyKeyCodes::none);
    EXPECT_EQ(HotkeyKeyCodes::keyCode(1000), HotkeyKeyCodes::none);
    // X key codes begin at 8, and subtracting 8 from 7 would go below zero; 300 would be evdev
    // code 292, which has no counterpart either.
    EXPECT_EQ(HotkeyKeyCodes::keyCodeForXKeyCode(7), HotkeyKeyCodes::none);
    EXPECT_EQ(HotkeyKeyCodes::keyCodeForXKeyCode(300), HotkeyKeyCodes::none);
    // 0x34 is 52, which lies within 0 to 127 but has no key, and 128 is the first value past that
    // range. For such codes xKeyCode gives nullopt, not the none value with 8 added.
    EXPECT_EQ(HotkeyKeyCodes::evdevCode(0x34), HotkeyKeyCodes::none);
    EXPECT_EQ(HotkeyKeyCodes::evdevCode(128), HotkeyKeyCodes::none);
    EXPECT_EQ(HotkeyKeyCodes::xKeyCode(0x34), std::nullopt);
    // Every key with a name has a key to grab.
    const auto& names = HotkeyShortcut::keyNames();
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        EXPECT_TRUE(HotkeyKeyCodes::xKeyCode(it.key()).has_value()) << it.key();
}

} // namespace
} // namespace tessary
