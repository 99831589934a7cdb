#pragma once

#include <QString>

namespace tessary {

// The reply to opening a server-side interview session.
struct InterviewSessionInfo {
    QString id; // the server's identifier of the session

    bool operator==(const InterviewSessionInfo&) const = default;
};

// Why a session ended without the client asking.
enum class InterviewSessionEnd { connectionLost, sessionLost, signInRequired, updateRequired };

// The user-facing text of an end; the sign-in and update texts are those of BackendFailure.
QString message(InterviewSessionEnd end);

// What the session service reports while a session runs.
struct InterviewSessionEvent {
    enum class Kind { ended };

    Kind kind = Kind::ended;
    InterviewSessionEnd end = InterviewSessionEnd::connectionLost; // for ended

    static InterviewSessionEvent ended(InterviewSessionEnd end) { return { Kind::ended, end }; }

    bool operator==(const InterviewSessionEvent&) const = default;
};

} // namespace tessary
