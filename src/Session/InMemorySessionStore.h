#pragma once

#include "Async/AsyncStream.h"
#include "Core/SessionStore.h"

#include <QHash>
#include <QUuid>

#include <memory>

namespace tessary {

// The session store that keeps the current session in memory only. Its state lives on the main thread
// and every operation completes without suspending, so appends land in one order.
class InMemorySessionStore : public SessionStore {
public:
    explicit InMemorySessionStore(Session session = Session::makeNew());
    ~InMemorySessionStore() override;

    QCoro::Task<SessionEvent> append(SessionEvent::Payload payload) override;
    QCoro::Task<Session> snapshot() override;
    QCoro::Task<std::shared_ptr<async::AsyncStream<SessionEvent>>> updates() override;
    QCoro::Task<> reset() override;

    // Live updates() streams; for tests and diagnostics.
    qsizetype observerCount() const;

private:
    struct State {
        Session session;
        QHash<QUuid, std::shared_ptr<async::AsyncStream<SessionEvent>>> observers;
    };
    // Shared so that a stream's termination handler can hold it weakly.
    std::shared_ptr<State> state_;
};

} // namespace tessary
