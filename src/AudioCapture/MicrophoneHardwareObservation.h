#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tessary {

class MicrophonePulseConnection;

// What an observation follows on the sound server.
enum class MicrophoneHardwareProperty {
    devices, // a source appears or disappears
    deviceIsAlive, // the observed source disappears
    defaultInput, // the server's defaults change
};

// Keeps one subscription on the sound server for its lifetime; onChange runs on the main thread and never
// after the observation is gone. Create and destroy it off the sound server's threads.
class MicrophoneHardwareObservation {
public:
    // Throws AudioSourceError::deviceUnavailable when the server cannot be asked.
    MicrophoneHardwareObservation(std::uint32_t object, MicrophoneHardwareProperty property,
                                  std::function<void()> onChange);
    ~MicrophoneHardwareObservation();
    MicrophoneHardwareObservation(const MicrophoneHardwareObservation&) = delete;
    MicrophoneHardwareObservation& operator=(const MicrophoneHardwareObservation&) = delete;

    struct Target {
        std::uint32_t object;
        MicrophoneHardwareProperty property;
        std::weak_ptr<std::function<void()>> onChange;
    };

private:
    std::shared_ptr<std::function<void()>> onChange_;
    std::unique_ptr<Target> target_;
    std::unique_ptr<MicrophonePulseConnection> connection_;
};

} // namespace tessary
