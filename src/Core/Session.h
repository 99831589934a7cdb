#pragma once

#include "Core/TranscriptEvent.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <utility>
#include <variant>

namespace tessary {

// What a session event records.
struct SessionEventPayload {
    struct Transcript {
        TranscriptEvent event;
        bool operator==(const Transcript&) const = default;
    };
    struct Question {
        QString text;
        bool operator==(const Question&) const = default;
    };
    struct Answer {
        QUuid requestID; // the AnswerRequest the answer was produced for
        QString text;
        bool completed = false; // false: ended early, recorded as far as it got
        bool operator==(const Answer&) const = default;
    };
    struct Error {
        QString message; // as shown to the user
        bool operator==(const Error&) const = default;
    };

    std::variant<Transcript, Question, Answer, Error> value;

    static SessionEventPayload transcript(TranscriptEvent event) { return { Transcript { std::move(event) } }; }
    static SessionEventPayload question(QString text) { return { Question { std::move(text) } }; }
    static SessionEventPayload answer(QUuid requestID, QString text, bool completed)
    {
        return { Answer { requestID, std::move(text), completed } };
    }
    static SessionEventPayload error(QString message) { return { Error { std::move(message) } }; }

    const Transcript* asTranscript() const { return std::get_if<Transcript>(&value); }
    const Question* asQuestion() const { return std::get_if<Question>(&value); }
    const Answer* asAnswer() const { return std::get_if<Answer>(&value); }
    const Error* asError() const { return std::get_if<Error>(&value); }

    bool operator==(const SessionEventPayload&) const = default;
};

// One timestamped entry of a session.
struct SessionEvent {
    using Payload = SessionEventPayload;

    QUuid id;
    QDateTime timestamp; // UTC
    Payload payload;

    // A new event: random id, recorded now.
    static SessionEvent make(Payload payload)
    {
        return { QUuid::createUuid(), QDateTime::currentDateTimeUtc(), std::move(payload) };
    }

    bool operator==(const SessionEvent&) const = default;
};

// One listening run: its events in the order they were appended, oldest first.
struct Session {
    QUuid id;
    QDateTime startedAt; // UTC
    QList<SessionEvent> events;

    // A new, empty session: random id, started now.
    static Session makeNew() { return { QUuid::createUuid(), QDateTime::currentDateTimeUtc(), {} }; }

    bool operator==(const Session&) const = default;
};

} // namespace tessary
