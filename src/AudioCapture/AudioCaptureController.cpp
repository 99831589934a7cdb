#include "AudioCapture/AudioCaptureController.h"

#include "Async/Async.h"

#include <QPointer>

namespace tessary {

AudioCaptureController::AudioCaptureController(CaptureClock clock, QObject* parent)
    : AudioCaptureController(std::make_shared<SystemAudioSource>(clock), std::make_shared<MicrophoneSource>(clock), parent)
{
}

AudioCaptureController::AudioCaptureController(std::shared_ptr<SystemAudioSource> system,
                                               std::shared_ptr<MicrophoneSource> microphone, QObject* parent)
    : QObject(parent), system_(std::move(system)), microphone_(std::move(microphone))
{
    // Connections to this object end with it.
    for (CaptureSource* s : {static_cast<CaptureSource*>(system_.get()), static_cast<CaptureSource*>(microphone_.get())}) {
        connect(s, &CaptureSource::statusChanged, this, &AudioCaptureController::changed);
        connect(s, &CaptureSource::levelChanged, this, &AudioCaptureController::changed);
    }
}

AudioCaptureController::~AudioCaptureController()
{
    if (deviceMonitor_)
        deviceMonitor_->cancel();
}

CaptureSource* AudioCaptureController::source(AudioSourceKind kind) const
{
    if (kind == AudioSourceKind::microphone)
        return microphone_.get();
    return system_.get();
}

QCoro::Task<AudioFrameStream> AudioCaptureController::start(AudioSourceKind kind)
{
    return source(kind)->start();
}

QCoro::Task<void> AudioCaptureController::stop(AudioSourceKind kind)
{
    return source(kind)->stop();
}

void AudioCaptureController::setDevices(std::vector<MicrophoneInputDevice> devices)
{
    devices_ = std::move(devices);
    emit devicesChanged();
}

void AudioCaptureController::monitorDevices()
{
    if (deviceMonitor_)
        return;
    auto updates = MicrophoneSource::deviceUpdates();
    QPointer<AudioCaptureController> self(this);
    deviceMonitor_ = async::spawn(this, [self, updates](std::stop_token st) -> QCoro::Task<> {
        return [](std::stop_token st, QPointer<AudioCaptureController> self, MicrophoneDeviceListStream updates)
                   -> QCoro::Task<> {
            for (;;) {
                auto list = co_await updates->next(st);
                if (!list || st.stop_requested())
                    co_return;
                if (self)
                    self->setDevices(std::move(*list));
            }
        }(st, self, updates);
    });
}

} // namespace tessary
