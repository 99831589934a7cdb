#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tessary {

// Whether the program can open its X display. Qt's xcb plugin aborts the process on a display it cannot
// use ("no Qt platform plugin could be initialized"), so this is asked first, before the application
// object exists. Main thread only.
namespace XDisplayCheck {

struct Problem {
    enum class Kind {
        noDisplay, // DISPLAY is not set, and no Wayland session either
        waylandOnly, // a Wayland session without an X server (no XWayland)
        refused, // the X server refused the connection (no or the wrong X authority)
        badName, // DISPLAY names no display or screen
        noServer, // nothing answers at DISPLAY
    };

    Kind kind = Kind::noDisplay;
    QString display; // DISPLAY as given
    QString reason; // the server's own words for a refusal, on one line

    bool operator==(const Problem&) const = default;
};

// Whether Qt will load the xcb plugin: the platforms named by "-platform" on the command line, or else by
// QT_QPA_PLATFORM, are all xcb, or none is named (Qt's default here is xcb). Another choice (offscreen,
// wayland, a list Qt can fall back in) is the user's and is not checked.
bool usesX11(const QByteArray& chosenPlatform, int argc, const char* const* argv);

// Connects to `display` and closes the connection again; nothing when that works.
std::optional<Problem> check(
    const QByteArray& display, const QByteArray& waylandDisplay, const QByteArray& sessionType);
// The same over this process's environment.
std::optional<Problem> check();

// The one line that says what is missing.
QString describe(const Problem& problem);

} // namespace XDisplayCheck

} // namespace tessary
