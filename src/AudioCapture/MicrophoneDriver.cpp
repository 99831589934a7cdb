#include "AudioCapture/MicrophoneDriver.h"

#include "Async/Async.h"
#include "Core/DiagnosticLog.h"
#include "Localization/Localizer.h"

#include <QCoreApplication>

#include <pulse/error.h>

namespace tessary {

namespace {

using namespace std::chrono;

// Builds of one start or restart while the default input keeps changing under it.
constexpr int buildsForAMovingDefault = 3;

QString text(const char* english)
{
    return Localizer::string(QString::fromUtf8(english));
}

QString idOr(const std::optional<std::uint32_t>& id, const char* none)
{
    return id ? QString::number(*id) : QString::fromLatin1(none);
}

QString boolText(bool on)
{
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

double uptime()
{
    return duration<double>(async::ContinuousClock::now().time_since_epoch()).count();
}

} // namespace

MicrophoneDriver::MicrophoneDriver(std::optional<QString> preferredID, MicrophoneTiming timing, Log log)
    : preferredID_(std::move(preferredID)), timing_(timing), log_(std::move(log)),
      executor_(std::make_shared<async::SerialExecutor>())
{
    policy_.maxAttempts = timing.maxRestarts;
    policy_.window = duration<double>(timing.restartWindow).count();
    policy_.firstDelay = timing.firstRestartDelay;
    policy_.maxDelay = timing.maxRestartDelay;
}

MicrophoneDriver::~MicrophoneDriver()
{
    tearDown();
}

void MicrophoneDriver::write(const QString& line) const
{
    if (log_)
        log_(line);
    else
        DiagnosticLog::write(line);
}

QCoro::Task<void> MicrophoneDriver::start(CaptureCallbacks callbacks)
{
    auto self = shared_from_this();
    // The sound server has no per-application microphone permission: access counts as granted.
    write(QStringLiteral("[mic] start: microphone access: authorized"));
    if (!isActive_)
        throw async::Cancelled {};
    callbacks_ = std::move(callbacks);
    try {
        co_await buildCapture();
        const MicrophoneProbe p = co_await probe();
        write(QStringLiteral("[mic] capture started: ") + diagnostics(p));
    } catch (const AudioSourceError& e) {
        write(QStringLiteral("[mic] start failed: ") + e.message());
        tearDown();
        throw;
    } catch (...) {
        tearDown();
        throw;
    }
}

QCoro::Task<void> MicrophoneDriver::buildCapture()
{
    auto self = shared_from_this();
    for (int build = 1;; ++build) {
        const MicrophoneProbe p = co_await buildOnce();
        const std::optional<AudioSourceError> error = verifyInput(p);
        if (!error)
            co_return;
        // The default changed between the choice of the device and the start of its stream: a source that
        // follows the default follows the new one, unless it keeps changing.
        if (preferredID_ || !p.alive || build == buildsForAMovingDefault)
            throw *error;
        write(QStringLiteral("[mic] the default input changed during the start: starting on the new default"));
        releaseEngine();
    }
}

QCoro::Task<MicrophoneProbe> MicrophoneDriver::buildOnce()
{
    auto self = shared_from_this();
    if (!callbacks_)
        throw async::Cancelled {};
    const CaptureCallbacks callbacks = *callbacks_;
    auto listJob = [] { return MicrophoneDevices::list(); };
    const auto devices = co_await executor_->run(listJob);
    if (!isActive_)
        throw async::Cancelled {};
    std::optional<MicrophoneDevices::Device> chosen;
    for (const auto& d : devices)
        if (preferredID_ ? d.info.uniqueID == *preferredID_ : d.info.isDefault) {
            chosen = d;
            break;
        }
    if (!chosen)
        throw AudioSourceError::deviceUnavailable(preferredID_ ? text("The selected microphone is not connected.")
                                                               : text("There is no default microphone."));
    write(QStringLiteral("[mic] device: \"%1\" (id %2, %3)")
              .arg(chosen->info.name)
              .arg(chosen->objectID)
              .arg(preferredID_ ? QStringLiteral("selected") : QStringLiteral("default")));
    if (afterDeviceChoice_) {
        afterDeviceChoice_();
        if (!isActive_)
            throw async::Cancelled {};
    }

    auto recorder = std::make_shared<MicrophoneRecorder>();
    recorder_ = recorder;
    selected_ = chosen;
    PCMFormat format;
    try {
        const QString name = chosen->info.uniqueID;
        auto prepareJob = [recorder, name] { return recorder->prepare(name); };
        format = co_await executor_->run(prepareJob);
    } catch (const MicrophonePulseError&) {
        throw AudioSourceError::deviceUnavailable(
            Localizer::string(QStringLiteral("Could not select microphone \"%1$@\"."), {chosen->info.name}));
    }
    if (!isActive_ || recorder_ != recorder)
        throw async::Cancelled {};
    write(QStringLiteral("[mic] input: %1 Hz, channels %2").arg(static_cast<qint64>(format.sampleRate)).arg(format.channels));
    if (!(format.sampleRate > 0) || format.channels <= 0)
        throw AudioSourceError::deviceUnavailable(
            Localizer::string(QStringLiteral("Microphone \"%1$@\" does not provide an audio input."), {chosen->info.name}));

    auto tap = std::make_shared<MicrophoneTap>(callbacks);
    tap_ = tap;
    builtFormat_ = format;

    // The stream dying is this build's counterpart of an engine configuration change.
    std::weak_ptr<MicrophoneDriver> weak = self;
    auto broken = [weak] {
        async::postToMain([weak] {
            if (auto d = weak.lock())
                d->scheduleRecovery(QStringLiteral("audio engine configuration change"));
        });
    };
    try {
        auto startJob = [recorder, tap, broken] { recorder->start(tap, broken); };
        co_await executor_->run(startJob);
    } catch (const MicrophonePulseError& e) {
        throw AudioSourceError::failed(
            Localizer::string(QStringLiteral("Could not start microphone capture (code %1$@)."), {e.code}));
    }
    if (!isActive_ || recorder_ != recorder)
        throw async::Cancelled {};

    // Hardware: the device list, the chosen source, and without a choice the default input.
    auto onChange = [weak] {
        if (auto d = weak.lock())
            d->scheduleRecovery(QStringLiteral("audio hardware change"));
    };
    const std::uint32_t object = chosen->objectID;
    const bool followDefault = !preferredID_;
    auto observeJob = [object, followDefault, onChange] {
        std::vector<std::shared_ptr<MicrophoneHardwareObservation>> list;
        list.push_back(std::make_shared<MicrophoneHardwareObservation>(0, MicrophoneHardwareProperty::devices, onChange));
        list.push_back(std::make_shared<MicrophoneHardwareObservation>(object, MicrophoneHardwareProperty::deviceIsAlive, onChange));
        if (followDefault)
            list.push_back(std::make_shared<MicrophoneHardwareObservation>(0, MicrophoneHardwareProperty::defaultInput, onChange));
        return list;
    };
    auto observers = co_await executor_->run(observeJob);
    if (!isActive_ || recorder_ != recorder) {
        executor_->post([observers = std::move(observers)]() mutable { observers.clear(); });
        throw async::Cancelled {};
    }
    hardwareObservers_ = std::move(observers);

    const MicrophoneProbe p = co_await probe();
    if (!isActive_ || recorder_ != recorder)
        throw async::Cancelled {};
    co_return p;
}

QCoro::Task<MicrophoneProbe> MicrophoneDriver::probe()
{
    auto recorder = recorder_;
    std::optional<std::uint32_t> chosen;
    if (selected_)
        chosen = selected_->objectID;
    auto probeJob = [recorder, chosen] { return MicrophoneRecorder::probe(recorder.get(), chosen); };
    co_return co_await executor_->run(probeJob);
}

std::optional<AudioSourceError> MicrophoneDriver::verifyInput(const MicrophoneProbe& p)
{
    QString reason;
    if (!selected_ || !p.alive)
        reason = QStringLiteral("disconnected");
    else if (preferredID_ ? p.streamDevice == selected_->objectID : p.defaultInput == selected_->objectID)
        return std::nullopt;
    else
        reason = preferredID_ ? QStringLiteral("input rebound") : QStringLiteral("default changed");
    std::optional<std::uint32_t> selectedID;
    if (selected_)
        selectedID = selected_->objectID;
    write(QStringLiteral("[mic] input check: %1; selected=%2, stream.device=%3, default=%4, preferred=%5")
              .arg(reason, idOr(selectedID, "-"), idOr(p.streamDevice, "-"), idOr(p.defaultInput, "none"),
                   boolText(preferredID_.has_value())));
    if (reason == QLatin1String("disconnected"))
        return AudioSourceError::deviceUnavailable(text("The microphone was disconnected."));
    if (reason == QLatin1String("input rebound"))
        return AudioSourceError::deviceUnavailable(text("The audio input changed."));
    return AudioSourceError::deviceUnavailable(text("The system default microphone changed."));
}

bool MicrophoneDriver::isHealthy(const MicrophoneProbe& p)
{
    return recorder_ && p.running && !verifyInput(p) && p.currentFormat == builtFormat_;
}

QString MicrophoneDriver::diagnostics(const MicrophoneProbe& p) const
{
    std::optional<std::uint32_t> selectedID;
    if (selected_)
        selectedID = selected_->objectID;
    const QString built = builtFormat_ ? QString::number(static_cast<qint64>(builtFormat_->sampleRate)) : QStringLiteral("-");
    const QString now = p.currentFormat ? QString::number(static_cast<qint64>(p.currentFormat->sampleRate)) : QStringLiteral("-");
    return QStringLiteral("device %1, in engine %2, default %3, alive %4, rate %5->%6, engine.isRunning %7")
        .arg(idOr(selectedID, "-"), idOr(p.streamDevice, "-"), idOr(p.defaultInput, "none"),
             boolText(selected_ && p.alive), built, now, boolText(p.running));
}

void MicrophoneDriver::scheduleRecovery(QString reason)
{
    if (!isActive_)
        return;
    if (recoveryTask_)
        recoveryTask_->cancel();
    std::weak_ptr<MicrophoneDriver> weak = shared_from_this();
    const auto debounce = timing_.recoveryDebounce;
    recoveryTask_ = async::spawn(QCoreApplication::instance(),
                                 [weak, reason, debounce](std::stop_token st) -> QCoro::Task<> {
                                     return [](std::stop_token st, std::weak_ptr<MicrophoneDriver> weak, QString reason,
                                               nanoseconds debounce) -> QCoro::Task<> {
                                         co_await async::sleepFor(debounce, st);
                                         if (st.stop_requested() || weak.expired())
                                             co_return;
                                         co_await recover(st, weak, reason);
                                     }(st, weak, reason, debounce);
                                 });
}

QCoro::Task<void> MicrophoneDriver::recover(std::stop_token st, std::weak_ptr<MicrophoneDriver> weak, QString reason)
{
    auto self = weak.lock();
    if (!self || !self->isActive_)
        co_return;
    if (self->isPaused_) {
        self->needsRebuild_ = true;
        self->write(QStringLiteral("[mic] %1: capture paused, rebuilding on resume").arg(reason));
        co_return;
    }
    std::optional<AudioSourceError> lastError;
    self.reset();
    for (;;) {
        self = weak.lock();
        if (st.stop_requested() || !self || !self->callbacks_)
            co_return;
        const MicrophoneProbe p = co_await self->probe();
        if (st.stop_requested() || !self->isActive_)
            co_return;
        if (self->isHealthy(p)) {
            self->write(QStringLiteral("[mic] %1: input intact, no restart needed (%2)").arg(reason, self->diagnostics(p)));
            co_return;
        }
        self->write(QStringLiteral("[mic] %1: restart required (%2)").arg(reason, self->diagnostics(p)));
        const auto decision = self->policy_.registerAttempt(uptime());
        if (decision.giveUp) {
            const QString message = lastError ? lastError->message() : reason;
            self->write(QStringLiteral("[mic] recovery failed: %1 restarts in %2 s, reason: %3")
                            .arg(decision.attempts)
                            .arg(static_cast<qint64>(self->policy_.window))
                            .arg(message));
            const CaptureCallbacks callbacks = *self->callbacks_;
            self->tearDown();
            callbacks.fail(AudioSourceError::failed(
                Localizer::string(QStringLiteral("Cannot restore microphone capture: %1$@."), {message})));
            co_return;
        }
        if (decision.delay > nanoseconds::zero()) {
            self.reset();
            co_await async::sleepFor(decision.delay, st);
            self = weak.lock();
            if (!self || !self->isActive_ || st.stop_requested())
                co_return;
        }
        if (self->isPaused_) {
            self->needsRebuild_ = true;
            co_return;
        }
        self->write(QStringLiteral("[mic] restart %1/%2: %3").arg(decision.attempt).arg(self->policy_.maxAttempts).arg(reason));
        self->releaseEngine();
        try {
            co_await self->buildCapture();
            self->write(QStringLiteral("[mic] capture restarted"));
            co_return;
        } catch (const AudioSourceError& e) {
            self->write(QStringLiteral("[mic] restart failed: ") + e.message());
            lastError = e;
        } catch (...) {
            lastError = AudioSourceError::failed(text("Could not restart capture."));
        }
        self->releaseEngine();
        if (!self->isActive_)
            co_return;
        self.reset();
    }
}

bool MicrophoneDriver::pause()
{
    if (!recorder_ || !isActive_ || isPaused_)
        return false;
    if (tap_)
        tap_->setPaused(true);
    auto recorder = recorder_;
    executor_->post([recorder] { recorder->setCorked(true); });
    isPaused_ = true;
    return true;
}

QCoro::Task<void> MicrophoneDriver::resume()
{
    auto self = shared_from_this();
    if (!recorder_ || !isActive_ || !isPaused_)
        co_return;
    std::exception_ptr failure;
    try {
        bool rebuild = needsRebuild_;
        if (!rebuild) {
            const MicrophoneProbe p = co_await probe();
            rebuild = verifyInput(p).has_value();
        }
        if (rebuild && callbacks_) {
            write(QStringLiteral("[mic] resume: rebuilding capture (input changed during pause)"));
            releaseEngine();
            needsRebuild_ = false;
            try {
                co_await buildCapture();
            } catch (...) {
                releaseEngine();
                throw;
            }
        } else {
            auto recorder = recorder_;
            auto uncorkJob = [recorder] { recorder->setCorked(false); };
            co_await executor_->run(uncorkJob);
        }
        isPaused_ = false;
        if (tap_)
            tap_->setPaused(false);
    } catch (const AudioSourceError& e) {
        const auto callbacks = callbacks_;
        tearDown();
        if (callbacks)
            callbacks->fail(e);
        throw;
    }
}

QCoro::Task<void> MicrophoneDriver::stop()
{
    auto self = shared_from_this();
    const auto t0 = async::ContinuousClock::now();
    write(QStringLiteral("[mic] stop: enter"));
    tearDown();
    const double ms = duration<double, std::milli>(async::ContinuousClock::now() - t0).count();
    write(QStringLiteral("[mic] stop: exit after %1 ms").arg(ms, 0, 'f', 3));
    co_return;
}

void MicrophoneDriver::tearDown()
{
    isActive_ = false;
    isPaused_ = false;
    if (recoveryTask_) {
        recoveryTask_->cancel();
        recoveryTask_.reset();
    }
    releaseEngine();
}

void MicrophoneDriver::releaseEngine()
{
    // Observations and the stream are closed on the worker: it is never the sound server's thread.
    auto observers = std::move(hardwareObservers_);
    hardwareObservers_.clear();
    if (tap_)
        tap_->setPaused(true);
    auto recorder = std::move(recorder_);
    recorder_.reset();
    if (recorder || !observers.empty())
        executor_->post([recorder = std::move(recorder), observers = std::move(observers)]() mutable {
            observers.clear();
            if (recorder)
                recorder->close();
        });
    tap_.reset();
}

} // namespace tessary
