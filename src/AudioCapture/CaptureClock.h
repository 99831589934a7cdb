#pragma once

namespace tessary {

// The common time origin of the sources of one audio setup. Host time is the continuous clock in
// seconds; drivers stamp their buffers on the same clock.
struct CaptureClock {
    double origin = 0;

    // Reads the host clock.
    CaptureClock();
    explicit CaptureClock(double origin) : origin(origin) { }

    static double hostSeconds();
    // One clock for the whole process, created on first use.
    static const CaptureClock& shared();

    bool operator==(const CaptureClock&) const = default;
};

} // namespace tessary
