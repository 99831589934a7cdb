/*
 * Checks that a key press is performed once when several sources report it. Each case is a
 * timeline of arrivals, played into one filter by setting a fake clock and calling admit(), whose
 * answers are compared with the expected list. An arrival counts as a copy when a press of the
 * same action, less than 600 ms old, has not yet been seen by that source; otherwise it is a new
 * press.
 */
#include "Overlay/HotkeyPressFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Source = HotkeySource;
using Action = OverlayHotkeyAction;

struct Arrival {
    // Counted from the start of the case, not from the previous arrival.
    int atMs;
    Source source;
    Action action = Action::toggleVisibility;
};

struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<bool> performed;
};

// Without this overload GoogleTest would have no readable form for a failing case.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class HotkeyPressFilterTest : public ::testing::TestWithParam<Case> { };

TEST_P(HotkeyPressFilterTest, eachPressIsPerformedOnceWhicheverSourcesSeeIt)
{
    const Case& c = GetParam();
    // The filter's clock reads this by reference, so it must outlive the filter and be set before
    // each admit().
    HotkeyPressFilter::Clock::time_point now {};
    HotkeyPressFilter filter(600ms, [&now] { return now; });
    std::vector<bool> performed;
    for (const Arrival& arrival : c.arrivals) {
        now = HotkeyPressFilter::Clock::time_point {} + std::chrono::milliseconds(arrival.atMs);
        performed.push_back(filter.admit(arrival.action, arrival.source));
    }
    EXPECT_EQ(performed, c.performed);
}

// In twoPressesBothSeen, command has already reported the first press at 30, so its arrival at 250
// starts a new press, and the grab at 280 is the copy. Exactly 600 ms is already outside the
// window.
INSTANTIATE_TEST_SUITE_P(Table, HotkeyPressFilterTest,
    ::testing::Values(Case { "grabThenCommand", { { 0, Source::x11Grab }, { 40, Source::command } }, { true, false } },
        Case { "commandThenGrab", { { 0, Source::command }, { 40, Source::x11Grab } }, { true, false } },
        Case { "sameSourceTwice", { { 0, Source::x11Grab }, { 40, Source::x11Grab } }, { true, true } },
        Case { "threeSourcesOnePress",
            { { 0, Source::desktopService }, { 20, Source::x11Grab }, { 50, Source::command } },
            { true, false, false } },
        // Two presses, each seen by both; the second's copies come in the other order.
        Case { "twoPressesBothSeen",
            { { 0, Source::x11Grab }, { 30, Source::command }, { 250, Source::command }, { 280, Source::x11Grab } },
            { true, false, true, false } },
        // Two quick presses from the grab before the first command arrives.
        Case { "copiesLagBehindTwoPresses",
            { { 0, Source::x11Grab }, { 150, Source::x11Grab }, { 200, Source::command }, { 330, Source::command } },
            { true, true, false, false } },
        Case { "afterTheWindow", { { 0, Source::x11Grab }, { 600, Source::command } }, { true, true } },
        Case { "anotherAction",
            { { 0, Source::x11Grab, Action::toggleVisibility },
                { 10, Source::command, Action::captureFullScreen } },
            { true, true } }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessary
