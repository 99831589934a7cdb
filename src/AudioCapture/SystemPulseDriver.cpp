#include "AudioCapture/SystemPulseDriver.h"

#include "Async/Async.h"
#include "AudioCapture/CaptureTexts.h"
#include "AudioCapture/ZeroBytes.h"
#include "Localization/Localizer.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

namespace tessary {

namespace {

using namespace std::chrono;
// The value of a step that gives nothing (QCoro's task cannot carry std::monostate).
using Done = SystemPulseDriver::Done;
using async::ContinuousClock;

template <class T> using Outcome = std::variant<T, std::exception_ptr>;

nanoseconds clockNow()
{
    return ContinuousClock::now().time_since_epoch();
}

// Runs body on the worker thread and hands back its outcome on the awaiting thread.
template <class T>
QCoro::Task<Outcome<T>> runStep(std::shared_ptr<PulseAudioAPI> api, std::shared_ptr<StepQueue> queue,
    std::function<T(PulseAudioAPI&)> body)
{
    async::OneShot<Outcome<T>> done;
    queue->post([api, body, done]() mutable {
        try {
            done.fire(Outcome<T>(std::in_place_index<0>, body(*api)));
        } catch (...) {
            done.fire(Outcome<T>(std::in_place_index<1>, std::current_exception()));
        }
    });
    auto outcome = co_await done.wait();
    co_return std::move(*outcome);
}

bool allZero(const PCMBuffer& buffer)
{
    for (const QByteArray& plane : buffer.planes)
        if (!zeroBytes(plane.constData(), plane.size()))
            return false;
    return true;
}

// A limit shown to the user is rounded up: 0.5 s reads "1 s", never "0 s".
qint64 wholeSeconds(nanoseconds d)
{
    return std::chrono::ceil<seconds>(d).count();
}

QCoro::Task<> watchdogLoop(std::stop_token st, std::shared_ptr<SystemPulseDriver::Sink> sink,
    PulseDriverTiming timing, SystemPulseDriver::Log log, CaptureCallbacks callbacks)
{
    co_await async::sleepFor(timing.noCallbackAfter, st);
    if (st.stop_requested())
        co_return;
    std::int64_t count = 0;
    {
        std::lock_guard guard(sink->lock);
        count = sink->callbacks;
    }
    if (count == 0) {
        log(QStringLiteral("[system-pulse] the record stream delivered nothing within %1 s after start.")
                .arg(SystemPulseDriver::decimalSeconds(timing.noCallbackAfter)));
        callbacks.fail(AudioSourceError::failed(Localizer::string(
            QString::fromUtf8(CaptureTexts::noData), { wholeSeconds(timing.noCallbackAfter), pulseHint() })));
        co_return;
    }
    co_await async::sleepFor(
        std::max(nanoseconds::zero(), timing.silenceWarningAfter - timing.noCallbackAfter), st);
    if (st.stop_requested())
        co_return;
    bool signal = false;
    {
        std::lock_guard guard(sink->lock);
        signal = sink->signal;
        sink->signalWatched = false;
    }
    if (!signal)
        log(QStringLiteral(
            "[system-pulse] warning: only zero buffers within %1 s (system silence, or an output that "
            "plays nothing).")
                .arg(SystemPulseDriver::decimalSeconds(timing.silenceWarningAfter)));
}

} // namespace

SystemPulseDriver::SystemPulseDriver(std::shared_ptr<PulseAudioAPI> api, PulseDriverTiming timing, Log log)
    : api_(std::move(api))
    , queue_(std::make_shared<StepQueue>())
    , timing_(timing)
    , log_(std::move(log))
{
}

// Whatever is still open is released on the worker, after the steps already queued.
SystemPulseDriver::~SystemPulseDriver()
{
    if (watchdog_)
        watchdog_->cancel();
    if (sink_) {
        std::lock_guard guard(sink_->lock);
        sink_->active = false;
    }
    if (contextConnected_ || streamCreated_)
        queue_->post([api = api_] {
            api->releaseStream();
            api->disconnectContext();
        });
}

QString SystemPulseDriver::decimalSeconds(nanoseconds d)
{
    QString text = QString::number(duration<double>(d).count(), 'g', 15);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

template <class T>
QCoro::Task<T> SystemPulseDriver::call(PulseStep step, bool awaitsPermission,
    std::optional<nanoseconds> timeout, std::function<void(T)> onLate, std::function<T(PulseAudioAPI&)> body,
    std::stop_token st)
{
    const nanoseconds limit
        = timeout ? *timeout : (awaitsPermission ? timing_.startCallTimeout : timing_.callTimeout);
    auto api = api_;
    auto queue = queue_;
    std::function<QCoro::Task<Outcome<T>>()> op = [api, queue, body] { return runStep<T>(api, queue, body); };
    std::function<void(Outcome<T>)> late = [onLate](Outcome<T> outcome) {
        if (onLate && outcome.index() == 0)
            onLate(std::get<0>(std::move(outcome)));
    };
    auto outcome = co_await async::awaitWithTimeout<Outcome<T>>(limit, true, st, late, op);
    if (!outcome) {
        if (st.stop_requested())
            throw async::Cancelled {};
        throw PulseTimeout(step, limit);
    }
    if (outcome->index() == 1)
        std::rethrow_exception(std::get<1>(*outcome));
    co_return std::get<0>(std::move(*outcome));
}

// For a late result: the driver may be gone by then, so only the worker and the operations are held.
std::function<void(Done)> SystemPulseDriver::releaseLate(std::function<void(PulseAudioAPI&)> body)
{
    return [api = api_, queue = queue_, body](Done) {
        queue->post([api, body] {
            try {
                body(*api);
            } catch (...) {
            }
        });
    };
}

QCoro::Task<void> SystemPulseDriver::start(CaptureCallbacks callbacks)
{
    if (stopped_)
        throw async::Cancelled {};
    auto self = shared_from_this();
    startTask_ = async::spawn(
        this, [self, callbacks](std::stop_token st) -> QCoro::Task<> { return self->run(st, callbacks); });
    const auto task = *startTask_;
    co_await task.join();
}

QCoro::Task<void> SystemPulseDriver::run(std::stop_token st, CaptureCallbacks callbacks)
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await build(st, callbacks);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    co_await teardown();
    if (st.stop_requested() || stopped_)
        throw async::Cancelled {};
    try {
        std::rethrow_exception(failure);
    } catch (const PulseCallError& e) {
        log_(QStringLiteral("[system-pulse] PulseAudio error: step %1, error %2")
                 .arg(rawValue(e.step), describePulseError(e.code)));
        throw mapPulseError(e);
    } catch (const PulseTimeout& e) {
        log_(QStringLiteral(
            "[system-pulse] step %1 did not return within %2 seconds; the call finishes in the "
            "background, what it created will be released.")
                 .arg(rawValue(e.step), decimalSeconds(e.after)));
        throw AudioSourceError::failed(Localizer::string(QString::fromUtf8(CaptureTexts::didNotRespond),
            { rawValue(e.step), wholeSeconds(e.after), pulseHint() }));
    } catch (const async::Cancelled&) {
        throw;
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& e) {
        throw AudioSourceError::failed(Localizer::string(
            QStringLiteral("Could not start system audio capture: %1$@"), { QString::fromUtf8(e.what()) }));
    }
}

QCoro::Task<void> SystemPulseDriver::build(std::stop_token st, CaptureCallbacks callbacks)
{
    const auto check = [this, &st] {
        if (st.stop_requested() || stopped_)
            throw async::Cancelled {};
    };
    check();

    const auto lateContext = releaseLate([](PulseAudioAPI& api) { api.disconnectContext(); });
    std::function<Done(PulseAudioAPI&)> connect = [](PulseAudioAPI& api) {
        api.connectContext();
        return Done {};
    };
    co_await call<Done>(PulseStep::connectContext, true, std::nullopt, lateContext, connect, st);
    contextConnected_ = true;
    check();

    std::function<QString(PulseAudioAPI&)> find = [](PulseAudioAPI& api) { return api.findMonitor(); };
    const QString monitor = co_await call<QString>(PulseStep::findMonitor, false, std::nullopt, {}, find, st);
    check();

    std::function<PCMFormat(PulseAudioAPI&)> read
        = [monitor](PulseAudioAPI& api) { return api.readFormat(monitor); };
    const PCMFormat format
        = co_await call<PCMFormat>(PulseStep::readFormat, false, std::nullopt, {}, read, st);
    check();
    if (!(format.sampleRate > 0) || !std::isfinite(format.sampleRate) || format.channels <= 0)
        throw AudioSourceError::failed(
            Localizer::string(QString::fromUtf8(CaptureTexts::unsupportedFormat), { pulseHint() }));

    auto sink = std::make_shared<Sink>();
    sink_ = sink;
    const auto lateStream = releaseLate([](PulseAudioAPI& api) { api.releaseStream(); });
    std::function<Done(PulseAudioAPI&)> create = [format](PulseAudioAPI& api) {
        api.createStream(format);
        return Done {};
    };
    co_await call<Done>(PulseStep::createStream, false, std::nullopt, lateStream, create, st);
    streamCreated_ = true;
    check();

    PulseHandlers handlers;
    handlers.audio = [sink, pcm = callbacks.pcm](const PCMBuffer& buffer, double hostSeconds) {
        bool search = false;
        {
            std::lock_guard guard(sink->lock);
            if (!sink->active)
                return;
            ++sink->callbacks;
            search = sink->signalWatched && !sink->signal;
        }
        if (search && !allZero(buffer)) {
            std::lock_guard guard(sink->lock);
            sink->signal = true;
        }
        pcm(buffer, hostSeconds);
    };
    handlers.broken = [sink, fail = callbacks.fail](const QString& text) {
        {
            std::lock_guard guard(sink->lock);
            if (!sink->active)
                return;
        }
        fail(AudioSourceError::failed(
            Localizer::string(QStringLiteral("System audio capture stopped: %1$@"), { text })));
    };
    std::function<Done(PulseAudioAPI&)> install = [handlers](PulseAudioAPI& api) {
        api.installCallbacks(handlers);
        return Done {};
    };
    co_await call<Done>(PulseStep::installCallbacks, false, std::nullopt, {}, install, st);
    check();

    {
        std::lock_guard guard(sink->lock);
        sink->didStart = true;
    }
    const auto lateConnect = releaseLate([](PulseAudioAPI& api) {
        api.disconnectStream();
        api.releaseStream();
    });
    std::function<Done(PulseAudioAPI&)> connectRecord = [monitor](PulseAudioAPI& api) {
        api.connectStream(monitor);
        return Done {};
    };
    co_await call<Done>(PulseStep::connectStream, true, std::nullopt, lateConnect, connectRecord, st);
    check();

    watchdog_ = async::spawn(this, &watchdogLoop, sink, timing_, log_, callbacks);
}

QCoro::Task<void> SystemPulseDriver::stop()
{
    auto self = shared_from_this();
    const auto began = clockNow();
    log_(QStringLiteral("[system-capture] stop: enter"));
    stopped_ = true;
    if (startTask_) {
        const auto task = *startTask_;
        task.cancel();
        try {
            co_await task.join();
        } catch (...) {
        }
        startTask_.reset();
    }
    co_await teardown();
    log_(QStringLiteral("[system-capture] stop: exit after %1 seconds")
             .arg(decimalSeconds(clockNow() - began)));
}

QCoro::Task<void> SystemPulseDriver::teardown()
{
    auto self = shared_from_this();
    if (teardownTask_) {
        const auto running = *teardownTask_;
        try {
            co_await running.join();
        } catch (...) {
        }
        co_return;
    }
    const auto task = async::spawn(this, [self]() -> QCoro::Task<> { return self->performTeardown(); });
    teardownTask_ = task;
    try {
        co_await task.join();
    } catch (...) {
    }
    if (teardownTask_ && *teardownTask_ == task)
        teardownTask_.reset();
}

QCoro::Task<void> SystemPulseDriver::performTeardown()
{
    auto self = shared_from_this();
    if (watchdog_) {
        watchdog_->cancel();
        watchdog_.reset();
    }
    const auto sink = std::move(sink_);
    sink_.reset();
    bool didStart = false;
    if (sink) {
        std::lock_guard guard(sink->lock);
        sink->active = false; // no block is delivered from here on
        didStart = sink->didStart;
    }
    bool exhausted = false;
    const auto deadline = clockNow() + timing_.teardownBudget;
    if (streamCreated_) {
        streamCreated_ = false;
        if (didStart)
            exhausted = co_await teardownStep(PulseStep::disconnectStream, exhausted, deadline,
                [](PulseAudioAPI& api) { api.disconnectStream(); });
        exhausted = co_await teardownStep(
            PulseStep::releaseStream, exhausted, deadline, [](PulseAudioAPI& api) { api.releaseStream(); });
    }
    if (contextConnected_) {
        contextConnected_ = false;
        exhausted = co_await teardownStep(PulseStep::disconnectContext, exhausted, deadline,
            [](PulseAudioAPI& api) { api.disconnectContext(); });
    }
}

QCoro::Task<bool> SystemPulseDriver::teardownStep(
    PulseStep step, bool exhausted, nanoseconds deadline, std::function<void(PulseAudioAPI&)> body)
{
    auto self = shared_from_this();
    const nanoseconds remaining = deadline - clockNow();
    if (!exhausted) {
        if (remaining > nanoseconds::zero()) {
            std::function<Done(PulseAudioAPI&)> timed = [body](PulseAudioAPI& api) {
                body(api);
                return Done {};
            };
            try {
                co_await call<Done>(step, false, std::min(remaining, timing_.callTimeout), {}, timed, {});
            } catch (const PulseTimeout&) {
                exhausted = true;
            } catch (...) {
            }
            if (exhausted)
                log_(QStringLiteral(
                    "[system-pulse] teardown: step %1 did not return in the allotted time; the "
                    "remaining steps continue in the background.")
                         .arg(rawValue(step)));
            co_return exhausted;
        }
        log_(
            QStringLiteral("[system-pulse] teardown: total budget %1 seconds exhausted; step %2 and the rest "
                           "continue in the background.")
                .arg(decimalSeconds(timing_.teardownBudget), rawValue(step)));
    }
    // In order behind whatever still runs on the worker; nobody waits for it.
    queue_->post([api = api_, body] {
        try {
            body(*api);
        } catch (...) {
        }
    });
    co_return true;
}

} // namespace tessary
