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

void post(QObject* ctx, std::function<void()> f)
{
    QMetaObject::invokeMethod(ctx, std::move(f), Qt::QueuedConnection);
}

void postResume(QObject* ctx, std::coroutine_handle<> h)
{
    QMetaObject::invokeMethod(ctx, [h] { h.resume(); }, Qt::QueuedConnection);
}

} // namespace detail
} // namespace tessary::async
