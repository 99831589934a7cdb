#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace tessary {

// What views and the microphone source see of one input: a PulseAudio source that is not a monitor.
struct MicrophoneInputDevice {
    QString uniqueID; // the source's name, stable across restarts of the server
    QString name; // its description
    bool isDefault = false; // the server's default source

    bool operator==(const MicrophoneInputDevice&) const = default;
};

namespace MicrophoneDevices {

struct Device {
    std::uint32_t objectID = 0; // the source's index, valid while it exists
    MicrophoneInputDevice info;

    bool operator==(const Device&) const = default;
};

// The inputs sorted by name (case-insensitive, numbers by value), server order among equal names.
// Blocks on the server. Throws AudioSourceError::deviceUnavailable when the server cannot be asked.
std::vector<Device> list();

// "Could not get microphone information (PulseAudio, code %1$@)."
QString informationError(int code);

} // namespace MicrophoneDevices

} // namespace tessary
