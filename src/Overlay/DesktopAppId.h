#pragma once

#include <QString>

namespace tessary::DesktopAppId {

// The id the desktop knows the program by: the name of its desktop entry without ".desktop" (what main()
// gives QGuiApplication::setDesktopFileName), "interview-tessary" where none is set.
QString id();

// The desktop entry of that id as installed in the XDG applications folders ($XDG_DATA_HOME and
// $XDG_DATA_DIRS, under applications/), empty when none is. GNOME's portals accept a program that is not
// sandboxed only by an id that names an installed entry.
QString installedEntry();

} // namespace tessary::DesktopAppId
