#include "AudioCapture/CaptureClock.h"

#include "Async/ContinuousClock.h"

#include <chrono>

namespace tessary {

CaptureClock::CaptureClock() : origin(hostSeconds()) { }

double CaptureClock::hostSeconds()
{
    return std::chrono::duration<double>(async::ContinuousClock::now().time_since_epoch()).count();
}

const CaptureClock& CaptureClock::shared()
{
    static const CaptureClock clock;
    return clock;
}

} // namespace tessary
