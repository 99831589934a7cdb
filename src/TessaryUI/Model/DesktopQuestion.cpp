/*
 * Keeps one flag for whether the desktop's own question is open, and words the notices shown
 * meanwhile. The three text functions never read the flag: they choose between GNOME and general
 * wording from the desktop they are given, so the caller decides when a notice applies.
 */
#include "TessaryUI/Model/DesktopQuestion.h"

#include "Localization/Localizer.h"

namespace tessary {

// Built on the first call and shared from then on, so every follower connects to the same object.
DesktopQuestionState& DesktopQuestionState::shared()
{
    static DesktopQuestionState state;
    return state;
}

void DesktopQuestionState::setOpen(bool open)
{
    // Setting the value it already has emits nothing, so followers hear changes only.
    if (open == open_)
        return;
    // Stored before the signal goes out: a directly connected slot that calls isOpen() already
    // reads the new value.
    open_ = open;
    emit openChanged(open);
}

namespace DesktopQuestion {

QString cardLine(const HotkeyDesktop& desktop)
{
    return desktop.kind.isGnome
        ? Localizer::string("GNOME is asking in a window of its own: choose Add there, and they work in every "
                            "window.")
        : Localizer::string("The desktop is asking in a window of its own to take them: accept there, and they "
                            "work in every window.");
}

QString pageNote(const HotkeyDesktop& desktop)
{
    return desktop.kind.isGnome
        ? Localizer::string("GNOME is asking in a window of its own to add these hotkeys: choose Add there, and "
                            "they work whatever window has focus.")
        : Localizer::string("The desktop is asking in a window of its own to take these hotkeys: accept there, "
                            "and they work whatever window has focus.");
}

QString mainWindowLine(const HotkeyDesktop& desktop)
{
    return desktop.kind.isGnome
        ? Localizer::string("GNOME is asking in a window of its own to add Parlanta's hotkeys: choose Add "
                            "there, and they work whatever window has focus.")
        : Localizer::string("The desktop is asking in a window of its own to take Parlanta's hotkeys: accept "
                            "there, and they work whatever window has focus.");
}

} // namespace DesktopQuestion

} // namespace tessary
