/*
 * Replaces Qt's own quit with a stop of the run that has a time limit, followed by one exit. The
 * event filter on the application object turns a Quit event into request(), which starts the limit
 * timer and then spawns the stop as a coroutine. Timer and coroutine both end in exitNow(), where
 * `exited_` lets only the first through.
 */
#include "TessaryUI/App/AppQuit.h"

#include "Async/ContinuousClock.h"
#include "Async/TaskHandle.h"
#include "Core/DiagnosticLog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

namespace tessary {

AppQuit::AppQuit(std::function<QCoro::Task<>()> stopRun, std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent)
    , stopRun_(std::move(stopRun))
    , limit_(limit)
{
    QCoreApplication::instance()->installEventFilter(this);
}

AppQuit::~AppQuit()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool AppQuit::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
        // Accepted: the platform's termination request counts as done, no window is asked to close.
        event->accept();
        request();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void AppQuit::request()
{
    if (quitting_)
        return;
    quitting_ = true;
    DiagnosticLog::write(QStringLiteral("[quit] quitting"));
    // Precise: a coarse timer may fire 5 % early.
    QTimer::singleShot(
        limit_, Qt::PreciseTimer, this, [this] { exitNow("the run's stop was cut at the limit"); });
    if (!stopRun_) {
        exitNow("nothing to stop");
        return;
    }
    // The stop may outlive this object, so the coroutine keeps its own copy of the function and a
    // QPointer that it checks before touching the object again.
    auto body = [self = QPointer<AppQuit>(this), stop = stopRun_]() -> QCoro::Task<> {
        const auto began = async::ContinuousClock::now();
        try {
            co_await stop();
        } catch (...) {
            // The exception ends here, so a failed stop goes on to exit at once instead of waiting
            // for the limit.
            DiagnosticLog::write(QStringLiteral("[quit] the run's stop failed"));
        }
        if (!self)
            co_return;
        const std::chrono::duration<double> took = async::ContinuousClock::now() - began;
        DiagnosticLog::write(QStringLiteral("[quit] the run's stop took %1 s").arg(took.count(), 0, 'f', 3));
        self->exitNow("the run is stopped");
    };
    async::spawn(this, std::move(body));
}

void AppQuit::exitNow(const char* why)
{
    // With a limit of 2000 ms and a stop that takes 2.4 s, the timer exits at 2 s and the
    // coroutine's later call returns here.
    if (exited_)
        return;
    exited_ = true;
    DiagnosticLog::write(QStringLiteral("[quit] exiting: ") + QLatin1String(why));
    emit exiting();
    // exit(), not quit(): quit() would be the close of every window again.
    QCoreApplication::exit(0);
}

} // namespace tessary
