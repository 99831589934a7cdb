/*
 * Both setters run the same unguarded sequence of announce, store and publish, so a directly
 * connected slot reads the old value on the first signal and the new one on the last.
 */
#include "OverlayCollapse.h"

namespace tessary {

OverlayCollapseState::OverlayCollapseState(QObject* parent)
    : QObject(parent)
{
}

void OverlayCollapseState::setCollapsed(bool collapsed)
{
    emit objectWillChange();
    isCollapsed_ = collapsed;
    emit isCollapsedChanged(collapsed);
}

OverlayClickThroughState::OverlayClickThroughState(QObject* parent)
    : QObject(parent)
{
}

void OverlayClickThroughState::setEnabled(bool enabled)
{
    emit objectWillChange();
    isEnabled_ = enabled;
    emit isEnabledChanged(enabled);
}

} // namespace tessary
