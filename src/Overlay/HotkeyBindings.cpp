/*
 * Holds the rules for the overlay's hotkeys: how they are named and shown, which tables are valid,
 * which are active, and how the user's changes are stored. Stored values are differences from the
 * defaults: HotkeyStore parses them into overrides, and HotkeyBindings merges them over defaults()
 * and validates the result. Public construction from a table and merging() throw an
 * OverlayHotkeyError when a shortcut is invalid or used twice. The store's setters for shortcuts
 * rely on this, making a trial merge before they write. Reading is lenient instead, and drops
 * stored entries that cannot be used.
 */
#include "Overlay/HotkeyBindings.h"

#include "Localization/Localizer.h"
#include "Localization/UserDefaults.h"

#include <QStringList>
#include <QVariantMap>

namespace tessary {

namespace OverlayHotkeyActions {

QString title(OverlayHotkeyAction action)
{
    // Without a default case the compiler can warn about a new action that has no title. Error
    // texts use these titles too.
    switch (action) {
    case OverlayHotkeyAction::toggleVisibility:
        return Localizer::string("Collapse or expand the window");
    case OverlayHotkeyAction::captureFullScreen:
        return Localizer::string("Capture full screen");
    case OverlayHotkeyAction::removeLastScreenshot:
        return Localizer::string("Delete last screenshot");
    case OverlayHotkeyAction::toggleListening:
        return Localizer::string("Pause / start listening");
    }
    return {};
}

QString detail(OverlayHotkeyAction action)
{
    switch (action) {
    case OverlayHotkeyAction::toggleVisibility:
        return Localizer::string("Show the hints window, collapse it to a pill or expand it.");
    case OverlayHotkeyAction::captureFullScreen:
        return Localizer::string(
            "Capture the full screen (the one with the cursor) and add the screenshot to the "
            "queue; you can take several in a row.");
    case OverlayHotkeyAction::removeLastScreenshot:
        return Localizer::string("Delete the last screenshot that has not been sent yet.");
    case OverlayHotkeyAction::toggleListening:
        return Localizer::string("Pause or resume audio recording for transcription.");
    }
    return {};
}

// These names are the keys of the stored overrides. Renaming one makes overrides() miss what was
// saved under the old name, and that action falls back to its default.
QString caseName(OverlayHotkeyAction action)
{
    switch (action) {
    case OverlayHotkeyAction::toggleVisibility:
        return QStringLiteral("toggleVisibility");
    case OverlayHotkeyAction::captureFullScreen:
        return QStringLiteral("captureFullScreen");
    case OverlayHotkeyAction::removeLastScreenshot:
        return QStringLiteral("removeLastScreenshot");
    case OverlayHotkeyAction::toggleListening:
        return QStringLiteral("toggleListening");
    }
    return {};
}

std::optional<OverlayHotkeyAction> named(const QString& name)
{
    // Comparing against caseName() keeps this its exact inverse; the match is case-sensitive.
    for (const OverlayHotkeyAction action : allCases) {
        if (OverlayHotkeyActions::caseName(action) == name)
            return action;
    }
    return std::nullopt;
}

} // namespace OverlayHotkeyActions

// ---- HotkeyShortcut

const QMap<std::uint16_t, QString>& HotkeyShortcut::keyNames()
{
    // Names for display, not the set of permitted keys. F5 (96) can be registered through
    // DesktopShortcutKeys but has no name here, so displayString() shows its number.
    static const QMap<std::uint16_t, QString> names {
        { 0, "A" },
        { 1, "S" },
        { 2, "D" },
        { 3, "F" },
        { 4, "H" },
        { 5, "G" },
        { 6, "Z" },
        { 7, "X" },
        { 8, "C" },
        { 9, "V" },
        { 11, "B" },
        { 12, "Q" },
        { 13, "W" },
        { 14, "E" },
        { 15, "R" },
        { 16, "Y" },
        { 17, "T" },
        { 31, "O" },
        { 32, "U" },
        { 34, "I" },
        { 35, "P" },
        { 37, "L" },
        { 38, "J" },
        { 40, "K" },
        { 45, "N" },
        { 46, "M" },
        { 18, "1" },
        { 19, "2" },
        { 20, "3" },
        { 21, "4" },
        { 23, "5" },
        { 22, "6" },
        { 26, "7" },
        { 28, "8" },
        { 25, "9" },
        { 29, "0" },
        { 36, "↩" },
        { 48, "Tab" },
        { 49, "Space" },
        { 123, "←" },
        { 124, "→" },
        { 125, "↓" },
        { 126, "↑" },
    };
    return names;
}

// Key 11 with command and shift gives "Ctrl+Shift+B"; key 96 with command gives "Ctrl+key 96".
// Command is shown as Ctrl and control as Super.
QString HotkeyShortcut::displayString() const
{
    QStringList parts;
    if (modifiers.contains(HotkeyModifiers::command))
        parts << QStringLiteral("Ctrl");
    if (modifiers.contains(HotkeyModifiers::option))
        parts << QStringLiteral("Alt");
    if (modifiers.contains(HotkeyModifiers::shift))
        parts << QStringLiteral("Shift");
    if (modifiers.contains(HotkeyModifiers::control))
        parts << QStringLiteral("Super");
    const auto& names = keyNames();
    const auto name = names.constFind(keyCode);
    parts << (name != names.cend() ? *name : QStringLiteral("key ") + QString::number(keyCode));
    return parts.join(QLatin1Char('+'));
}

// ---- OverlayHotkeyError

OverlayHotkeyError::OverlayHotkeyError(
    Kind kind, OverlayHotkeyAction action, OverlayHotkeyAction second, std::int32_t status)
    : m_kind(kind)
    , m_action(action)
    , m_second(second)
    , m_status(status)
{
    // Done in the body because errorDescription() reads the members set above. The stored bytes
    // keep the wording of this moment, while a later errorDescription() call builds its text anew.
    m_what = errorDescription().toUtf8();
}

OverlayHotkeyError OverlayHotkeyError::invalidShortcut(OverlayHotkeyAction action)
{
    // The second action is a fixed filler, since the text for this kind names one action.
    return { Kind::invalidShortcut, action, OverlayHotkeyAction::toggleVisibility, 0 };
}

OverlayHotkeyError OverlayHotkeyError::duplicateShortcut(
    OverlayHotkeyAction first, OverlayHotkeyAction second)
{
    return { Kind::duplicateShortcut, first, second, 0 };
}

OverlayHotkeyError OverlayHotkeyError::systemConflict(OverlayHotkeyAction action)
{
    return { Kind::systemConflict, action, OverlayHotkeyAction::toggleVisibility, 0 };
}

OverlayHotkeyError OverlayHotkeyError::registrationFailed(OverlayHotkeyAction action, std::int32_t status)
{
    return { Kind::registrationFailed, action, OverlayHotkeyAction::toggleVisibility, status };
}

OverlayHotkeyError OverlayHotkeyError::eventHandlerFailed(std::int32_t status)
{
    // Both actions are fillers here: the failure concerns the handler as a whole, and its text
    // uses the status alone.
    return { Kind::eventHandlerFailed, OverlayHotkeyAction::toggleVisibility,
        OverlayHotkeyAction::toggleVisibility, status };
}

QString OverlayHotkeyError::errorDescription() const
{
    switch (m_kind) {
    case Kind::invalidShortcut:
        return Localizer::tr(
            "Invalid key or modifier for the action \"%1$@\".", OverlayHotkeyActions::title(m_action));
    case Kind::duplicateShortcut:
        return Localizer::tr("The same combination is assigned to the actions \"%1$@\" and \"%2$@\".",
            OverlayHotkeyActions::title(m_action), OverlayHotkeyActions::title(m_second));
    case Kind::systemConflict:
        return Localizer::tr("The combination for the action \"%1$@\" is already taken.",
            OverlayHotkeyActions::title(m_action));
    case Kind::registrationFailed:
        return Localizer::tr("Could not register the combination for the action \"%1$@\" (code %2$@).",
            OverlayHotkeyActions::title(m_action), m_status);
    case Kind::eventHandlerFailed:
        return Localizer::tr("Could not install the global hotkey handler (code %1$@).", m_status);
    }
    return {};
}

// ---- HotkeyBindings

HotkeyBindings::HotkeyBindings(Shortcuts shortcuts)
{
    // Validated before anything is stored, so a table with a bad or repeated shortcut does not
    // become an object.
    if (auto error = validate(shortcuts))
        throw *error;
    m_shortcuts = std::move(shortcuts);
}

std::optional<OverlayHotkeyError> HotkeyBindings::validate(const Shortcuts& shortcuts)
{
    // At least one of these must be held. Shift alone does not count, as Shift with a letter is
    // ordinary typing and a global hotkey would swallow it.
    const auto required = HotkeyModifiers::command | HotkeyModifiers::option | HotkeyModifiers::control;
    std::map<HotkeyShortcut, OverlayHotkeyAction> seen;
    // std::map walks the actions in declaration order.
    for (const auto& [action, shortcut] : shortcuts) {
        // Key codes run from 0 to 127 and modifiers fit four bits. Key 200 with command fails on
        // the first test, B with Shift alone on the last.
        if (shortcut.keyCode > 127 || shortcut.modifiers.rawValue > 15
            || (shortcut.modifiers.rawValue & required.rawValue) == 0)
            return OverlayHotkeyError::invalidShortcut(action);
        // emplace leaves an existing entry in place and returns it, so the error names the earlier
        // action first and the clashing one second.
        const auto [earlier, inserted] = seen.emplace(shortcut, action);
        if (!inserted)
            return OverlayHotkeyError::duplicateShortcut(earlier->second, action);
    }
    return std::nullopt;
}

// By keyNames() these are Ctrl+B, Ctrl+H, Ctrl+D and Ctrl+L. They have to stay distinct and valid,
// since defaults() passes them through the throwing constructor.
HotkeyShortcut HotkeyBindings::defaultShortcut(OverlayHotkeyAction action)
{
    switch (action) {
    case OverlayHotkeyAction::toggleVisibility:
        return { 11, HotkeyModifiers::command };
    case OverlayHotkeyAction::captureFullScreen:
        return { 4, HotkeyModifiers::command };
    case OverlayHotkeyAction::removeLastScreenshot:
        return { 2, HotkeyModifiers::command };
    case OverlayHotkeyAction::toggleListening:
        return { 37, HotkeyModifiers::command };
    }
    return {};
}

const HotkeyBindings& HotkeyBindings::defaults()
{
    // Built once on first use; initialisation of a local static is thread-safe.
    static const HotkeyBindings bindings = [] {
        Shortcuts shortcuts;
        for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases)
            shortcuts[action] = defaultShortcut(action);
        return HotkeyBindings(shortcuts);
    }();
    return bindings;
}

const HotkeyBindings& HotkeyBindings::empty()
{
    static const HotkeyBindings bindings;
    return bindings;
}

// Nothing means that the action has no shortcut in this table, for instance because an override
// switched it off.
std::optional<HotkeyShortcut> HotkeyBindings::shortcut(OverlayHotkeyAction action) const
{
    const auto it = m_shortcuts.find(action);
    if (it == m_shortcuts.end())
        return std::nullopt;
    return it->second;
}

HotkeyBindings HotkeyBindings::merging(const Overrides& overrides) const
{
    // All overrides go into a copy before the check, so their order does not matter. Giving B to
    // the capture action and H to the visibility action in one call passes, although either change
    // alone would collide with a default. If the check fails, this object is unchanged.
    Shortcuts merged = m_shortcuts;
    for (const auto& [action, override] : overrides) {
        if (override.shortcut)
            merged[action] = *override.shortcut;
        else
            merged.erase(action);
    }
    return HotkeyBindings(std::move(merged));
}

HotkeyBindings HotkeyBindings::keeping(const std::set<OverlayHotkeyAction>& actions) const
{
    // Filled directly without validating again: a subset of a valid table has no new duplicates or
    // bad keys.
    HotkeyBindings kept;
    for (const auto& [action, shortcut] : m_shortcuts) {
        if (actions.contains(action))
            kept.m_shortcuts.emplace(action, shortcut);
    }
    return kept;
}

// ---- HotkeyActivationPolicy

const std::set<OverlayHotkeyAction>& HotkeyActivationPolicy::alwaysActive()
{
    // The shortcut that shows the window has to work while the window is hidden, or the keyboard
    // could not bring it back.
    static const std::set<OverlayHotkeyAction> actions { OverlayHotkeyAction::toggleVisibility };
    return actions;
}

HotkeyBindings HotkeyActivationPolicy::activeBindings(
    const HotkeyBindings& bindings, bool enabled, bool restrictToActive, bool windowVisible, bool listening)
{
    // Being switched off outranks the rest: even the always active action loses its shortcut.
    if (!enabled)
        return HotkeyBindings::empty();
    // Either a visible window or running listening is enough to keep the full table, so listening
    // can be paused while the window is hidden.
    if (restrictToActive && !windowVisible && !listening)
        return bindings.keeping(alwaysActive());
    return bindings;
}

// ---- HotkeyStore

namespace {

// A decimal number of digits only that fits 16 bits.
std::optional<std::uint16_t> parseUInt16(const QString& part)
{
    // Without this check an empty text would come out as 0, which is the valid key code of A.
    if (part.isEmpty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (const QChar c : part) {
        // Compared with the ASCII digits, so signs, spaces and digits of other scripts are
        // refused.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c.unicode() - '0');
        // Checked after each digit, so the value before a step is at most 65535 and the next at
        // most 655359, which cannot overflow 32 bits. "65536" fails at its last digit.
        if (value > 0xFFFF)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

// The preferences are held by reference and have to outlive this store.
HotkeyStore::HotkeyStore(UserDefaults& defaults)
    : m_defaults(defaults)
{
}

bool HotkeyStore::isEnabled() const
{
    // A missing key and a value that is not a boolean both read as switched on.
    return m_defaults.boolValue(enabledKey).value_or(true);
}

void HotkeyStore::setEnabled(bool on)
{
    m_defaults.setValue(enabledKey, on);
}

bool HotkeyStore::restrictToActive() const
{
    return m_defaults.boolValue(restrictToActiveKey).value_or(true);
}

void HotkeyStore::setRestrictToActive(bool on)
{
    m_defaults.setValue(restrictToActiveKey, on);
}

// Reads "off" or "key:modifiers", the form storedValue() writes. Whether the combination is
// permitted is left to HotkeyBindings::validate(): "200:0" parses here and fails there.
std::optional<HotkeyBindings::Override> HotkeyStore::parseStoredValue(const QString& value)
{
    if (value == QLatin1String("off"))
        return HotkeyBindings::Override::disabled();
    std::vector<std::uint16_t> numbers;
    // Empty parts and parts that are not numbers are passed over, so the count below decides. "11"
    // leaves one number and is refused.
    for (const QString& part : value.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (const auto number = parseUInt16(part))
            numbers.push_back(*number);
    }
    // The bound of 255 protects the cast below: 256 would wrap to 0 and read as no modifiers at
    // all.
    if (numbers.size() != 2 || numbers[1] > 255)
        return std::nullopt;
    return HotkeyBindings::Override::to(
        HotkeyShortcut { numbers[0], HotkeyModifiers { static_cast<std::uint8_t>(numbers[1]) } });
}

QString HotkeyStore::storedValue(const HotkeyBindings::Override& override)
{
    if (!override.shortcut)
        return QStringLiteral("off");
    return QString::number(override.shortcut->keyCode) + QLatin1Char(':')
        + QString::number(override.shortcut->modifiers.rawValue);
}

HotkeyBindings::Overrides HotkeyStore::overrides() const
{
    const auto stored = m_defaults.dictionaryValue(overridesKey);
    if (!stored)
        return {};
    // One value that is not a text discards the whole dictionary, whereas a text that does not
    // parse costs just its own action further down.
    for (auto it = stored->cbegin(); it != stored->cend(); ++it) {
        if (it.value().typeId() != QMetaType::QString)
            return {};
    }
    HotkeyBindings::Overrides result;
    // Walking the known actions ignores stored names that match none of them.
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        const auto entry = stored->constFind(OverlayHotkeyActions::caseName(action));
        if (entry == stored->cend())
            continue;
        if (auto override = parseStoredValue(entry.value().toString()))
            result.emplace(action, *override);
    }
    return result;
}

void HotkeyStore::setOverrides(const HotkeyBindings::Overrides& overrides)
{
    // No overrides is stored as no key at all, the state in which overrides() returns an empty
    // table.
    if (overrides.empty()) {
        m_defaults.remove(overridesKey);
        return;
    }
    QVariantMap stored;
    for (const auto& [action, override] : overrides)
        stored.insert(OverlayHotkeyActions::caseName(action), storedValue(override));
    m_defaults.setValue(overridesKey, stored);
}

HotkeyBindings HotkeyStore::bindings() const
{
    // The whole set is tried first, because overrides may be valid only together: two actions that
    // traded shortcuts would each collide with the other's default if applied alone.
    const HotkeyBindings::Overrides stored = overrides();
    try {
        return HotkeyBindings::defaults().merging(stored);
    } catch (const OverlayHotkeyError&) {
    }
    // One bad override costs only itself: apply them one at a time and keep each that validates.
    HotkeyBindings result = HotkeyBindings::defaults();
    // An override that fails leaves result as it was. If two actions both ask for K, the first one
    // applied gets it and the other keeps its default.
    for (const auto& entry : stored) {
        try {
            result = result.merging({ entry });
        } catch (const OverlayHotkeyError&) {
        }
    }
    return result;
}

void HotkeyStore::setShortcut(std::optional<HotkeyShortcut> shortcut, OverlayHotkeyAction action)
{
    // The merge below is a trial whose result is dropped: it throws on an invalid or taken
    // shortcut before anything is written, so the caller gets the error and the preferences stay
    // as they were.
    const auto change
        = shortcut ? HotkeyBindings::Override::to(*shortcut) : HotkeyBindings::Override::disabled();
    (void)bindings().merging({ { action, change } });
    HotkeyBindings::Overrides stored = overrides();
    // Choosing the default erases the override instead of storing a copy of it. Ctrl+B for the
    // visibility action removes its entry, while no shortcut is stored as "off".
    if (shortcut && *shortcut == HotkeyBindings::defaultShortcut(action))
        stored.erase(action);
    else
        stored[action] = change;
    setOverrides(stored);
}

void HotkeyStore::swapShortcuts(OverlayHotkeyAction first, OverlayHotkeyAction second)
{
    // Both shortcuts are read from one snapshot before either changes. An action without a
    // shortcut passes that on, so the other one ends up switched off.
    const HotkeyBindings current = bindings();
    const std::optional<HotkeyShortcut> firstNew = current.shortcut(second);
    const std::optional<HotkeyShortcut> secondNew = current.shortcut(first);
    const auto overrideOf = [](const std::optional<HotkeyShortcut>& s) {
        return s ? HotkeyBindings::Override::to(*s) : HotkeyBindings::Override::disabled();
    };
    // Both halves go into one merge, since either alone would be refused as a duplicate of the
    // other. As in setShortcut(), this trial throws before anything is written.
    HotkeyBindings::Overrides swap;
    swap[first] = overrideOf(firstNew);
    swap[second] = overrideOf(secondNew);
    (void)current.merging(swap);

    HotkeyBindings::Overrides stored = overrides();
    // Keeps the stored table to real differences: swapping the same two actions back to their
    // defaults erases both entries.
    const auto store
        = [&stored, &overrideOf](OverlayHotkeyAction action, const std::optional<HotkeyShortcut>& s) {
              if (s && *s == HotkeyBindings::defaultShortcut(action))
                  stored.erase(action);
              else
                  stored[action] = overrideOf(s);
          };
    store(first, firstNew);
    store(second, secondNew);
    // Both changes reach the preferences in one write, so no half of the swap is saved alone.
    setOverrides(stored);
}

void HotkeyStore::resetShortcuts()
{
    // An empty table removes the stored key; the switches for enabling and restricting hotkeys
    // have keys of their own and stay.
    setOverrides({});
}

} // namespace tessary
