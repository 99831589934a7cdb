/*
 * Reads the boot-time clock and joins its seconds and nanoseconds into one nanosecond time point.
 */
#include "Async/ContinuousClock.h"

#include <time.h>

namespace tessary::async {

ContinuousClock::time_point ContinuousClock::now() noexcept
{
    timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

} // namespace tessary::async
