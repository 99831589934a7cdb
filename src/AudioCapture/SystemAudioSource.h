#pragma once

#include "AudioCapture/CaptureSource.h"
#include "AudioCapture/SystemPulseDriver.h"

namespace tessary {

// The routes this build has for system audio: one, the PulseAudio record stream (PipeWire included).
enum class SystemAudioBackend { pulseAudio };

namespace SystemAudioBackendSelector {
inline SystemAudioBackend selectForCurrentSystem()
{
    return SystemAudioBackend::pulseAudio;
}
} // namespace SystemAudioBackendSelector

// The capture source of kind `system`: what the computer plays. A fresh driver for every run.
class SystemAudioSource : public CaptureSource {
    Q_OBJECT

public:
    explicit SystemAudioSource(CaptureClock clock, PulseDriverTiming timing = {}, CaptureSourceTiming sourceTiming = {},
                               QObject* parent = nullptr);
    SystemAudioSource(CaptureClock clock, DriverFactory makeDriver, CaptureSourceTiming sourceTiming = {},
                      QObject* parent = nullptr);
};

} // namespace tessary
