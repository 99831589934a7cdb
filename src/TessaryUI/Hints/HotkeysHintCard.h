#pragma once

#include "Overlay/HotkeyBindings.h"
#include "TessaryUI/Hints/HintsLayout.h"
#include "TessaryUI/Model/DesktopQuestion.h"
#include "TessaryUI/Model/HotkeyDesktop.h"

#include <QFrame>
#include <QList>
#include <QPointer>

#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace tessary {

class TessaryModel;

// The reminder of the four global hotkeys with their current bindings, floating over the hints window
// until the user dismisses it. "Do not show again" stores the model's flag; "Got it" ends the showing.
// Below the list, one short line says what holds on this desktop, as the hotkeys page does: the keys work
// whatever window has focus, or only while an X11 window has it and what would change that. The owner
// places it (at most 300 wide) and keeps it only while it is due.
class HotkeysHintCard : public QFrame {
    Q_OBJECT

public:
    // `model` must outlive the card.
    HotkeysHintCard(TessaryModel* model, HintsLayout::ShortcutFor shortcutFor, QWidget* parent = nullptr,
        HotkeyDesktop desktop = HotkeyDesktop::current());

    // Reads the bindings again (no signal reports their change).
    void refresh();
    // On GNOME under Wayland: whether the hotkeys are in GNOME's keyboard shortcuts, which changes the line.
    // The card follows GnomeShortcutsState from when it is made.
    void setGnomeShortcutsAdded(bool added);
    // Follows HotkeyGrabsState.
    void setGrabOnly(GrabOnlyHotkeys grabOnly);
    // Follows DesktopQuestionState: while the desktop asks to take the keys, the line says so.
    void setDesktopAsks(bool asking);

    // The line for this desktop; empty where there is nothing to say (an X11 session).
    static QString desktopNote(const HotkeyDesktop& desktop, bool gnomeShortcutsAdded,
        GrabOnlyHotkeys grabOnly = GrabOnlyHotkeys::none, bool desktopAsks = false);

    // The text shown for a binding: its display text, or "—" when the action has none.
    static QString shortcutText(const std::optional<QString>& shortcut);

    // As wide as the content, at most 300, and as high as that width needs.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    QLabel* titleLabel() const { return title_; }
    QScrollArea* list() const { return list_; }
    // In the order of the actions.
    QList<QLabel*> actionLabels() const { return actionLabels_; }
    QList<QLabel*> shortcutLabels() const { return shortcutLabels_; }
    // The desktop's line; hidden where it has none.
    QLabel* focusNote() const { return focusNote_; }
    QCheckBox* doNotShowAgain() const { return doNotShow_; }
    QPushButton* gotIt() const { return gotIt_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The width the content takes on one line each, without the insets.
    int naturalContentWidth() const;
    void showDesktopNote();
    // The same on a shown card, whose layout then follows the line's new height.
    void changeDesktopNote();

    QPointer<TessaryModel> model_;
    HintsLayout::ShortcutFor shortcutFor_;
    QLabel* title_ = nullptr;
    QScrollArea* list_ = nullptr;
    QWidget* rows_ = nullptr;
    QList<QLabel*> actionLabels_;
    QList<QLabel*> shortcutLabels_;
    HotkeyDesktop desktop_;
    bool gnomeShortcutsAdded_ = GnomeShortcutsState::shared().isAdded();
    GrabOnlyHotkeys grabOnly_ = HotkeyGrabsState::shared().grabOnly();
    bool desktopAsks_ = DesktopQuestionState::shared().isOpen();
    QLabel* focusNote_ = nullptr;
    QCheckBox* doNotShow_ = nullptr;
    QPushButton* gotIt_ = nullptr;
};

} // namespace tessary
