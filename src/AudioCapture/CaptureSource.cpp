#include "AudioCapture/CaptureSource.h"

#include "Async/Async.h"
#include "Localization/Localizer.h"

#include <QCoreApplication>

namespace tessary {

namespace {

QCoro::Task<bool> waitEnd(async::TaskHandle<> task)
{
    try {
        co_await task.join();
    } catch (...) {
    }
    co_return true;
}

// Waits for a teardown at most `limit`; nothing cancels the wait or the teardown.
QCoro::Task<void> awaitTeardown(async::TaskHandle<> teardown, std::chrono::nanoseconds limit)
{
    std::function<QCoro::Task<bool>()> op = [teardown]() -> QCoro::Task<bool> { return waitEnd(teardown); };
    co_await async::awaitWithTimeout<bool>(limit, false, {}, {}, op);
}

} // namespace

CaptureSource::CaptureSource(AudioSourceKind kind, CaptureClock clock, DriverFactory makeDriver,
                             CaptureSourceTiming timing, QObject* parent)
    : QObject(parent), kind_(kind), clock_(clock), makeDriver_(std::move(makeDriver)), timing_(timing),
      alive_(std::make_shared<CaptureSource*>(this))
{
}

CaptureSource::~CaptureSource()
{
    alive_.reset();
    if (meter_)
        meter_->cancel();
    observers_.finishAll();
    if (current_) {
        current_->pipe->finish();
        auto driver = current_->driver;
        async::spawn(QCoreApplication::instance(), [driver]() -> QCoro::Task<> { return driver->stop(); });
    }
}

QCoro::Task<AudioSourceState> CaptureSource::state()
{
    co_return status_.state();
}

QCoro::Task<AudioSourceStateStream> CaptureSource::stateUpdates()
{
    co_return observers_.subscribe(status_.state());
}

void CaptureSource::publish(CaptureStatus status)
{
    status_ = std::move(status);
    observers_.publish(status_.state());
    emit statusChanged();
}

void CaptureSource::suspendCurrentRun()
{
    if (!current_)
        return;
    current_->pipe->suspend();
    setLevel(AudioLevel::silence());
}

void CaptureSource::setLevel(AudioLevel level)
{
    if (level == level_)
        return;
    level_ = level;
    emit levelChanged();
}

void CaptureSource::scheduleFinish(std::weak_ptr<CaptureSource*> self, QUuid id, std::optional<AudioSourceError> error)
{
    async::postToMain([self, id, error] {
        if (auto alive = self.lock()) {
            CaptureSource* source = *alive;
            async::spawn(source, [source, id, error]() -> QCoro::Task<> { return source->finish(id, error); });
        }
    });
}

QCoro::Task<AudioFrameStream> CaptureSource::start()
{
    std::weak_ptr<CaptureSource*> self = alive_;
    if (current_ || pendingStart_)
        throw AudioSourceError::alreadyRunning();
    const QUuid id = QUuid::createUuid();
    pendingStart_ = id;
    publish(CaptureStatus::starting());

    if (teardown_) {
        const auto previous = *teardown_;
        co_await awaitTeardown(previous, timing_.teardownWaitTimeout);
        if (self.expired())
            throw async::Cancelled {};
        // One that outlived the wait runs on in the background, forgotten.
        if (teardown_ && *teardown_ == previous)
            teardown_.reset();
    }
    if (pendingStart_ != id)
        throw async::Cancelled {};
    pendingStart_.reset();

    auto stream = async::AsyncStream<AudioFrame>::make(async::Buffering::Newest, frameBuffer);
    auto pipe = std::make_shared<FramePipeline>(kind_, clock_, stream);
    auto run = std::make_shared<Run>(Run {id, makeDriver_(), pipe, std::nullopt});
    current_ = run;

    // Only the consumer giving up ends the run from here; our own finish does not start another.
    stream->onTermination([self, id, weakPipe = std::weak_ptr<FramePipeline>(pipe)] {
        auto p = weakPipe.lock();
        if (p && p->isFinishing())
            return;
        scheduleFinish(self, id, std::nullopt);
    });

    CaptureCallbacks callbacks;
    callbacks.fail = [self, id](const AudioSourceError& error) { scheduleFinish(self, id, error); };
    callbacks.pcm = [pipe, fail = callbacks.fail](const PCMBuffer& buffer, double hostSeconds) {
        try {
            pipe->receive(buffer, hostSeconds);
        } catch (...) {
            fail(AudioSourceError::failed(Localizer::string(QStringLiteral("Could not convert the audio data."))));
        }
    };

    std::exception_ptr failure;
    try {
        co_await run->driver->start(callbacks);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self.expired())
        throw async::Cancelled {};

    if (current_ != run) {
        if (run->error)
            throw *run->error;
        throw async::Cancelled {};
    }
    if (!failure) {
        publish(CaptureStatus::running());
        startMeter(run);
        co_return stream;
    }

    bool cancelled = false;
    AudioSourceError mapped = AudioSourceError::failed(Localizer::string(QStringLiteral("Could not start audio capture.")));
    try {
        std::rethrow_exception(failure);
    } catch (const AudioSourceError& e) {
        mapped = e;
    } catch (const async::Cancelled&) {
        cancelled = true;
    } catch (...) {
    }
    if (cancelled) {
        co_await finish(id, std::nullopt);
        throw async::Cancelled {};
    }
    co_await finish(id, mapped);
    throw mapped;
}

void CaptureSource::startMeter(std::shared_ptr<Run> run)
{
    std::weak_ptr<CaptureSource*> self = alive_;
    const auto period = timing_.meterPeriod;
    meter_ = async::spawn(this, [self, run, period](std::stop_token st) -> QCoro::Task<> {
        return meterLoop(st, self, run, period);
    });
}

QCoro::Task<> CaptureSource::meterLoop(std::stop_token st, std::weak_ptr<CaptureSource*> self,
                                       std::shared_ptr<Run> run, std::chrono::nanoseconds period)
{
    // The pipeline's word that the newest frame's level is no longer the one shown.
    const auto changed = async::AsyncStream<bool>::make(async::Buffering::Newest, 1);
    for (;;) {
        if (st.stop_requested())
            co_return;
        auto alive = self.lock();
        if (!alive || (*alive)->current_ != run)
            co_return;
        const AudioLevel shown = run->pipe->level();
        (*alive)->setLevel(shown);
        alive.reset();
        const bool slept = co_await async::sleepFor(period, st);
        if (!slept)
            co_return;
        // While the level stays the one shown (the silence of a quiet call), a read each period would
        // publish nothing: the meter sleeps until a frame changes it, then reads at once.
        run->pipe->watchLevel(shown, [changed] { changed->yield(true); });
        const std::optional<bool> woken = co_await changed->next(st);
        if (!woken)
            co_return;
    }
}

QCoro::Task<void> CaptureSource::stop()
{
    std::weak_ptr<CaptureSource*> self = alive_;
    if (pendingStart_)
        cancelPendingStart(*pendingStart_);
    if (current_) {
        co_await finish(current_->id, std::nullopt);
        co_return;
    }
    if (teardown_)
        co_await awaitTeardown(*teardown_, timing_.teardownWaitTimeout);
}

void CaptureSource::cancelPendingStart(QUuid id)
{
    if (pendingStart_ != id)
        return;
    pendingStart_.reset();
    publish(CaptureStatus::stopped());
}

QCoro::Task<void> CaptureSource::finish(QUuid id, std::optional<AudioSourceError> error)
{
    std::weak_ptr<CaptureSource*> self = alive_;
    if (!current_ || current_->id != id)
        co_return;
    auto run = std::move(current_);
    current_.reset();
    run->error = error;
    if (meter_) {
        meter_->cancel();
        meter_.reset();
    }
    auto driver = run->driver;
    // Not tied to this object: the driver is stopped even when the source goes first.
    auto teardown = async::spawn(QCoreApplication::instance(), [driver]() -> QCoro::Task<> { return driver->stop(); });
    teardown_ = teardown;
    setLevel(AudioLevel::silence());
    if (!error)
        publish(CaptureStatus::stopped());
    else if (error->kind() == AudioSourceError::Kind::permissionDenied)
        publish(CaptureStatus::permissionDenied());
    else
        publish(CaptureStatus::failed(error->message()));
    run->pipe->finish();
    co_await teardown.join();
    if (self.expired())
        co_return;
    if (teardown_ && *teardown_ == teardown)
        teardown_.reset();
}

} // namespace tessary
