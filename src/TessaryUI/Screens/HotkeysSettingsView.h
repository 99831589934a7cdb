#pragma once

#include "Overlay/HotkeyBindings.h"
#include "TessaryUI/Model/HotkeyDesktop.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tessary {

class HotkeySettings;

// The hotkeys page: the two switches, the warning about intercepted shortcuts, what holds on this desktop
// (with GNOME's "Add to GNOME's keyboard shortcuts", or the lines for another compositor's configuration
// and their Copy), the registration errors, the editor's message with its swap offer, one block per action
// with its shortcut button and status, and the reset. It keeps no state of its own: it shows the settings
// model and calls it. Hiding the page ends a recording.
class HotkeysSettingsView : public QWidget {
    Q_OBJECT

public:
    // What this desktop lets global hotkeys do.
    using Desktop = HotkeyDesktop;

    // The status line under an action: an error (red) or a note (secondary colour).
    struct StatusLine {
        QString text;
        bool isError = false;

        bool operator==(const StatusLine&) const = default;
    };

    explicit HotkeysSettingsView(
        HotkeySettings* settings, Desktop desktop = Desktop::current(), QWidget* parent = nullptr);
    ~HotkeysSettingsView() override;

    // The first rule that applies to the action, or none when it is registered.
    static std::optional<StatusLine> statusLine(const HotkeySettings& settings, OverlayHotkeyAction action);
    // The shortcut button's label.
    static QString buttonLabel(const HotkeySettings& settings, OverlayHotkeyAction action);

    // The parts of the page, for its tests.
    QCheckBox* enabledSwitch() const { return enabledSwitch_; }
    QCheckBox* restrictSwitch() const { return restrictSwitch_; }
    QLabel* warningLabel() const { return warning_; }
    // Only while the keys need an X11 window's focus.
    QLabel* waylandLabel() const { return wayland_; }
    // What else holds on this desktop; hidden on an X11 session.
    QLabel* desktopLabel() const { return desktopNote_; }
    // "Add to GNOME's keyboard shortcuts" or "Remove from GNOME's keyboard shortcuts".
    QPushButton* gnomeButton() const { return gnomeButton_; }
    QLabel* gnomeErrorLabel() const { return gnomeError_; }
    // The lines for the compositor's configuration, selectable, and the button that copies them.
    QLabel* configurationLabel() const { return configuration_; }
    QPushButton* copyButton() const { return copy_; }
    // In their place, why no line can be written; hidden where they can.
    QLabel* configurationProblemLabel() const { return configurationProblem_; }
    QLabel* systemErrorLabel() const { return systemError_; }
    QLabel* noXServerLabel() const { return noXServer_; }
    QWidget* messageRow() const { return messageRow_; }
    QLabel* messageLabel() const { return message_; }
    QPushButton* swapButton() const { return swap_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* shortcutButton(OverlayHotkeyAction action) const { return rows_.at(action).button; }
    QLabel* statusLabel(OverlayHotkeyAction action) const { return rows_.at(action).status; }
    QLabel* alwaysActiveLabel(OverlayHotkeyAction action) const { return rows_.at(action).alwaysActive; }
    QPushButton* resetButton() const { return reset_; }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    struct Row {
        QPushButton* button = nullptr;
        QLabel* alwaysActive = nullptr; // null for the actions that are not always active
        QLabel* status = nullptr;
    };

    void build();
    void buildDesktop(QVBoxLayout* stack, QWidget* content);
    void sync();
    void syncDesktop();

    QPointer<HotkeySettings> settings_;
    Desktop desktop_;
    QCheckBox* enabledSwitch_ = nullptr;
    QCheckBox* restrictSwitch_ = nullptr;
    QLabel* warning_ = nullptr;
    QLabel* wayland_ = nullptr;
    QLabel* desktopNote_ = nullptr;
    QPushButton* gnomeButton_ = nullptr;
    QLabel* gnomeError_ = nullptr;
    QWidget* configurationRow_ = nullptr;
    QLabel* configuration_ = nullptr;
    QPushButton* copy_ = nullptr;
    QLabel* configurationProblem_ = nullptr;
    QLabel* systemError_ = nullptr;
    QLabel* noXServer_ = nullptr;
    QWidget* messageRow_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* swap_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::map<OverlayHotkeyAction, Row> rows_;
    QPushButton* reset_ = nullptr;
};

} // namespace tessary
