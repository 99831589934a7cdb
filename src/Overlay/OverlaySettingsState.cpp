#include "OverlaySettingsState.h"

namespace tessary {

OverlaySettingsState::OverlaySettingsState(bool alwaysOnTop, bool hideFromScreenShare, QObject* parent)
    : QObject(parent)
    , alwaysOnTop_(alwaysOnTop)
    , hideFromScreenShare_(hideFromScreenShare)
{
}

void OverlaySettingsState::setAlwaysOnTop(bool value)
{
    alwaysOnTop_ = value;
    emit alwaysOnTopChanged(value);
}

void OverlaySettingsState::setHideFromScreenShare(bool value)
{
    hideFromScreenShare_ = value;
    emit hideFromScreenShareChanged(value);
}

void OverlaySettingsState::setClickThrough(bool value)
{
    isClickThrough_ = value;
    emit isClickThroughChanged(value);
}

void OverlaySettingsState::setDesktopKeepsOnTop(std::optional<bool> value)
{
    if (value == desktopKeepsOnTop_)
        return;
    desktopKeepsOnTop_ = value;
    emit desktopKeepsOnTopChanged();
}

} // namespace tessary
