#pragma once

#include "Core/Session.h"
#include "Core/TranscriptEvent.h"
#include "Persistence/SecretScrubber.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

namespace tessary {

// The JSON form of a session event's payload, as stored in the database and embedded in exports: a type
// tag and the fields that type uses. Free texts are scrubbed on the way in and stay masked.
struct StoredPayload {
    QString type; // "transcript", "question", "answer" or "error"
    std::optional<TranscriptEvent> transcript;
    std::optional<QString> text;
    std::optional<QUuid> requestID;
    std::optional<bool> completed;

    StoredPayload() = default;
    StoredPayload(const SessionEvent::Payload& payload, const SecretScrubber& scrubber);

    // Absent fields are left out. Throws JSONCodingError for a non-finite transcript time.
    QJsonObject toJson() const;
    // "type" is required, the rest optional; unknown keys are ignored. Throws JSONCodingError.
    static StoredPayload fromJson(const QJsonObject& json);

    // Compact JSON text of the scrubbed record.
    static QString encoded(const SessionEvent::Payload& payload, const SecretScrubber& scrubber);
    // The payload a stored text holds. Throws JSONCodingError or PersistenceError::corruptRecord.
    static SessionEvent::Payload decode(const QString& text);
    // Throws PersistenceError::corruptRecord when the fields do not fit the type.
    SessionEvent::Payload payload() const;

    bool operator==(const StoredPayload&) const = default;
};

// "transcript", "question", "answer" or "error", after the payload's case.
QString storedKind(const SessionEvent::Payload& payload);

} // namespace tessary
