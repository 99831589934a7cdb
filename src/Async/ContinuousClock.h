#pragma once

#include <chrono>

namespace tessary::async {

// Monotonic time that keeps counting while the computer sleeps (CLOCK_BOOTTIME).
struct ContinuousClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock, duration>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

} // namespace tessary::async
