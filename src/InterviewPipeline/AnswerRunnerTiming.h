#pragma once

#include <chrono>

namespace tessary {

struct AnswerRunnerTiming {
    // How often waitUntilIdle() looks again.
    std::chrono::nanoseconds idlePoll = std::chrono::milliseconds(10);
};

} // namespace tessary
