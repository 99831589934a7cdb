#pragma once

#include "Config/AppConfig.h"

#include <QRectF>
#include <QString>

#include <optional>

namespace tessary {

class UserDefaults;

// The hints panel's stored preferences: the "overlay.*" keys of the preference store, falling back to
// the configuration's window section and to fixed defaults. Malformed stored values read as their
// defaults. Main thread only.
class OverlayPreferences {
public:
    struct OpacityRange {
        double lowerBound;
        double upperBound;
    };
    static constexpr OpacityRange opacityRange { 0.3, 1.0 };
    static constexpr double defaultOpacity = 0.9;

    static inline const QString alwaysOnTopKey = QStringLiteral("overlay.always_on_top");
    static inline const QString hideFromScreenShareKey = QStringLiteral("overlay.hide_from_screen_share");
    static inline const QString opacityKey = QStringLiteral("overlay.opacity");
    static inline const QString borderedKey = QStringLiteral("overlay.bordered");
    static inline const QString frameKey = QStringLiteral("overlay.frame");

    // `defaults` must outlive the preferences.
    OverlayPreferences(WindowConfig config, UserDefaults& defaults);

    const WindowConfig& config() const { return config_; }
    UserDefaults& defaults() const { return *defaults_; }

    // A stored value counts only when it is a Boolean.
    bool alwaysOnTop() const;
    bool hideFromScreenShare() const;
    bool isBordered() const;
    // The stored number clamped into `opacityRange`; `defaultOpacity` when absent, not a number or not
    // finite.
    double opacity() const;

    // The stored [x, y, width, height] when it is exactly four numbers forming a valid frame.
    std::optional<QRectF> frame() const;
    // None removes the key; a valid frame is stored as four doubles; anything else keeps what is stored.
    void setFrame(const std::optional<QRectF>& frame);

    // What the panel's always-on-top and screen-share settings store.
    void setAlwaysOnTop(bool value);
    void setHideFromScreenShare(bool value);

private:
    WindowConfig config_;
    UserDefaults* defaults_;
};

} // namespace tessary
