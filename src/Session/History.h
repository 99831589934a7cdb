#pragma once

#include "Core/Session.h"

#include <QStringList>
#include <QtGlobal>

namespace tessary {

// The recent conversation of a session as prompt lines, oldest first, within `maxChars` characters:
// final transcript lines ("Me: ..." / "Interviewer: ..."), questions and completed answers. A transcript
// line that a following question merely repeats is dropped, so one sentence does not appear twice.
QStringList historyLines(const Session& session, qint64 maxChars);

} // namespace tessary
