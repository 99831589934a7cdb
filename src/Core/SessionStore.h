#pragma once

#include "Async/AsyncStream.h"
#include "Core/Session.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace tessary {

// Holds the current session. Its calls are served one at a time, so appends from several tasks land in
// a single order. None of them fails: a store that writes to disk keeps its write failures to itself.
class SessionStore {
public:
    virtual ~SessionStore() = default;

    // Records the payload as a new event (random id, now) at the end of the current session, delivers it
    // to every open updates() stream and gives it back.
    virtual QCoro::Task<SessionEvent> append(SessionEvent::Payload payload) = 0;
    // A copy of the current session; later appends do not change it.
    virtual QCoro::Task<Session> snapshot() = 0;
    // A new unbounded stream of the events appended from now on (no replay). The store forgets the
    // stream once its reader ends it.
    virtual QCoro::Task<std::shared_ptr<async::AsyncStream<SessionEvent>>> updates() = 0;
    // Replaces the current session with a new, empty one; open streams stay open. Delivers no event.
    virtual QCoro::Task<> reset() = 0;
};

} // namespace tessary
