#include "OverlayPreferences.h"

#include "Localization/UserDefaults.h"
#include "OverlayGeometry.h"

#include <QVariantList>

#include <algorithm>
#include <cmath>

namespace tessary {

OverlayPreferences::OverlayPreferences(WindowConfig config, UserDefaults& defaults)
    : config_(config)
    , defaults_(&defaults)
{
}

bool OverlayPreferences::alwaysOnTop() const
{
    return defaults_->boolValue(alwaysOnTopKey).value_or(config_.alwaysOnTop);
}

bool OverlayPreferences::hideFromScreenShare() const
{
    return defaults_->boolValue(hideFromScreenShareKey).value_or(config_.hideFromScreenShare);
}

bool OverlayPreferences::isBordered() const
{
    return defaults_->boolValue(borderedKey).value_or(false);
}

double OverlayPreferences::opacity() const
{
    const double stored = defaults_->doubleValue(opacityKey).value_or(defaultOpacity);
    if (!std::isfinite(stored))
        return defaultOpacity;
    return std::clamp(stored, opacityRange.lowerBound, opacityRange.upperBound);
}

std::optional<QRectF> OverlayPreferences::frame() const
{
    const QVariant stored = defaults_->value(frameKey);
    if (stored.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList elements = stored.toList();
    if (elements.size() != 4)
        return std::nullopt;
    double parts[4] = {};
    for (qsizetype i = 0; i < 4; ++i) {
        // Whole values written as doubles come back from the file as integers, so both count.
        const std::optional<double> part = UserDefaults::number(elements[i]);
        if (!part)
            return std::nullopt;
        parts[i] = *part;
    }
    const QRectF rect(parts[0], parts[1], parts[2], parts[3]);
    if (!OverlayGeometry::isValid(rect))
        return std::nullopt;
    return rect;
}

void OverlayPreferences::setFrame(const std::optional<QRectF>& frame)
{
    if (!frame) {
        defaults_->remove(frameKey);
        return;
    }
    if (!OverlayGeometry::isValid(*frame))
        return;
    defaults_->setValue(frameKey, QVariantList { frame->x(), frame->y(), frame->width(), frame->height() });
}

void OverlayPreferences::setAlwaysOnTop(bool value)
{
    defaults_->setValue(alwaysOnTopKey, value);
}

void OverlayPreferences::setHideFromScreenShare(bool value)
{
    defaults_->setValue(hideFromScreenShareKey, value);
}

} // namespace tessary
