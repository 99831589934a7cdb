#pragma once

#include "InterviewPipeline/DetectedQuestion.h"
#include "InterviewPipeline/ListeningPhase.h"
#include "Overlay/HotkeyBindings.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <array>
#include <functional>
#include <optional>

// What the hints window shows, decided from plain values, so that every text and every present-or-absent
// part can be checked without a window.
namespace tessary::HintsLayout {

// The display text of the hotkey bound to an action; nothing when the action has no binding.
using ShortcutFor = std::function<std::optional<QString>(OverlayHotkeyAction)>;

// The buttons of the action row, in their order.
enum class Action { capture, captureFull };
inline constexpr std::array<Action, 2> actions { Action::capture, Action::captureFull };

struct ActionButton {
    QString title;
    QString icon; // symbol name
    QString objectName;
    QString help;

    bool operator==(const ActionButton&) const = default;
};

// `captureFullShortcut` is the binding of the full-screen capture ("—" in the help when there is none).
ActionButton actionButton(Action action, const std::optional<QString>& captureFullShortcut);
// The separator shown before every entry of the row but the first.
QString actionSeparator();

QString screenshotCaption(qsizetype count, qsizetype attached);

// The listening pipeline as the toggle reads it.
struct Listening {
    ListeningPhase phase = ListeningPhase::idle;
    bool isListening = false;
    bool canStartListening = false;
    std::optional<QString> unavailableReason;

    bool operator==(const Listening&) const = default;
};

QString listenButtonHelp(const Listening& listening, const std::optional<QString>& toggleListeningShortcut);
// "play.fill" while idle, "pause.fill" in every other phase.
QString listenIcon(ListeningPhase phase);
bool listenEnabled(const Listening& listening);

// The pill's first button.
QString collapseTitle(bool collapsed);
QString collapseIcon(bool collapsed);
QString collapseHelp(bool collapsed);
// `toggleVisibilityShortcut` is the binding of the show-and-collapse hotkey ("Ctrl+B" when there is none).
QString closeHelp(const std::optional<QString>& toggleVisibilityShortcut);
QString clickThroughBadge();
// Why the panel has moved to the side while the desktop asks about the hotkeys in a window of its own.
QString desktopQuestionNotice();

// The popover's click-through row.
QString clickThroughRowTitle(bool clickThroughEnabled);

// The lines above the feed, in their order.
struct Notice {
    enum class Kind { unavailable, notice, status, error };

    Kind kind = Kind::status;
    QString text; // shown as is
    QString icon; // symbol name; empty for none
    bool spinner = false; // the status line's spinner while an answer is generated
    bool failure = false; // the status line tells why a capture failed: in the primary text colour
    // A failure's last line that is a command for the user to run, taken out of `text` to be shown whole
    // and copied; empty for none.
    QString command = {};

    bool operator==(const Notice&) const = default;
};

struct NoticeInputs {
    std::optional<QString> unavailableReason;
    QString notice;
    QString status;
    bool isGenerating = false;
    std::optional<QString> errorMessage;
    bool statusIsFailure = false;
};

QList<Notice> notices(const NoticeInputs& inputs);

// The last detected question as stored, or nothing when there is none or it is only white space.
std::optional<QString> questionLine(const QList<DetectedQuestion>& questions);

// The parts present beside the pill.
struct Parts {
    bool mainBlock = false;
    bool toasts = false;
    bool hintCard = false;
    bool badge = false;

    bool operator==(const Parts&) const = default;
};

Parts parts(bool collapsed, bool clickThrough, bool hotkeysHintVisible);

} // namespace tessary::HintsLayout
