#include "Session/InMemorySessionStore.h"

#include "Async/Post.h"

namespace tessary {

InMemorySessionStore::InMemorySessionStore(Session session)
    : state_(std::make_shared<State>(State { std::move(session), {} }))
{
}

InMemorySessionStore::~InMemorySessionStore() = default;

QCoro::Task<SessionEvent> InMemorySessionStore::append(SessionEvent::Payload payload)
{
    SessionEvent event = SessionEvent::make(std::move(payload));
    state_->session.events.append(event);
    for (const auto& observer : std::as_const(state_->observers))
        observer->yield(event); // unbounded: never waits; a gone consumer is removed by its handler
    co_return event;
}

QCoro::Task<Session> InMemorySessionStore::snapshot()
{
    // A copy: QCoro moves from whatever `co_return` names, which would empty the stored session.
    Session copy = state_->session;
    co_return copy;
}

QCoro::Task<std::shared_ptr<async::AsyncStream<SessionEvent>>> InMemorySessionStore::updates()
{
    auto stream = async::AsyncStream<SessionEvent>::make(async::Buffering::Unbounded);
    const QUuid key = QUuid::createUuid();
    state_->observers.insert(key, stream);
    // Termination may come from any thread; the table is only touched on the main thread.
    std::weak_ptr<State> weak = state_;
    stream->onTermination([weak, key] {
        async::postToMain([weak, key] {
            if (auto state = weak.lock())
                state->observers.remove(key);
        });
    });
    co_return stream;
}

QCoro::Task<> InMemorySessionStore::reset()
{
    state_->session = Session::makeNew();
    co_return;
}

qsizetype InMemorySessionStore::observerCount() const { return state_->observers.size(); }

} // namespace tessary
