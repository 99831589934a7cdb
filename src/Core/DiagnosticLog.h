#pragma once

#include <QDateTime>
#include <QString>

namespace tessary {

// The process-wide diagnostic log: one line per message on standard error, prefixed with the local time.
// Callers put their own "[component]" tag at the start of the message.
namespace DiagnosticLog {

// Whether verbose lines are written; off until the shell turns it on. Any thread.
bool isVerbose();
void setVerbose(bool on);

// Local time with milliseconds and the UTC offset ("+01:00", or "Z" at offset zero),
// e.g. 2025-03-07T14:05:09.123+01:00.
QString timestamp(const QDateTime& date);
// timestamp, " ", message, "\n".
QString line(const QString& message, const QDateTime& date);

// Writes line(message, now) to standard error in one write; never fails towards the caller.
void write(const QString& message);
// The same, only while isVerbose().
void writeVerbose(const QString& message);

// Called after every line on the writing thread (nothing: no call); the log file checks its size there.
void setAfterWrite(void (*afterWrite)());

} // namespace DiagnosticLog
} // namespace tessary
