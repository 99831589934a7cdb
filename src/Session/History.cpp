#include "Session/History.h"

#include "Core/TextBudget.h"

#include <algorithm>
#include <optional>

namespace tessary {

namespace {

// Only the newest transcript lines can be what a question repeats.
constexpr int maxTranscriptLinesExamined = 8;

// Lower case, letters and numbers only.
QString normalized(const QString& s)
{
    const QString lower = s.toLower();
    QString out;
    out.reserve(lower.size());
    for (auto it = lower.cbegin(); it != lower.cend(); ++it) {
        char32_t cp = it->unicode();
        if (it->isHighSurrogate() && it + 1 != lower.cend() && (it + 1)->isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(*it, *(it + 1));
            if (QChar::isLetterOrNumber(cp)) {
                out.append(*it);
                out.append(*(it + 1));
            }
            ++it;
            continue;
        }
        if (QChar::isLetterOrNumber(cp))
            out.append(*it);
    }
    return out;
}

std::optional<qsizetype> transcriptLineIndex(const QString& question, const QStringList& lines,
                                             const QList<bool>& owners)
{
    const QString q = normalized(question);
    if (q.isEmpty())
        return std::nullopt;
    const qint64 qCount = TextBudget::characterCount(q);
    int examined = 0;
    for (qsizetype i = lines.size() - 1; i >= 0 && examined < maxTranscriptLinesExamined; --i) {
        if (!owners[i])
            continue;
        ++examined;
        const qsizetype colon = lines[i].indexOf(QLatin1Char(':'));
        const QString t = colon < 0 ? QString() : normalized(lines[i].mid(colon + 1));
        if (t == q || (t.contains(q) && TextBudget::characterCount(t) <= 2 * qCount))
            return i;
    }
    return std::nullopt;
}

// The lines of events[from..], built by the forward walk.
//
// Walking a suffix gives exactly the lines that the whole walk keeps from events[from..], in the same
// order: the whole walk only adds older lines in front of them. A question examines the newest
// transcript lines first, and all lines of the suffix are newer than the older ones, so whenever it
// finds its match among the suffix's lines, both walks remove the same line; otherwise the whole walk
// can only remove an older line (or none) and the suffix walk removes none.
QStringList linesFrom(const QList<SessionEvent>& events, qsizetype from,
                      const std::optional<QString>& excluding)
{
    QStringList lines;
    QList<bool> owners; // true: the line came from a transcript event
    for (qsizetype e = from; e < events.size(); ++e) {
        const auto& payload = events[e].payload;
        if (const auto* t = payload.asTranscript()) {
            if (t->event.kind != TranscriptEvent::Kind::final || (excluding && t->event.id == *excluding))
                continue;
            const QString label = t->event.source == AudioSourceKind::microphone ? QStringLiteral("Me")
                                                                                  : QStringLiteral("Interviewer");
            lines.append(label + QStringLiteral(": ") + t->event.text);
            owners.append(true);
        } else if (const auto* q = payload.asQuestion()) {
            if (auto index = transcriptLineIndex(q->text, lines, owners)) {
                lines.removeAt(*index);
                owners.removeAt(*index);
            }
            lines.append(QStringLiteral("Question: ") + q->text);
            owners.append(false);
        } else if (const auto* a = payload.asAnswer()) {
            if (!a->completed)
                continue;
            lines.append(QStringLiteral("Answer: ") + a->text);
            owners.append(false);
        }
    }
    return lines;
}

// Code units of the line an event may produce (a character is at least one code unit), 0 for none.
qint64 lineUnits(const SessionEvent& event, const std::optional<QString>& excluding)
{
    const auto& payload = event.payload;
    if (const auto* t = payload.asTranscript()) {
        if (t->event.kind != TranscriptEvent::Kind::final || (excluding && t->event.id == *excluding))
            return 0;
        return t->event.text.size() + 14; // "Interviewer: " and the joining newline
    }
    if (const auto* q = payload.asQuestion())
        return q->text.size() + 11;
    if (const auto* a = payload.asAnswer())
        return a->completed ? a->text.size() + 9 : 0;
    return 0;
}

} // namespace

QStringList historyLines(const Session& session, qint64 maxChars, const std::optional<QString>& excludingTranscript)
{
    if (maxChars <= 0)
        return {};
    const QList<SessionEvent>& events = session.events;

    // A first guess at where to start: far enough back that the lines' code units pass the budget.
    qsizetype from = events.size();
    qint64 units = 0;
    while (from > 0 && units <= maxChars)
        units += lineUnits(events[--from], excludingTranscript);

    // The lines of a suffix are the newest lines of the whole walk (see linesFrom). When the budget ends
    // within them, the older lines are never looked at and the result is that of the whole session.
    // Otherwise (lines that a question removed, characters of several code units) start twice as far back.
    for (;;) {
        const QStringList lines = linesFrom(events, from, excludingTranscript);
        QStringList kept = TextBudget::newestLines(lines, maxChars);
        if (from == 0 || kept != lines)
            return kept;
        const qsizetype span = std::max<qsizetype>(events.size() - from, 16);
        from = std::max<qsizetype>(0, from - span);
    }
}

} // namespace tessary
