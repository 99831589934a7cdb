// The restart budget of the microphone's recovery, as a table of requests over time.
#include "AudioCapture/MicrophoneRestartPolicy.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

using Decision = MicrophoneRestartPolicy::Decision;

Decision restart(int attempt, std::chrono::nanoseconds delay)
{
    return Decision {false, attempt, delay, 0};
}

Decision giveUp(int attempts)
{
    return Decision {true, 0, {}, attempts};
}

struct Step {
    double now;
    Decision expected;
};

struct Case {
    const char* name;
    int maxAttempts;
    std::vector<Step> steps;
};

class MicrophoneRestartPolicyTest : public ::testing::TestWithParam<Case> { };

TEST_P(MicrophoneRestartPolicyTest, DecidesEachRequestInTurn)
{
    MicrophoneRestartPolicy policy;
    policy.maxAttempts = GetParam().maxAttempts;
    for (const auto& step : GetParam().steps)
        EXPECT_EQ(policy.registerAttempt(step.now), step.expected) << "at " << step.now;
}

INSTANTIATE_TEST_SUITE_P(
    Budget, MicrophoneRestartPolicyTest,
    ::testing::Values(
        // Five within the window wait 0, 0.5, 1, 2 and 4 s; refusals do not count; an attempt exactly
        // one window old no longer counts, so one slot frees at 130 and the next request is refused again.
        Case {"FiveInTheWindowThenRefusals", 5,
              {{100, restart(1, 0ms)},
               {100.1, restart(2, 500ms)},
               {101, restart(3, 1000ms)},
               {102, restart(4, 2000ms)},
               {104, restart(5, 4000ms)},
               {108, giveUp(5)},
               {129.99, giveUp(5)},
               {130, restart(5, 4000ms)},
               {130.05, giveUp(5)},
               {200, restart(1, 0ms)}}},
        // The delay stops growing at 4 s.
        Case {"DelayCappedAtFourSeconds", 8,
              {{0, restart(1, 0ms)},
               {1, restart(2, 500ms)},
               {2, restart(3, 1000ms)},
               {3, restart(4, 2000ms)},
               {4, restart(5, 4000ms)},
               {5, restart(6, 4000ms)},
               {6, restart(7, 4000ms)},
               {7, restart(8, 4000ms)},
               {8, giveUp(8)}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
