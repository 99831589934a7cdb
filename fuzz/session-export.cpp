// A stored session made of fuzzed payloads, fuzzed event times and fuzzed screenshot names, exported as
// JSON and as Markdown. The JSON export parses and carries every event's payload, masked, so that it
// decodes to the payload the store would keep; neither export shows a known secret the session's masked
// texts held; the report never fails and its clocks are plain "HH:MM:SS" whatever the times.
#include "FuzzCheck.h"
#include "FuzzInput.h"

#include "Async/QtCompat.h"
#include "Persistence/JSONCodingError.h"
#include "Persistence/PersistenceError.h"
#include "Persistence/SessionExporter.h"
#include "Persistence/StoredPayload.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>
#include <optional>

using namespace tessary;

namespace {

const SecretScrubber& scrubber()
{
    static const SecretScrubber s(
        { QStringLiteral("sk-proj-a1b2c3d4e5f6"), QStringLiteral("hunter2-hunter2") });
    return s;
}

std::optional<SessionEvent::Payload> decoded(const QByteArray& line)
{
    try {
        return StoredPayload::decode(QString::fromUtf8(line));
    } catch (const JSONCodingError&) {
    } catch (const PersistenceError&) {
    }
    return std::nullopt;
}

QUuid idFrom(fuzz::FuzzInput& input)
{
    return QUuid(0x10000000u + input.u16(), input.u16(), 0x4000, 0x80, 0, 0, 0, 0, 0, 0, input.byte());
}

// Texts the exports show as they are (ids, speaker labels, types): a secret there is not the exporter's.
QStringList unmaskedTexts(const StoredSession& s)
{
    QStringList out;
    for (const SessionEvent& e : s.session.events) {
        if (const auto* t = e.payload.asTranscript())
            out << t->event.id << t->event.speaker.value_or(QString());
    }
    for (const ScreenshotRecord& r : s.screenshots)
        out << r.mimeType;
    return out;
}

void checkJson(const StoredSession& s, const QByteArray& exported)
{
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(exported, &error);
    TESSARY_FUZZ_CHECK(
        error.error == QJsonParseError::NoError && doc.isObject(), "the JSON export does not parse");
    const QJsonArray events = doc.object().value(QLatin1String("events")).toArray();
    TESSARY_FUZZ_CHECK(events.size() == s.session.events.size(), "the JSON export lost events");
    for (qsizetype i = 0; i < events.size(); ++i) {
        const SessionEvent& event = s.session.events[i];
        const QJsonObject e = events[i].toObject();
        TESSARY_FUZZ_CHECK(
            e.value(QLatin1String("id")).toString() == uuidText(event.id), "an event's id changed");
        const QDateTime at
            = QDateTime::fromString(e.value(QLatin1String("timestamp")).toString(), Qt::ISODate);
        // Whole seconds, the fraction dropped from the time of day (so rounded down, before 1970 too).
        const qint64 ms = event.timestamp.toMSecsSinceEpoch();
        const qint64 floored = (ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000)) * 1000;
        TESSARY_FUZZ_CHECK(at.toMSecsSinceEpoch() == floored, "an event's time changed");
        SessionEvent::Payload payload;
        try {
            payload = StoredPayload::fromJson(e.value(QLatin1String("payload")).toObject()).payload();
        } catch (const std::exception&) {
            TESSARY_FUZZ_CHECK(false, "an exported payload does not decode");
        }
        TESSARY_FUZZ_CHECK(
            payload == StoredPayload(event.payload, scrubber()).payload(), "an exported payload changed");
    }
    TESSARY_FUZZ_CHECK(
        doc.object().value(QLatin1String("screenshots")).toArray().size() == s.screenshots.size(),
        "the JSON export lost screenshots");
}

void checkMarkdown(const StoredSession& s, const QString& report)
{
    TESSARY_FUZZ_CHECK(report.startsWith(QLatin1String("# Session ")), "the report lacks its title");
    // The report's clocks: utterances at their start on the audio timeline, the rest at their offset.
    static const QRegularExpression plain(QStringLiteral(R"(^\d{2,}:\d{2}:\d{2}$)"));
    for (const SessionEvent& e : s.session.events) {
        const double offset = double(s.session.startedAt.msecsTo(e.timestamp)) / 1000.0;
        TESSARY_FUZZ_CHECK(
            plain.match(SessionExporter::clock(offset)).hasMatch(), "an event clock not HH:MM:SS");
        if (const auto* t = e.payload.asTranscript())
            TESSARY_FUZZ_CHECK(plain.match(SessionExporter::clock(t->event.startTime)).hasMatch(),
                "an utterance clock not HH:MM:SS");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::FuzzInput input(data, size);
    const uint8_t head = input.byte();
    const qint64 startOffset = qint64(int16_t(input.u16())) * 86400 + input.u16();
    const QDateTime start
        = QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9, 250), async::utc()).addSecs(startOffset);

    StoredSession s;
    s.session = { idFrom(input), start, {} };
    QList<QByteArray> names; // lines that are no payload become screenshot names
    for (const QByteArray& line : input.rest().split('\n')) {
        if (s.session.events.size() >= 16)
            break;
        fuzz::FuzzInput lineInput(reinterpret_cast<const uint8_t*>(line.constData()), size_t(line.size()));
        const qint64 eventOffset = qint64(int16_t(lineInput.u16())) * 1000 + lineInput.u16();
        const QUuid id = idFrom(lineInput);
        const QByteArray text = lineInput.rest();
        if (const auto payload = decoded(text))
            s.session.events.append({ id, start.addMSecs(eventOffset), *payload });
        else if (!text.isEmpty())
            names.append(text);
    }
    for (int i = 0; i < (head & 3) && i < names.size() + 1; ++i) {
        ScreenshotRecord r;
        r.id = QUuid(0x20000000u + uint(i), 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 0);
        r.sessionID = s.session.id;
        r.mimeType = (head & 4) ? QStringLiteral("image/png") : QStringLiteral("image/jpeg");
        if (i < names.size())
            r.name = QString::fromUtf8(names[i]);
        r.byteCount = qint64(head) << 10;
        r.createdAt = start.addSecs(qint64(int8_t(head)) * 97);
        s.screenshots.append(r);
    }

    QByteArray json;
    try {
        json = SessionExporter::json(s, scrubber(), start.addDays(1));
    } catch (const JSONCodingError& e) {
        TESSARY_FUZZ_CHECK(e.kind == JSONCodingError::Kind::nonFiniteNumber, "the JSON export failed");
        return 0; // decoded JSON cannot hold a non-finite time, so this is never reached
    }
    checkJson(s, json);
    const QString report = SessionExporter::markdown(s, scrubber());
    checkMarkdown(s, report);

    const QString jsonText = QString::fromUtf8(json);
    const QStringList unmasked = unmaskedTexts(s);
    for (const QString& secret : scrubber().knownSecrets()) {
        bool shownAsIs = false;
        for (const QString& text : unmasked)
            shownAsIs = shownAsIs || text.contains(secret);
        if (shownAsIs)
            continue;
        TESSARY_FUZZ_CHECK(!jsonText.contains(secret), "a known secret in the JSON export");
        TESSARY_FUZZ_CHECK(!report.contains(secret), "a known secret in the report");
    }
    return 0;
}
