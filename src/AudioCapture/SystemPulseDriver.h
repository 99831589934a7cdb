#pragma once

#include "Async/TaskHandle.h"
#include "AudioCapture/CaptureDriver.h"
#include "AudioCapture/PulseAudioAPI.h"
#include "AudioCapture/StepQueue.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tessary {

struct PulseDriverTiming {
    // Watchdog: no block at all after this long fails the run; only zero blocks after the second logs.
    std::chrono::nanoseconds noCallbackAfter = std::chrono::seconds(3);
    std::chrono::nanoseconds silenceWarningAfter = std::chrono::seconds(10);
    std::chrono::nanoseconds callTimeout = std::chrono::seconds(3);
    // connectContext and connectStream: the server may be starting up or busy.
    std::chrono::nanoseconds startCallTimeout = std::chrono::seconds(60);
    std::chrono::nanoseconds teardownBudget = std::chrono::seconds(4);
};

// Records the computer's output from the monitor of the default sink, in six timed steps that each run
// on one worker thread against a time limit, with a watchdog and a teardown of fixed total budget. Main
// thread; one driver serves one run. Create it with std::make_shared.
class SystemPulseDriver : public QObject,
                          public CaptureDriver,
                          public std::enable_shared_from_this<SystemPulseDriver> {
    Q_OBJECT

public:
    using Log = std::function<void(const QString&)>;

    explicit SystemPulseDriver(
        std::shared_ptr<PulseAudioAPI> api, PulseDriverTiming timing = {}, Log log = pulseLog);
    ~SystemPulseDriver() override;

    QCoro::Task<void> start(CaptureCallbacks callbacks) override;
    QCoro::Task<void> stop() override;

    // "3.0": seconds as the log lines write them.
    static QString decimalSeconds(std::chrono::nanoseconds d);

    // Shared with the record stream's thread; every field under `lock`.
    struct Sink {
        std::mutex lock;
        bool active = true;
        bool didStart = false;
        std::int64_t callbacks = 0;
        bool signal = false;
        // Until the watchdog has looked at `signal`: no block is searched for sound after that.
        bool signalWatched = true;
    };

private:
    template <class T>
    QCoro::Task<T> call(PulseStep step, bool awaitsPermission,
        std::optional<std::chrono::nanoseconds> timeout, std::function<void(T)> onLate,
        std::function<T(PulseAudioAPI&)> body, std::stop_token st);
    QCoro::Task<void> run(std::stop_token st, CaptureCallbacks callbacks);
    QCoro::Task<void> build(std::stop_token st, CaptureCallbacks callbacks);
    QCoro::Task<void> teardown();
    QCoro::Task<void> performTeardown();
    QCoro::Task<bool> teardownStep(PulseStep step, bool exhausted, std::chrono::nanoseconds deadline,
        std::function<void(PulseAudioAPI&)> body);

public:
    struct Done { };

private:
    std::function<void(Done)> releaseLate(std::function<void(PulseAudioAPI&)> body);

    std::shared_ptr<PulseAudioAPI> api_;
    std::shared_ptr<StepQueue> queue_;
    bool contextConnected_ = false;
    bool streamCreated_ = false;
    std::shared_ptr<Sink> sink_;
    std::optional<async::TaskHandle<>> startTask_;
    std::optional<async::TaskHandle<>> teardownTask_;
    std::optional<async::TaskHandle<>> watchdog_;
    bool stopped_ = false;
    const PulseDriverTiming timing_;
    const Log log_;
};

} // namespace tessary
