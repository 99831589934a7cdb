#pragma once

#include <QString>

namespace tessary::DesktopAppId {

// The program's own id: reverse-DNS, as GNOME's shortcuts want an application's id (a bare
// "interview-tessary" they discard), and the name of the desktop entry the install puts in place.
inline const QString programId = QStringLiteral("org.tessary.InterviewTessary");

// The id the desktop knows the program by: the name of its desktop entry without ".desktop" (what main()
// gives QGuiApplication::setDesktopFileName), programId where none is set.
QString id();

// The desktop entry of that id as installed in the XDG applications folders ($XDG_DATA_HOME and
// $XDG_DATA_DIRS, under applications/), empty when none is. GNOME's portals accept a program that is not
// sandboxed only by an id that names an installed entry.
QString installedEntry();

// What the desktop's portal last said when it refused the id (its error's message, as "App info not found
// for 'org.tessary.InterviewTessary'"), empty while it has not or took the id since: the hotkey settings say
// why the portal bound nothing. Main thread only.
QString refusal();
void setRefusal(const QString& message);

} // namespace tessary::DesktopAppId
