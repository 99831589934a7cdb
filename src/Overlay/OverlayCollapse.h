#pragma once

#include <QObject>

namespace tessary {

// Whether the hints panel is collapsed to its strip. Written by the panel controller, watched by the
// hints view. Main thread only.
class OverlayCollapseState : public QObject {
    Q_OBJECT

public:
    explicit OverlayCollapseState(QObject* parent = nullptr);

    bool isCollapsed() const { return isCollapsed_; }
    // Publishes the value also when it does not change.
    void setCollapsed(bool collapsed);

signals:
    // Emitted before each assignment.
    void objectWillChange();
    // Emitted after the value is stored.
    void isCollapsedChanged(bool collapsed);

private:
    bool isCollapsed_ = false;
};

// Whether the hints panel lets mouse clicks through. Written by the panel controller, watched by the
// hints view. Main thread only.
class OverlayClickThroughState : public QObject {
    Q_OBJECT

public:
    explicit OverlayClickThroughState(QObject* parent = nullptr);

    bool isEnabled() const { return isEnabled_; }
    // Publishes the value also when it does not change.
    void setEnabled(bool enabled);

signals:
    // Emitted before each assignment.
    void objectWillChange();
    // Emitted after the value is stored.
    void isEnabledChanged(bool enabled);

private:
    bool isEnabled_ = false;
};

} // namespace tessary
