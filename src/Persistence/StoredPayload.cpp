/*
 * Converts event payloads to and from their stored JSON. Writing goes through the scrubbing
 * constructor, then toJson(), and encoded() makes compact text of it. Reading runs the other way:
 * decode() parses the text, fromJson() checks the type of each field on its own, and payload()
 * checks that the fields the type tag needs are there. The two stages fail differently: badly
 * formed JSON or a wrongly typed field raises JSONCodingError, and a well-formed record that makes
 * no event raises PersistenceError.
 */
#include "Persistence/StoredPayload.h"

#include "Persistence/JSONCodingError.h"
#include "Persistence/PersistenceError.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace tessary {

namespace {

// toJson() and fromJson() share these names, and they are part of the stored format: renaming one
// makes existing records lose that field or, for "type", fail to load.
const QString keyType = QStringLiteral("type");
const QString keyTranscript = QStringLiteral("transcript");
const QString keyText = QStringLiteral("text");
const QString keyRequestID = QStringLiteral("requestID");
const QString keyCompleted = QStringLiteral("completed");

} // namespace

// "error" is the fallback rather than a tested case, so a new payload case needs its own branch
// here or it is stored under that tag. The tags must match those payload() compares with.
QString storedKind(const SessionEvent::Payload& payload)
{
    if (payload.asTranscript())
        return QStringLiteral("transcript");
    if (payload.asQuestion())
        return QStringLiteral("question");
    if (payload.asAnswer())
        return QStringLiteral("answer");
    return QStringLiteral("error");
}

// Fills only the fields the payload's case uses; the rest stay empty, and toJson() leaves them
// out. A question, for example, sets type and text alone.
StoredPayload::StoredPayload(const SessionEvent::Payload& payload, const SecretScrubber& scrubber)
    : type(storedKind(payload))
{
    if (const auto* t = payload.asTranscript()) {
        // Works on a copy, so masking the text does not alter the caller's event.
        TranscriptEvent event = t->event;
        event.text = scrubber.scrub(event.text);
        transcript = std::move(event);
    } else if (const auto* q = payload.asQuestion()) {
        text = scrubber.scrub(q->text);
    } else if (const auto* a = payload.asAnswer()) {
        requestID = a->requestID;
        text = scrubber.scrub(a->text);
        completed = a->completed;
    } else if (const auto* e = payload.asError()) {
        text = scrubber.scrub(e->message);
    }
}

QJsonObject StoredPayload::toJson() const
{
    QJsonObject json { { keyType, type } };
    if (transcript) {
        // JSON has no form for NaN or infinity, so both times are checked before the transcript is
        // inserted; the error names the field concerned.
        if (!std::isfinite(transcript->startTime))
            throw JSONCodingError(JSONCodingError::Kind::nonFiniteNumber, QStringLiteral("startTime"));
        if (!std::isfinite(transcript->endTime))
            throw JSONCodingError(JSONCodingError::Kind::nonFiniteNumber, QStringLiteral("endTime"));
        json.insert(keyTranscript, transcript->toJson());
    }
    if (text)
        json.insert(keyText, *text);
    if (requestID)
        json.insert(keyRequestID, uuidText(*requestID));
    if (completed)
        json.insert(keyCompleted, *completed);
    return json;
}

// An optional field that is null counts as absent, the same as a missing key. Any string is
// accepted as the type here; payload() decides whether it is a known one.
StoredPayload StoredPayload::fromJson(const QJsonObject& json)
{
    StoredPayload p;
    // A missing key gives an undefined value, which is told apart from a null or numeric "type":
    // the first is missingKey, the others are wrongType.
    const QJsonValue type = json.value(keyType);
    if (type.isUndefined())
        throw JSONCodingError(JSONCodingError::Kind::missingKey, keyType);
    if (!type.isString())
        throw JSONCodingError(JSONCodingError::Kind::wrongType, keyType);
    p.type = type.toString();

    const QJsonValue transcript = json.value(keyTranscript);
    if (!transcript.isUndefined() && !transcript.isNull()) {
        auto event = TranscriptEvent::fromJson(transcript);
        if (!event)
            throw JSONCodingError(JSONCodingError::Kind::wrongType, keyTranscript);
        p.transcript = std::move(event);
    }
    const QJsonValue text = json.value(keyText);
    if (!text.isUndefined() && !text.isNull()) {
        if (!text.isString())
            throw JSONCodingError(JSONCodingError::Kind::wrongType, keyText);
        p.text = text.toString();
    }
    const QJsonValue requestID = json.value(keyRequestID);
    if (!requestID.isUndefined() && !requestID.isNull()) {
        // QUuid::fromString gives the null UUID for text it cannot parse, so a null result is
        // accepted only when the text really spells out all zeros; "abc" is refused. A value that
        // is not a string fails the isString() test.
        const QUuid id = QUuid::fromString(requestID.toString());
        if (!requestID.isString() || (id.isNull() && requestID.toString() != QStringLiteral("00000000-0000-0000-0000-000000000000")))
            throw JSONCodingError(JSONCodingError::Kind::wrongType, keyRequestID);
        p.requestID = id;
    }
    const QJsonValue completed = json.value(keyCompleted);
    if (!completed.isUndefined() && !completed.isNull()) {
        // Checked first because toBool() turns a non-boolean such as 1 or "true" into false
        // without complaint.
        if (!completed.isBool())
            throw JSONCodingError(JSONCodingError::Kind::wrongType, keyCompleted);
        p.completed = completed.toBool();
    }
    return p;
}

QString StoredPayload::encoded(const SessionEvent::Payload& payload, const SecretScrubber& scrubber)
{
    const StoredPayload record(payload, scrubber);
    return QString::fromUtf8(QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact));
}

SessionEvent::Payload StoredPayload::decode(const QString& text)
{
    QJsonParseError error;
    // Valid JSON may still be an array: "[1]" passes the parse check and is stopped by isObject().
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw JSONCodingError(JSONCodingError::Kind::invalidJSON, error.errorString());
    if (!doc.isObject())
        throw JSONCodingError(JSONCodingError::Kind::invalidJSON, QStringLiteral("not an object"));
    return fromJson(doc.object()).payload();
}

// Only absence is an error: an empty text still makes a question. Fields the type does not use are
// ignored, so a question carrying "completed" loads as a plain question.
SessionEvent::Payload StoredPayload::payload() const
{
    if (type == QStringLiteral("transcript")) {
        if (!transcript)
            throw PersistenceError::corruptRecord(QStringLiteral("transcript without data"));
        return SessionEvent::Payload::transcript(*transcript);
    }
    if (type == QStringLiteral("question")) {
        if (!text)
            throw PersistenceError::corruptRecord(QStringLiteral("question without text"));
        return SessionEvent::Payload::question(*text);
    }
    if (type == QStringLiteral("answer")) {
        if (!requestID || !text || !completed)
            throw PersistenceError::corruptRecord(QStringLiteral("answer without fields"));
        return SessionEvent::Payload::answer(*requestID, *text, *completed);
    }
    if (type == QStringLiteral("error")) {
        if (!text)
            throw PersistenceError::corruptRecord(QStringLiteral("error without text"));
        return SessionEvent::Payload::error(*text);
    }
    throw PersistenceError::corruptRecord(QStringLiteral("unknown event type ") + type);
}

} // namespace tessary
