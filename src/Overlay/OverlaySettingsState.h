#pragma once

#include <QObject>

#include <optional>

namespace tessary {

// The hints panel's window settings as the views and menus see them. Written by the panel controller
// only. Every assignment is published, also one that keeps the value. Main thread only.
class OverlaySettingsState : public QObject {
    Q_OBJECT

public:
    // Click-through starts off.
    OverlaySettingsState(bool alwaysOnTop, bool hideFromScreenShare, QObject* parent = nullptr);

    bool alwaysOnTop() const { return alwaysOnTop_; }
    bool hideFromScreenShare() const { return hideFromScreenShare_; }
    bool isClickThrough() const { return isClickThrough_; }
    // Whether the desktop keeps the panel on top (above other windows and on every desktop) as the panel
    // read it back from the window manager; nothing until it has been read.
    std::optional<bool> desktopKeepsOnTop() const { return desktopKeepsOnTop_; }

    void setAlwaysOnTop(bool value);
    void setHideFromScreenShare(bool value);
    void setClickThrough(bool value);
    // Published only when the value changes: every change of the window's states reads it again.
    void setDesktopKeepsOnTop(std::optional<bool> value);

signals:
    // Each emitted after the value is stored.
    void alwaysOnTopChanged(bool value);
    void hideFromScreenShareChanged(bool value);
    void isClickThroughChanged(bool value);
    void desktopKeepsOnTopChanged();

private:
    bool alwaysOnTop_;
    bool hideFromScreenShare_;
    bool isClickThrough_ = false;
    std::optional<bool> desktopKeepsOnTop_;
};

} // namespace tessary
