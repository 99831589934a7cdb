#include "Async/Post.h"

#include <QCoreApplication>
#include <QThread>
#include <memory>

#if defined(__SANITIZE_THREAD__)
#define TESSARY_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSARY_THREAD_SANITIZER 1
#endif
#endif
#ifdef TESSARY_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace tessary::async {

void postToMain(std::function<void()> f)
{
    detail::post(QCoreApplication::instance(), std::move(f));
}

namespace detail {

QObject* threadContext()
{
    auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread())
        return app;
    thread_local std::unique_ptr<QObject> context = std::make_unique<QObject>();
    return context.get();
}

namespace {
// Qt's posted-event queue synchronises through locks inside Qt that ThreadSanitizer cannot see (Qt is not
// built with it): what the poster wrote before posting is seen by the posted call. Say so, per receiving
// thread as Qt's queues are, or every hand-off through the queue is reported as a race.
#ifdef TESSARY_THREAD_SANITIZER
void* queueOf(QObject* ctx)
{
    return ctx->thread();
}
void handOff(void* queue)
{
    __tsan_release(queue);
}
void takeOver()
{
    __tsan_acquire(QThread::currentThread());
}
#else
void* queueOf(QObject*)
{
    return nullptr;
}
void handOff(void*) { }
void takeOver() { }
#endif

// Marks the hand-off each time it is copied or moved. As the last member of a queued call it is built
// after everything else of the call, also inside the slot object that Qt fills in before posting it.
struct Mark {
    void* queue;
    explicit Mark(QObject* ctx)
        : queue(queueOf(ctx))
    {
        handOff(queue);
    }
    Mark(const Mark& o)
        : queue(o.queue)
    {
        handOff(queue);
    }
    Mark(Mark&& o) noexcept
        : queue(o.queue)
    {
        handOff(queue);
    }
    Mark& operator=(const Mark&) = delete;
    Mark& operator=(Mark&&) = delete;
};

// A queued call, run on its context's thread.
template <class F> struct Handed {
    F run;
    Mark mark;
    void operator()()
    {
        takeOver();
        run();
    }
};

// While the application object is being torn down nothing posted would run any more, and posting from
// a destructor that runs inside that teardown can block on Qt's posted-event lock.
bool canPost(QObject* ctx)
{
    return ctx && !QCoreApplication::closingDown();
}
} // namespace

void post(QObject* ctx, std::function<void()> f)
{
    if (!canPost(ctx))
        return;
    // f and what it holds end here, on ctx's thread: Qt frees the queued call itself on whichever thread
    // drops it last, which may be the poster's.
    auto run = [f = std::move(f)]() mutable {
        auto job = std::move(f);
        job();
    };
    QMetaObject::invokeMethod(
        ctx, Handed<decltype(run)> { std::move(run), Mark { ctx } }, Qt::QueuedConnection);
}

void postResume(QObject* ctx, std::coroutine_handle<> h)
{
    if (!canPost(ctx))
        return;
    auto run = [h] { h.resume(); };
    QMetaObject::invokeMethod(
        ctx, Handed<decltype(run)> { std::move(run), Mark { ctx } }, Qt::QueuedConnection);
}

} // namespace detail
} // namespace tessary::async
