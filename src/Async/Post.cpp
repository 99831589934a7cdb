#include "Async/Post.h"

#include <QCoreApplication>
#include <QThread>
#include <memory>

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
// While the application object is being torn down nothing posted would run any more, and posting from
// a destructor that runs inside that teardown can block on Qt's posted-event lock.
bool canPost(QObject* ctx)
{
    return ctx && !QCoreApplication::closingDown();
}
} // namespace

void post(QObject* ctx, std::function<void()> f)
{
    if (canPost(ctx))
        QMetaObject::invokeMethod(ctx, std::move(f), Qt::QueuedConnection);
}

void postResume(QObject* ctx, std::coroutine_handle<> h)
{
    if (canPost(ctx))
        QMetaObject::invokeMethod(ctx, [h] { h.resume(); }, Qt::QueuedConnection);
}

} // namespace detail
} // namespace tessary::async
