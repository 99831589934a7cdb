/*
 * Builds two renderings of one stored session, both as text held in memory. The JSON path turns
 * each event into a StoredPayload, which masks its text and refuses non-finite transcript times,
 * so one bad event fails the whole export. The Markdown path first sorts the events into
 * utterances, exchanges and errors, then prints those groups in fixed sections, and shows a
 * non-finite time as zero instead of failing. Neither path changes the session, and the scrubber
 * is applied while rendering, so the caller's copy keeps its texts.
 */
#include "Persistence/SessionExporter.h"

#include "Persistence/PersistenceError.h"
#include "Persistence/StoredPayload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace tessary::SessionExporter {

namespace {

// Qt::ISODate has no milliseconds, so 10:00:00.900 is written as 10:00:00; the UTC conversion
// comes first and makes the text end in "Z".
QString isoDate(const QDateTime& date) { return date.toUTC().toString(Qt::ISODate); }

// Local time of the machine; digits only, so the report reads the same in every locale.
QString dateString(const QDateTime& date) { return date.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

// Signed: the result is negative when `to` lies before `from`, which clock() then shows as
// 00:00:00.
double secondsBetween(const QDateTime& from, const QDateTime& to)
{
    return static_cast<double>(from.msecsTo(to)) / 1000.0;
}

} // namespace

// Rounds down, then splits into hours, minutes and seconds: 3725.9 becomes 3725, which is 1 h, 2
// min and 5 s, so "01:02:05". Two digits are a minimum width, not a limit: 360000 gives
// "100:00:00".
QString clock(double seconds)
{
    // NaN and both infinities count as 0, since converting them to an integer is undefined.
    const double floored = std::isfinite(seconds) ? std::floor(seconds) : 0;
    // A stored time is any JSON number: one past the range of whole seconds shows as the largest.
    constexpr double beyond = 9223372036854775808.0; // 2^63
    qint64 s = 0;
    // The bound is tested before the cast because 2^63 itself no longer fits a qint64, and casting
    // it would be undefined. Negative values match neither branch and leave s at 0.
    if (floored >= beyond)
        s = std::numeric_limits<qint64>::max();
    else if (floored > 0)
        s = static_cast<qint64>(floored);
    return QString::asprintf("%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
}

// An exception from toJson() leaves before any bytes are returned, so a caller never gets a
// partial document.
QByteArray json(const StoredSession& stored, const SecretScrubber& scrubber, const QDateTime& exportedAt)
{
    // QJsonObject keeps its members sorted by key, which gives the ascending order at every depth.
    QJsonArray events;
    // Events keep the session's order, since arrays are not sorted; only the members inside each
    // object are.
    for (const SessionEvent& event : stored.session.events) {
        events.append(QJsonObject {
            { QStringLiteral("id"), uuidText(event.id) },
            { QStringLiteral("timestamp"), isoDate(event.timestamp) },
            { QStringLiteral("payload"), StoredPayload(event.payload, scrubber).toJson() },
        });
    }
    QJsonArray screenshots;
    for (const ScreenshotRecord& record : stored.screenshots) {
        QJsonObject shot {
            { QStringLiteral("id"), uuidText(record.id) },
            { QStringLiteral("mimeType"), record.mimeType },
            { QStringLiteral("byteCount"), record.byteCount },
            { QStringLiteral("createdAt"), isoDate(record.createdAt) },
        };
        // A screenshot without a name has no "name" key at all, rather than a null one.
        if (record.name)
            shot.insert(QStringLiteral("name"), scrubber.scrub(*record.name));
        screenshots.append(shot);
    }
    const QJsonObject document {
        { QStringLiteral("schemaVersion"), 1 },
        { QStringLiteral("exportedAt"), isoDate(exportedAt) },
        { QStringLiteral("session"),
          QJsonObject {
              { QStringLiteral("id"), uuidText(stored.session.id) },
              { QStringLiteral("startedAt"), isoDate(stored.session.startedAt) },
          } },
        { QStringLiteral("events"), events },
        { QStringLiteral("screenshots"), screenshots },
    };
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

QString markdown(const StoredSession& stored, const SecretScrubber& scrubber)
{
    const Session& session = stored.session;
    const QDateTime& start = session.startedAt;

    // The lists point into stored.session.events, which is const here and outlives them, so no
    // event is copied.
    QList<const SessionEvent*> utterances;
    QList<const SessionEvent*> exchanges; // questions and answers, in session order
    QList<const SessionEvent*> errors;
    int questionCount = 0;
    int answerCount = 0;
    for (const SessionEvent& event : session.events) {
        // A transcript event that is not final ends in this branch and is dropped: it reaches
        // neither the report nor the utterance count.
        if (const auto* t = event.payload.asTranscript()) {
            if (t->event.kind == TranscriptEvent::Kind::final)
                utterances.append(&event);
        } else if (event.payload.asQuestion()) {
            exchanges.append(&event);
            ++questionCount;
        } else if (event.payload.asAnswer()) {
            exchanges.append(&event);
            ++answerCount;
        } else if (event.payload.asError()) {
            errors.append(&event);
        }
    }
    // Time since the session's start, so an event 65 seconds in shows as 00:01:05 whatever the
    // time zone.
    auto eventClock = [&](const SessionEvent& e) { return clock(secondsBetween(start, e.timestamp)); };

    QStringList lines;
    // The utterance count covers final transcripts only, so it can be lower than the number of
    // transcript events in the JSON export.
    lines << QStringLiteral("# Session ") + dateString(start) << QString()
          << QStringLiteral("- ID: ") + uuidText(session.id) << QStringLiteral("- Started: ") + dateString(start)
          << QStringLiteral("- Utterances: %1, questions: %2, answers: %3, errors: %4, screenshots: %5")
                 .arg(utterances.size())
                 .arg(questionCount)
                 .arg(answerCount)
                 .arg(errors.size())
                 .arg(stored.screenshots.size())
          << QString() << QStringLiteral("## Transcript") << QString();
    if (utterances.isEmpty())
        lines << QStringLiteral("_No utterances._");
    for (const SessionEvent* e : std::as_const(utterances)) {
        const TranscriptEvent& t = e->payload.asTranscript()->event;
        const QString label = t.source == AudioSourceKind::microphone ? QStringLiteral("Me") : QStringLiteral("Interviewer");
        const QString suffix = t.speaker ? QStringLiteral(" (") + *t.speaker + QStringLiteral(")") : QString();
        // Uses the transcript's own startTime in seconds, not the event's timestamp as the other
        // sections do. A line reads "- [00:01:05] **Me**: text", with the speaker in parentheses
        // after the label when there is one.
        lines << QStringLiteral("- [") + clock(t.startTime) + QStringLiteral("] **") + label + QStringLiteral("**") + suffix
                + QStringLiteral(": ") + scrubber.scrub(t.text);
    }
    lines << QString() << QStringLiteral("## Questions and answers") << QString();
    // The list holds answers too, so the placeholder appears only when there is neither a question
    // nor an answer.
    if (exchanges.isEmpty())
        lines << QStringLiteral("_No questions._");
    for (const SessionEvent* e : std::as_const(exchanges)) {
        if (const auto* q = e->payload.asQuestion()) {
            lines << QStringLiteral("### [") + eventClock(*e) + QStringLiteral("] Question") << QString()
                  << scrubber.scrub(q->text) << QString();
        } else if (const auto* a = e->payload.asAnswer()) {
            lines << QStringLiteral("### [") + eventClock(*e) + QStringLiteral("] Answer")
                    + (a->completed ? QString() : QStringLiteral(" (interrupted)"))
                  << QString() << scrubber.scrub(a->text) << QString();
        }
    }
    // Without errors the whole section is left out, heading included, while the other sections
    // keep their heading and show a placeholder.
    if (!errors.isEmpty()) {
        lines << QStringLiteral("## Errors") << QString();
        for (const SessionEvent* e : std::as_const(errors))
            lines << QStringLiteral("- [") + eventClock(*e) + QStringLiteral("] ") + scrubber.scrub(e->payload.asError()->message);
        lines << QString();
    }
    lines << QStringLiteral("## Screenshots") << QString();
    if (stored.screenshots.isEmpty())
        lines << QStringLiteral("_No screenshots._");
    for (const ScreenshotRecord& r : stored.screenshots) {
        const QString name = r.name ? scrubber.scrub(*r.name) : QStringLiteral("unnamed");
        lines << QStringLiteral("- [") + clock(secondsBetween(start, r.createdAt)) + QStringLiteral("] ") + name
                + QStringLiteral(" (") + r.mimeType + QStringLiteral(", ") + QString::number(r.byteCount)
                + QStringLiteral(" bytes)");
    }
    // The empty last element makes the joined text end in a newline.
    lines << QString();
    return lines.join(QLatin1Char('\n'));
}

} // namespace tessary::SessionExporter
