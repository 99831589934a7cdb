#include "Session/History.h"

#include "Core/TextBudget.h"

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

} // namespace

QStringList historyLines(const Session& session, qint64 maxChars)
{
    QStringList lines;
    QList<bool> owners; // true: the line came from a transcript event
    for (const SessionEvent& event : session.events) {
        const auto& payload = event.payload;
        if (const auto* t = payload.asTranscript()) {
            if (t->event.kind != TranscriptEvent::Kind::final)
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
    return TextBudget::newestLines(lines, maxChars);
}

} // namespace tessary
