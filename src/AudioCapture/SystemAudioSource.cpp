#include "AudioCapture/SystemAudioSource.h"

#include "AudioCapture/SystemPulseAudioAPI.h"

namespace tessary {

SystemAudioSource::SystemAudioSource(CaptureClock clock, PulseDriverTiming timing, CaptureSourceTiming sourceTiming,
                                     QObject* parent)
    : CaptureSource(
        AudioSourceKind::system, clock,
        [timing]() -> std::shared_ptr<CaptureDriver> {
            return std::make_shared<SystemPulseDriver>(std::make_shared<SystemPulseAudioAPI>(), timing);
        },
        sourceTiming, parent)
{
}

SystemAudioSource::SystemAudioSource(CaptureClock clock, DriverFactory makeDriver, CaptureSourceTiming sourceTiming,
                                     QObject* parent)
    : CaptureSource(AudioSourceKind::system, clock, std::move(makeDriver), sourceTiming, parent)
{
}

} // namespace tessary
