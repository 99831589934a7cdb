#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

namespace tessary {

// The private log file that takes over standard error when the application was started without a
// terminal (from the desktop, standard error goes nowhere useful): ~/.interview-tessary/logs/app.log.
// Folders 0700, file 0600, never reached through a symbolic link, owner checked, rotated at launch and
// whenever it grows past its limit during the run.
namespace AppLogFile {

// A log larger than this, at launch or after a line during the run, is moved to app.log.1 (exactly this
// size is kept).
inline constexpr qint64 maxBytes = 2'097'152;

// <home>/.interview-tessary/logs
QString directory(const QString& home);
// <home>/.interview-tessary/logs/app.log
QString url(const QString& home);
// The previous log after a rotation: the log path with ".1" appended.
QString previousLog(const QString& logPath);

// Whether standard error with this file-type and mode (st_mode) should be redirected: never from a
// terminal, a regular file or a pipe; otherwise (null device, socket, closed) yes.
bool shouldRedirect(quint16 stderrMode, bool isTTY);

// Moves the log to previousLog() when it is larger than limit; true when a rotation happened.
bool rotateIfNeeded(const QString& logPath, qint64 limit);

// Prepares the folders, rotates, and opens the log for appending (blocking writes, closed on exec).
// Nothing when a folder or the file is a symbolic link, not ours, not of the right type, or unusable.
std::optional<int> openLogFile(const QString& home);

// At launch: when standard error is detached, makes the log file the process's standard error and gives
// its path; from then on rotateIfGrown() runs after every diagnostic line. Nothing when standard error
// stays where it was; an unsafe log file also writes one "[log]" line to the old standard error.
std::optional<QString> redirectStderrIfDetached(const QString& home);

// While standard error is the log: once it is larger than maxBytes, rotates and opens the log as at launch
// and makes the fresh file standard error. A log that can no longer be opened safely ends the rotations of
// this run (standard error stays on the old file). Any thread; a rotation under way serves the others.
void rotateIfGrown();

} // namespace AppLogFile
} // namespace tessary
