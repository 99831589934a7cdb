#pragma once

#include <QObject>
#include <coroutine>
#include <functional>

namespace tessary::async {

// Runs f on the main thread's next event-loop turn.
void postToMain(std::function<void()> f);

namespace detail {

// The object whose thread a coroutine suspended on: the application object on the main thread, a
// per-thread object elsewhere. Resumptions are posted to it.
QObject* threadContext();

// Queues f on ctx's thread (never runs it inline).
void post(QObject* ctx, std::function<void()> f);

// Posts the resumption of h to ctx's thread.
void postResume(QObject* ctx, std::coroutine_handle<> h);

} // namespace detail
} // namespace tessary::async
