#pragma once

#include "Async/SerialExecutor.h"
#include "Async/TaskHandle.h"
#include "AudioCapture/CaptureDriver.h"
#include "AudioCapture/MicrophoneDevices.h"
#include "AudioCapture/MicrophoneHardwareObservation.h"
#include "AudioCapture/MicrophoneRecorder.h"
#include "AudioCapture/MicrophoneRestartPolicy.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tessary {

struct MicrophoneTiming {
    // A burst of hardware notifications leads to one recovery this long after the last.
    std::chrono::nanoseconds recoveryDebounce = std::chrono::milliseconds(400);
    int maxRestarts = 5;
    std::chrono::nanoseconds restartWindow = std::chrono::seconds(30);
    std::chrono::nanoseconds firstRestartDelay = std::chrono::milliseconds(500);
    std::chrono::nanoseconds maxRestartDelay = std::chrono::seconds(4);
};

// Records one capture run from a PulseAudio source (the chosen one, or the default), follows the hardware
// and rebuilds the capture when its input is gone or changed, under a restart budget. Main thread; the
// server is only called on the driver's own worker thread. Create it with std::make_shared.
class MicrophoneDriver : public CaptureDriver, public std::enable_shared_from_this<MicrophoneDriver> {
public:
    using Log = std::function<void(const QString&)>;

    explicit MicrophoneDriver(std::optional<QString> preferredID, MicrophoneTiming timing = {}, Log log = {});
    ~MicrophoneDriver() override;

    QCoro::Task<void> start(CaptureCallbacks callbacks) override;
    QCoro::Task<void> stop() override;

    bool pause();
    QCoro::Task<void> resume();
    bool isPaused() const { return isPaused_; }
    bool isActive() const { return isActive_; }
    const std::optional<MicrophoneDevices::Device>& selected() const { return selected_; }

    void scheduleRecovery(QString reason);

    // Tests: runs on the main thread in every build, after the device is chosen and before its stream starts.
    void setAfterDeviceChoice(std::function<void()> step) { afterDeviceChoice_ = std::move(step); }

private:
    QCoro::Task<void> buildCapture();
    // The capture on the device chosen now, and a probe taken once it runs.
    QCoro::Task<MicrophoneProbe> buildOnce();
    QCoro::Task<MicrophoneProbe> probe();
    // The reason the input is not intact (and its log line written), or nothing.
    std::optional<AudioSourceError> verifyInput(const MicrophoneProbe& probe);
    bool isHealthy(const MicrophoneProbe& probe);
    QString diagnostics(const MicrophoneProbe& probe) const;
    static QCoro::Task<void> recover(std::stop_token st, std::weak_ptr<MicrophoneDriver> self, QString reason);
    void releaseEngine();
    void tearDown();
    void write(const QString& line) const;

    const std::optional<QString> preferredID_;
    const MicrophoneTiming timing_;
    const Log log_;
    std::shared_ptr<async::SerialExecutor> executor_;
    std::shared_ptr<MicrophoneRecorder> recorder_;
    std::shared_ptr<MicrophoneTap> tap_;
    std::optional<MicrophoneDevices::Device> selected_;
    std::vector<std::shared_ptr<MicrophoneHardwareObservation>> hardwareObservers_;
    bool isActive_ = true;
    bool isPaused_ = false;
    std::optional<CaptureCallbacks> callbacks_;
    std::optional<PCMFormat> builtFormat_;
    bool needsRebuild_ = false;
    std::optional<async::TaskHandle<>> recoveryTask_;
    MicrophoneRestartPolicy policy_;
    std::function<void()> afterDeviceChoice_;
};

} // namespace tessary
