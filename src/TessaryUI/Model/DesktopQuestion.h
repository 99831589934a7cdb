#pragma once

#include "TessaryUI/Model/HotkeyDesktop.h"

#include <QObject>
#include <QString>

namespace tessary {

// Whether the desktop is asking the user, in a window of its own, to take the program's hotkeys (GNOME's
// "Add Keyboard Shortcuts", opened by the GlobalShortcuts portal): set by the application while the question
// has been open a moment, and followed by every place that says what holds, which says so instead, and by
// the main window, which gets out of the question's way. Main thread only.
class DesktopQuestionState : public QObject {
    Q_OBJECT

public:
    static DesktopQuestionState& shared();

    bool isOpen() const { return open_; }
    void setOpen(bool open);

signals:
    void openChanged(bool open);

private:
    bool open_ = false;
};

// What the places say while the desktop asks: GNOME by its name, with its button; another desktop in
// general words.
namespace DesktopQuestion {

// The hints' reminder card's line.
QString cardLine(const HotkeyDesktop& desktop);
// The hotkeys page's note.
QString pageNote(const HotkeyDesktop& desktop);
// The main window's line above its screens.
QString mainWindowLine(const HotkeyDesktop& desktop);

} // namespace DesktopQuestion

} // namespace tessary
