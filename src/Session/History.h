#pragma once

#include "Core/Session.h"

#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace tessary {

// The recent conversation of a session as prompt lines, oldest first, within `maxChars` characters:
// final transcript lines ("Me: ..." / "Interviewer: ..."), questions and completed answers. A transcript
// line that a following question merely repeats is dropped, so one sentence does not appear twice.
// Transcript events whose id is `excludingTranscript` are left out, as if they had never been stored.
// The cost follows what the budget keeps, not the length of the session.
QStringList historyLines(const Session& session, qint64 maxChars,
                         const std::optional<QString>& excludingTranscript = std::nullopt);

} // namespace tessary
