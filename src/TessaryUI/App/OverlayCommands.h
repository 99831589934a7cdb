#pragma once

#include <QMenuBar>

class QAction;
class QMenu;

namespace tessary {

class AppState;

// The main window's menu bar: "Parlanta" with "Quit the app" (the application outlives its windows, so it
// needs a way out), then the "Hints window" menu with the panel's commands. Every change of the state reads
// the items again. Main thread only.
class OverlayCommands : public QMenuBar {
    Q_OBJECT

public:
    // `state` must outlive the menu bar.
    explicit OverlayCommands(AppState& state, QWidget* parent = nullptr);

    QMenu* appMenu() const { return appMenu_; }
    QMenu* hintsMenu() const { return hintsMenu_; }
    QAction* quitAction() const { return quit_; }
    QAction* showAction() const { return show_; }
    QAction* hideAction() const { return hide_; }
    QAction* hotkeysAction() const { return hotkeys_; }
    QAction* alwaysOnTopAction() const { return alwaysOnTop_; }
    // The disabled line under it, shown while the desktop does not keep the panel on top.
    QAction* onTopNoteAction() const { return onTopNote_; }
    QAction* hideFromSharingAction() const { return hideFromSharing_; }
    // The disabled line under the screen-sharing toggle.
    QAction* sharingNoteAction() const { return sharingNote_; }
    QAction* clickThroughAction() const { return clickThrough_; }

    // Reads the state into the items.
    void sync();

private:
    QAction* addToggle(const char* title, void (OverlayCommands::*set)(bool));
    void setHotkeysEnabled(bool on);
    void setAlwaysOnTop(bool on);
    void setHideFromSharing(bool on);
    void setClickThrough(bool on);

    AppState& state_;
    QMenu* appMenu_ = nullptr;
    QMenu* hintsMenu_ = nullptr;
    QAction* quit_ = nullptr;
    QAction* show_ = nullptr;
    QAction* hide_ = nullptr;
    QAction* hotkeys_ = nullptr;
    QAction* alwaysOnTop_ = nullptr;
    QAction* onTopNote_ = nullptr;
    QAction* hideFromSharing_ = nullptr;
    QAction* sharingNote_ = nullptr;
    QAction* clickThrough_ = nullptr;
};

} // namespace tessary
