#pragma once

#include "AudioCapture/CaptureSource.h"
#include "AudioCapture/MicrophoneDevices.h"
#include "AudioCapture/MicrophoneDriver.h"

#include <memory>
#include <optional>
#include <vector>

namespace tessary {

using MicrophoneDeviceListStream = std::shared_ptr<async::AsyncStream<std::vector<MicrophoneInputDevice>>>;

// The capture source of kind `microphone`: the candidate's voice, from the chosen input or the default
// one, with pausing. A fresh driver for every run.
class MicrophoneSource : public CaptureSource {
    Q_OBJECT

public:
    explicit MicrophoneSource(CaptureClock clock, MicrophoneTiming timing = {}, CaptureSourceTiming sourceTiming = {},
                              QObject* parent = nullptr);

    // The inputs as the views list them. Throws AudioSourceError.
    static std::vector<MicrophoneInputDevice> availableDevices();
    // The current list at once, then a new one after every change of the inputs or the default; keeps only
    // the newest. Throws AudioSourceError when the server cannot be followed.
    static MicrophoneDeviceListStream deviceUpdates();

    std::optional<QString> selectedDeviceID() const { return selection_->uniqueID; }
    // Takes effect at the next start; none means the server's default input. Throws AudioSourceError.
    void selectDevice(std::optional<QString> uniqueID);

    bool isPaused() const;
    void pause();
    QCoro::Task<void> resume();

signals:
    void selectedDeviceIDChanged();
    void pausedChanged();

private:
    struct Selection {
        std::optional<QString> uniqueID;
        std::weak_ptr<MicrophoneDriver> driver;
    };

    MicrophoneSource(std::shared_ptr<Selection> selection, CaptureClock clock, MicrophoneTiming timing,
                     CaptureSourceTiming sourceTiming, QObject* parent);
    std::shared_ptr<MicrophoneDriver> runningDriver() const;

    std::shared_ptr<Selection> selection_;
};

} // namespace tessary
