#pragma once

#include "Async/TaskHandle.h"
#include "AudioCapture/MicrophoneSource.h"
#include "AudioCapture/SystemAudioSource.h"

#include <QObject>

#include <memory>
#include <optional>
#include <vector>

namespace tessary {

// The two real audio sources of one audio setup on one capture clock, driven by kind; every change of
// either source is a change of the controller. Main thread.
class AudioCaptureController : public QObject {
    Q_OBJECT

public:
    explicit AudioCaptureController(CaptureClock clock, QObject* parent = nullptr);
    // Sources built by the caller (tests give them their own drivers or timings).
    AudioCaptureController(std::shared_ptr<SystemAudioSource> system, std::shared_ptr<MicrophoneSource> microphone,
                           QObject* parent = nullptr);
    ~AudioCaptureController() override;

    const std::shared_ptr<SystemAudioSource>& system() const { return system_; }
    const std::shared_ptr<MicrophoneSource>& microphone() const { return microphone_; }
    const std::vector<MicrophoneInputDevice>& devices() const { return devices_; }

    CaptureSource* source(AudioSourceKind kind) const;
    QCoro::Task<AudioFrameStream> start(AudioSourceKind kind);
    QCoro::Task<void> stop(AudioSourceKind kind);
    // Follows the microphone inputs into devices(); once. Throws AudioSourceError.
    void monitorDevices();

signals:
    // A source's status or level changed.
    void changed();
    void devicesChanged();

private:
    void setDevices(std::vector<MicrophoneInputDevice> devices);

    const std::shared_ptr<SystemAudioSource> system_;
    const std::shared_ptr<MicrophoneSource> microphone_;
    std::vector<MicrophoneInputDevice> devices_;
    std::optional<async::TaskHandle<>> deviceMonitor_;
};

} // namespace tessary
