#pragma once

#include "TessaryUI/Model/HotkeyDesktop.h"

#include <QWidget>

class QLabel;

namespace tessary {

// The main window's line above its screens while the desktop asks, in a window of its own, to take the
// hotkeys (DesktopQuestionState): GNOME's question may be under this window, and the line says where the
// user answers it. Hidden otherwise.
class DesktopQuestionLine : public QWidget {
    Q_OBJECT

public:
    explicit DesktopQuestionLine(QWidget* parent = nullptr, HotkeyDesktop desktop = HotkeyDesktop::current());

    QLabel* textLabel() const { return text_; }

private:
    void follow(bool open);

    HotkeyDesktop desktop_;
    QLabel* text_ = nullptr;
};

} // namespace tessary
