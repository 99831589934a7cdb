#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <array>
#include <compare>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>

namespace tessary {

class UserDefaults;

// The four global hotkey actions. The declaration order is the order of every list, validation pass and
// registration pass of the hotkey feature.
enum class OverlayHotkeyAction : std::uint8_t {
    toggleVisibility,
    captureFullScreen,
    removeLastScreenshot,
    toggleListening,
};

// The actions' lists and texts.
namespace OverlayHotkeyActions {

inline constexpr std::array<OverlayHotkeyAction, 4> allCases {
    OverlayHotkeyAction::toggleVisibility,
    OverlayHotkeyAction::captureFullScreen,
    OverlayHotkeyAction::removeLastScreenshot,
    OverlayHotkeyAction::toggleListening,
};

// The name that shows the action to the user, and the one-line explanation under its settings row.
QString title(OverlayHotkeyAction action);
QString detail(OverlayHotkeyAction action);
// The case name, which is also the action's key in the stored overrides ("toggleVisibility", ...).
QString caseName(OverlayHotkeyAction action);
std::optional<OverlayHotkeyAction> named(const QString& name);

} // namespace OverlayHotkeyActions

// A set of modifier flags over one byte. On Linux `command` is Ctrl, `option` Alt, `control` Super and
// `shift` Shift; the bits stay as stored.
struct HotkeyModifiers {
    std::uint8_t rawValue = 0;

    static const HotkeyModifiers command;
    static const HotkeyModifiers option;
    static const HotkeyModifiers control;
    static const HotkeyModifiers shift;

    constexpr bool contains(HotkeyModifiers other) const
    {
        return (rawValue & other.rawValue) == other.rawValue;
    }
    constexpr HotkeyModifiers operator|(HotkeyModifiers other) const
    {
        return HotkeyModifiers { static_cast<std::uint8_t>(rawValue | other.rawValue) };
    }
    auto operator<=>(const HotkeyModifiers&) const = default;
};

inline constexpr HotkeyModifiers HotkeyModifiers::command { 1 };
inline constexpr HotkeyModifiers HotkeyModifiers::option { 2 };
inline constexpr HotkeyModifiers HotkeyModifiers::control { 4 };
inline constexpr HotkeyModifiers HotkeyModifiers::shift { 8 };

// A key of the stored key-code set (11 is B, 37 is L) with its modifiers. Nothing is validated here.
struct HotkeyShortcut {
    std::uint16_t keyCode = 0;
    HotkeyModifiers modifiers;

    // "Ctrl+Alt+Shift+Super+B": the modifiers in that fixed order, then the key's name.
    QString displayString() const;
    // The names of the keys that have one; every other key shows as "key " and its number.
    static const QMap<std::uint16_t, QString>& keyNames();

    auto operator<=>(const HotkeyShortcut&) const = default;
};

// The error of the whole hotkey feature; `errorDescription()` is the user-facing text.
class OverlayHotkeyError : public std::exception {
public:
    enum class Kind {
        invalidShortcut, // action
        duplicateShortcut, // action (the earlier one), secondAction
        systemConflict, // action
        registrationFailed, // action, status
        eventHandlerFailed, // status
    };

    static OverlayHotkeyError invalidShortcut(OverlayHotkeyAction action);
    static OverlayHotkeyError duplicateShortcut(OverlayHotkeyAction first, OverlayHotkeyAction second);
    static OverlayHotkeyError systemConflict(OverlayHotkeyAction action);
    static OverlayHotkeyError registrationFailed(OverlayHotkeyAction action, std::int32_t status);
    static OverlayHotkeyError eventHandlerFailed(std::int32_t status);

    Kind kind() const { return m_kind; }
    // Payload; what the kind does not carry is toggleVisibility or 0.
    OverlayHotkeyAction action() const { return m_action; }
    OverlayHotkeyAction secondAction() const { return m_second; }
    std::int32_t status() const { return m_status; }

    QString errorDescription() const;
    const char* what() const noexcept override { return m_what.constData(); }

    bool operator==(const OverlayHotkeyError& other) const
    {
        return m_kind == other.m_kind && m_action == other.m_action && m_second == other.m_second
            && m_status == other.m_status;
    }

private:
    OverlayHotkeyError(
        Kind kind, OverlayHotkeyAction action, OverlayHotkeyAction second, std::int32_t status);

    Kind m_kind;
    OverlayHotkeyAction m_action;
    OverlayHotkeyAction m_second;
    std::int32_t m_status;
    QByteArray m_what;
};

// The validated map from action to shortcut: key codes up to 127, modifier values up to 15, at least one of
// command, option and control in every shortcut, and no shortcut shared by two actions. An action
// without an entry is disabled.
class HotkeyBindings {
public:
    using Shortcuts = std::map<OverlayHotkeyAction, HotkeyShortcut>;

    // What the user changed for one action: a shortcut of its own, or disabled.
    struct Override {
        std::optional<HotkeyShortcut> shortcut; // none: disabled

        static Override disabled() { return Override {}; }
        static Override to(HotkeyShortcut s) { return Override { s }; }
        bool isDisabled() const { return !shortcut.has_value(); }
        bool operator==(const Override&) const = default;
    };
    using Overrides = std::map<OverlayHotkeyAction, Override>;

    // No entries (`empty`).
    HotkeyBindings() = default;
    // Throws invalidShortcut or duplicateShortcut for the first offending action in declaration order.
    explicit HotkeyBindings(Shortcuts shortcuts);

    static const HotkeyBindings& defaults();
    static const HotkeyBindings& empty();
    static HotkeyShortcut defaultShortcut(OverlayHotkeyAction action);

    // The first failure of validation, or none when `shortcuts` may be bindings.
    static std::optional<OverlayHotkeyError> validate(const Shortcuts& shortcuts);

    const Shortcuts& shortcuts() const { return m_shortcuts; }
    std::optional<HotkeyShortcut> shortcut(OverlayHotkeyAction action) const;
    bool isEmpty() const { return m_shortcuts.empty(); }

    // The overrides applied and the result validated; throws like the constructor.
    HotkeyBindings merging(const Overrides& overrides) const;
    // Only the entries of `actions`.
    HotkeyBindings keeping(const std::set<OverlayHotkeyAction>& actions) const;

    bool operator==(const HotkeyBindings&) const = default;

private:
    Shortcuts m_shortcuts;
};

// Which bindings must be registered at a given moment.
namespace HotkeyActivationPolicy {

// What stays registered while the hints window is hidden, so that it can always be brought back.
const std::set<OverlayHotkeyAction>& alwaysActive();

HotkeyBindings activeBindings(
    const HotkeyBindings& bindings, bool enabled, bool restrictToActive, bool windowVisible, bool listening);

} // namespace HotkeyActivationPolicy

// The user's hotkey choices in the preference store. Keeps no state of its own: every read goes to the
// store and every write straight to it. Main thread only.
class HotkeyStore {
public:
    static inline const QString enabledKey = QStringLiteral("overlay.hotkeys.enabled");
    static inline const QString restrictToActiveKey = QStringLiteral("overlay.hotkeys.restrict_to_active");
    static inline const QString overridesKey = QStringLiteral("overlay.hotkeys.overrides");

    explicit HotkeyStore(UserDefaults& defaults);

    // A stored value that is not a boolean reads as true.
    bool isEnabled() const;
    void setEnabled(bool on);
    bool restrictToActive() const;
    void setRestrictToActive(bool on);

    // Malformed entries are left out; one value that is not a text voids them all.
    HotkeyBindings::Overrides overrides() const;
    // Replaces the whole dictionary; an empty map removes the key.
    void setOverrides(const HotkeyBindings::Overrides& overrides);

    // The defaults with the stored overrides; an override that does not validate is skipped on its own.
    HotkeyBindings bindings() const;

    // Validates and stores one change (none disables the action); throws invalidShortcut or
    // duplicateShortcut and then stores nothing.
    void setShortcut(std::optional<HotkeyShortcut> shortcut, OverlayHotkeyAction action);
    // Exchanges the shortcuts of two actions; throws like setShortcut and then stores nothing.
    void swapShortcuts(OverlayHotkeyAction first, OverlayHotkeyAction second);
    void resetShortcuts();

    // The stored form of one override: "off", or key code and modifier value joined by ":".
    static QString storedValue(const HotkeyBindings::Override& override);
    // The reading of one stored text; none when the entry is to be ignored.
    static std::optional<HotkeyBindings::Override> parseStoredValue(const QString& value);

private:
    UserDefaults& m_defaults;
};

} // namespace tessary
