#pragma once

#include "Async/AsyncStream.h"
#include "Async/Post.h"

#include <QUuid>
#include <memory>
#include <utility>
#include <vector>

namespace tessary::async {

// The observers of one published value, each with a stream of its own keyed by a fresh UUID. A new
// observer's first element is the current value; an observer leaves the table when its consumer goes.
// Used on one thread (the owner's); removals that a termination triggers elsewhere are posted there.
template<class T>
class ObserverTable {
    using Entries = std::vector<std::pair<QUuid, std::shared_ptr<AsyncStream<T>>>>;

public:
    ObserverTable() : entries_(std::make_shared<Entries>()) { }

    std::shared_ptr<AsyncStream<T>> subscribe(const T& current)
    {
        auto stream = AsyncStream<T>::make(Buffering::Unbounded);
        const QUuid id = QUuid::createUuid();
        // The first element and the registration happen in one step, so no change falls between them.
        stream->yield(current);
        entries_->emplace_back(id, stream);
        stream->onTermination([weak = std::weak_ptr<Entries>(entries_), id, ctx = detail::threadContext()] {
            detail::post(ctx, [weak, id] {
                if (auto entries = weak.lock())
                    std::erase_if(*entries, [&id](const auto& entry) { return entry.first == id; });
            });
        });
        return stream;
    }

    void publish(const T& value)
    {
        for (const auto& entry : *entries_)
            entry.second->yield(value);
    }

    // Ends every observer's stream (they leave the table as their consumers finish).
    void finishAll()
    {
        for (const auto& entry : *entries_)
            entry.second->finish();
    }

    std::size_t size() const { return entries_->size(); }

private:
    std::shared_ptr<Entries> entries_;
};

} // namespace tessary::async
