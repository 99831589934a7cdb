#include "TessaryUI/App/OverlayCommands.h"

#include "Localization/Localizer.h"
#include "Overlay/OverlayWindowController.h"
#include "TessaryUI/App/TessaryApp.h"
#include "TessaryUI/Model/HotkeySettings.h"
#include "TessaryUI/Style/OverlayTheme.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QMenu>

namespace tessary {

OverlayCommands::OverlayCommands(AppState& state, QWidget* parent)
    : QMenuBar(parent)
    , state_(state)
{
    setObjectName(QStringLiteral("overlay-commands"));
    // A menu bar of its own window, also where the desktop offers a global one: the window's content and
    // the tests read it there.
    setNativeMenuBar(false);
    // Dark like the window below it; the menus are windows of their own and take it separately.
    setPalette(OverlayTheme::appPalette(palette()));

    appMenu_ = addMenu(Localizer::string("Parlanta"));
    appMenu_->setObjectName(QStringLiteral("app-menu"));
    quit_ = appMenu_->addAction(Localizer::string("Quit the app"));
    quit_->setObjectName(QStringLiteral("quit-app"));
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit_, &QAction::triggered, this, [] { QCoreApplication::quit(); });

    hintsMenu_ = addMenu(Localizer::string("Hints window"));
    hintsMenu_->setObjectName(QStringLiteral("hints-menu"));
    for (QMenu* menu : { appMenu_, hintsMenu_ })
        menu->setPalette(OverlayTheme::appPalette(menu->palette()));
    show_ = hintsMenu_->addAction(Localizer::string("Show hints window"));
    show_->setObjectName(QStringLiteral("show-hints"));
    connect(show_, &QAction::triggered, this, [this] { state_.showHints(); });
    hide_ = hintsMenu_->addAction(Localizer::string("Hide hints window (stops recording if active)"));
    hide_->setObjectName(QStringLiteral("hide-hints"));
    connect(hide_, &QAction::triggered, this, [this] { state_.closeHints(); });
    hintsMenu_->addSeparator();
    hotkeys_ = addToggle("Global hotkeys enabled", &OverlayCommands::setHotkeysEnabled);
    hotkeys_->setObjectName(QStringLiteral("hotkeys-enabled"));
    alwaysOnTop_ = addToggle("Always on top", &OverlayCommands::setAlwaysOnTop);
    alwaysOnTop_->setObjectName(QStringLiteral("always-on-top"));
    // Where the window manager dropped the panel's states (XWayland under sway, for one), the tick alone
    // would promise what the desktop does not do.
    onTopNote_
        = hintsMenu_->addAction(Localizer::string("This desktop does not keep the hints window on top."));
    onTopNote_->setObjectName(QStringLiteral("on-top-note"));
    onTopNote_->setEnabled(false);
    onTopNote_->setVisible(false);
    hideFromSharing_ = addToggle("Hide from screen sharing", &OverlayCommands::setHideFromSharing);
    hideFromSharing_->setObjectName(QStringLiteral("hide-from-sharing"));
    // No desktop here lets a window leave other programs' capture; the preference covers our own shots.
    sharingNote_ = hintsMenu_->addAction(
        Localizer::string("Screen sharing can still see the hints window on this desktop."));
    sharingNote_->setObjectName(QStringLiteral("sharing-note"));
    sharingNote_->setEnabled(false);
    clickThrough_ = addToggle("Click-through", &OverlayCommands::setClickThrough);
    clickThrough_->setObjectName(QStringLiteral("click-through"));

    connect(&state_, &AppState::changed, this, &OverlayCommands::sync);
    sync();
}

QAction* OverlayCommands::addToggle(const char* title, void (OverlayCommands::*set)(bool))
{
    QAction* action = hintsMenu_->addAction(Localizer::string(title));
    action->setCheckable(true);
    connect(action, &QAction::triggered, this, [this, set](bool checked) {
        (this->*set)(checked);
        // Also without a target: the item shows the truth again at once.
        state_.announceChange();
    });
    return action;
}

void OverlayCommands::sync()
{
    OverlayWindowController* overlay = state_.overlay();
    HotkeySettings* hotkeys = state_.hotkeys();
    const bool panel = overlay != nullptr;

    show_->setEnabled(panel && state_.isGateOpen());
    hide_->setEnabled(panel);
    hotkeys_->setEnabled(hotkeys != nullptr);
    hotkeys_->setChecked(hotkeys && hotkeys->isEnabled());
    alwaysOnTop_->setEnabled(panel);
    alwaysOnTop_->setChecked(panel && overlay->alwaysOnTop());
    onTopNote_->setVisible(panel && overlay->alwaysOnTop() && overlay->desktopKeepsOnTop() == false);
    hideFromSharing_->setEnabled(panel);
    hideFromSharing_->setChecked(panel && overlay->isHiddenFromScreenSharing());
    clickThrough_->setEnabled(panel);
    clickThrough_->setChecked(panel && overlay->isClickThrough());
}

void OverlayCommands::setHotkeysEnabled(bool on)
{
    if (HotkeySettings* hotkeys = state_.hotkeys())
        hotkeys->setEnabled(on);
}

void OverlayCommands::setAlwaysOnTop(bool on)
{
    if (OverlayWindowController* overlay = state_.overlay())
        overlay->setAlwaysOnTop(on);
}

void OverlayCommands::setHideFromSharing(bool on)
{
    if (OverlayWindowController* overlay = state_.overlay())
        overlay->setHideFromScreenSharing(on);
}

void OverlayCommands::setClickThrough(bool on)
{
    if (OverlayWindowController* overlay = state_.overlay())
        overlay->setClickThrough(on);
}

} // namespace tessary
