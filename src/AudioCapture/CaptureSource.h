#pragma once

#include "Async/ObserverTable.h"
#include "Async/TaskHandle.h"
#include "AudioCapture/AudioLevel.h"
#include "AudioCapture/CaptureClock.h"
#include "AudioCapture/CaptureDriver.h"
#include "AudioCapture/CaptureStatus.h"
#include "AudioCapture/FramePipeline.h"

#include <QObject>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tessary {

struct CaptureSourceTiming {
    std::chrono::nanoseconds teardownWaitTimeout = std::chrono::seconds(5);
    std::chrono::nanoseconds meterPeriod = std::chrono::milliseconds(100);
};

// The state machine behind every real audio source: one run at a time over a pluggable driver, a
// published status and level meter, and starts and stops that are safe against overlapping calls and
// late driver reports. Main thread only.
class CaptureSource : public QObject, public AudioSource {
    Q_OBJECT

public:
    using DriverFactory = std::function<std::shared_ptr<CaptureDriver>()>;

    static constexpr std::size_t frameBuffer = 50;

    CaptureSource(AudioSourceKind kind, CaptureClock clock, DriverFactory makeDriver,
                  CaptureSourceTiming timing = {}, QObject* parent = nullptr);
    ~CaptureSource() override;

    CaptureStatus status() const { return status_; }
    AudioLevel level() const { return level_; }

    AudioSourceKind kind() const override { return kind_; }
    QCoro::Task<AudioSourceState> state() override;
    QCoro::Task<AudioSourceStateStream> stateUpdates() override;
    QCoro::Task<AudioFrameStream> start() override;
    QCoro::Task<void> stop() override;

signals:
    void statusChanged();
    void levelChanged();

protected:
    void cancelPendingStart(QUuid id);
    QCoro::Task<void> finish(QUuid id, std::optional<AudioSourceError> error);
    void publish(CaptureStatus status);
    // Flushes the current run's partial frame, resets its conversion and publishes silence as the level;
    // the next block starts after a gap. Nothing without a run.
    void suspendCurrentRun();

private:
    struct Run {
        QUuid id;
        std::shared_ptr<CaptureDriver> driver;
        std::shared_ptr<FramePipeline> pipe;
        std::optional<AudioSourceError> error;
    };

    void setLevel(AudioLevel level);
    void startMeter(std::shared_ptr<Run> run);
    static QCoro::Task<> meterLoop(std::stop_token st, std::weak_ptr<CaptureSource*> self, std::shared_ptr<Run> run,
                                   std::chrono::nanoseconds period);
    // Schedules finish(id, error) on the main thread, only while this source exists.
    static void scheduleFinish(std::weak_ptr<CaptureSource*> self, QUuid id, std::optional<AudioSourceError> error);

    const AudioSourceKind kind_;
    CaptureStatus status_;
    AudioLevel level_;
    const CaptureClock clock_;
    const DriverFactory makeDriver_;
    const CaptureSourceTiming timing_;
    async::ObserverTable<AudioSourceState> observers_;
    std::optional<QUuid> pendingStart_;
    std::shared_ptr<Run> current_;
    std::optional<async::TaskHandle<>> teardown_;
    std::optional<async::TaskHandle<>> meter_;
    // Handlers on other threads and posted work hold this weakly; it dies with the source.
    std::shared_ptr<CaptureSource*> alive_;
};

} // namespace tessary
