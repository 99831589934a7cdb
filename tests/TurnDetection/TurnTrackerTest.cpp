/*
 * Drives TurnTracker directly with speech or silence decisions, without audio, and checks when a
 * turn starts, survives a gap, ends or is cut. Most tests step through windows of 0.02 s, so each
 * threshold becomes a count of windows. The tracker keeps its state between calls, which lets a
 * test stop just before a limit, check that nothing happened, and then add the one window that
 * matters.
 */
#include "TurnDetection/TurnTracker.h"

#include <gtest/gtest.h>

#include <string>

using namespace tessary;

namespace {

constexpr double w = 0.02; // one 320-sample capture frame

// Feeds a pattern ('s' speech, '.' silence) of 0.02 s windows from `t`, returns every event and moves t on.
std::vector<TurnEvent> run(TurnTracker& tracker, const std::string& pattern, double& t)
{
    // The vector is handed to each process() call, which adds to it, so events of the whole
    // pattern come back in order.
    std::vector<TurnEvent> all;
    for (char c : pattern) {
        tracker.process(c == 's', t, w, all);
        t += w;
    }
    return all;
}

// The three settings are a pause of 0.7 s, a minimum of 0.25 s of speech and a longest turn of 30
// s.
TurnTracker pipelineTracker(AudioSourceKind kind = AudioSourceKind::system)
{
    return TurnTracker(kind, TurnDetectorConfig::fromConfig(TurnDetectionConfig {0.7, 0.25, 30}));
}

TEST(TurnTrackerTest, ATurnStartsOnTheThirteenthSpeechWindowAtTheCandidatesStart)
{
    TurnTracker tracker = pipelineTracker();
    double t = 1.0;
    run(tracker, "...", t);
    // Twelve windows are 0.24 s, just under 0.25 s, and the thirteenth makes 0.26 s. The start is
    // the first speech window, 1.0 + 3 * 0.02 = 1.06, not the moment of detection.
    EXPECT_TRUE(run(tracker, std::string(12, 's'), t).empty());
    EXPECT_TRUE(std::holds_alternative<TurnTracker::Pending>(tracker.state()));
    const auto events = run(tracker, "s", t);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], TurnEvent::turnStarted("system-1", AudioSourceKind::system, 1.06));
}

struct GapCase {
    int silentWindows;
    bool survives;
};

class CandidateGapTest : public ::testing::TestWithParam<GapCase> { };

// Silence inside a candidate is not speech, and each gap (not their sum) is held against the tolerance.
TEST_P(CandidateGapTest, ACandidateSurvivesUpToATenthOfASecondOfSilence)
{
    const GapCase c = GetParam();
    TurnTracker tracker = pipelineTracker();
    double t = 0;
    const std::string gap(static_cast<std::size_t>(c.silentWindows), '.');
    // The speech adds up to 6 + 4 + 2 = 12 windows, one short of a turn. With gaps of 5 the
    // silence totals 0.2 s, but each gap is only 0.1 s and the candidate survives. With gaps of 6,
    // 0.12 s each, it is dropped and the last run has only three windows.
    auto events = run(tracker, "ssssss" + gap + "ssss" + gap + "ss", t);
    EXPECT_TRUE(events.empty());
    events = run(tracker, "s", t);
    if (c.survives) {
        ASSERT_EQ(events.size(), 1u) << "12 speech windows, then the 13th";
        EXPECT_EQ(events[0].startTime, 0.0);
    } else {
        EXPECT_TRUE(events.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Gaps, CandidateGapTest,
                         ::testing::Values(GapCase {1, true}, GapCase {5, true}, GapCase {6, false}));

TEST(TurnTrackerTest, APauseEndsTheTurnAtItsLastSpeechWindow)
{
    TurnTracker tracker = pipelineTracker(AudioSourceKind::microphone);
    double t = 0;
    run(tracker, std::string(40, 's'), t); // speech ends at 0.8
    // The lone speech window from 1.2 to 1.22 restarts the pause count. The 34 silent windows
    // after it make 0.68 s, and the next one reaches 0.7 s. The turn then ends at 1.22 = 0.8 +
    // 0.42, not at 1.92.
    EXPECT_TRUE(run(tracker, std::string(20, '.') + "s" + std::string(34, '.'), t).empty());
    const auto events = run(tracker, ".", t);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, TurnEvent::Kind::turnEnded);
    EXPECT_EQ(events[0].id, "microphone-1");
    EXPECT_EQ(events[0].reason, TurnEndReason::pause);
    EXPECT_EQ(events[0].startTime, 0.0);
    EXPECT_NEAR(events[0].endTime, 0.8 + 0.42, 1e-9);
    EXPECT_TRUE(std::holds_alternative<TurnTracker::Idle>(tracker.state()));
}

TEST(TurnTrackerTest, UninterruptedSpeechIsCutAtTheLongestTurnAndANewTurnStartsAtTheCut)
{
    TurnTracker tracker = pipelineTracker();
    std::vector<TurnEvent> events;
    // 1500 windows fill exactly 30 s, and 13 more are needed before the second turn is announced.
    // Its start equals the cut, so no speech is lost between the turns.
    for (int i = 0; i < 1500 + 13; ++i)
        tracker.process(true, i * w, w, events);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], TurnEvent::turnStarted("system-1", AudioSourceKind::system, 0));
    EXPECT_EQ(events[1].kind, TurnEvent::Kind::turnEnded);
    EXPECT_EQ(events[1].reason, TurnEndReason::maxDuration);
    EXPECT_NEAR(events[1].endTime, 30.0, 1e-9);
    EXPECT_EQ(events[2].id, "system-2");
    EXPECT_EQ(events[2].startTime, events[1].endTime);
}

TEST(TurnTrackerTest, OneWindowLongerThanTheMinimumStartsATurnAtOnce)
{
    TurnTracker tracker = pipelineTracker();
    // The window is exactly 0.25 s long, so reaching the minimum is enough; it need not be
    // exceeded.
    const auto events = tracker.process(true, 2.0, 0.25);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], TurnEvent::turnStarted("system-1", AudioSourceKind::system, 2.0));
    EXPECT_TRUE(std::holds_alternative<TurnTracker::Active>(tracker.state()));
}

TEST(TurnTrackerTest, AWindowReachingTheLongestTurnStartsAndEndsATurnTogether)
{
    // The longest turn is 0.5 s here, so one window of 0.6 s passes both limits. The cut falls at
    // the end of the window, 0.6, and a new candidate is already pending from there.
    TurnTracker tracker(AudioSourceKind::system, TurnDetectorConfig {0.7, 0.25, 0.5, 0.032, 0.5, 0.1});
    const auto events = tracker.process(true, 0, 0.6);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], TurnEvent::turnStarted("system-1", AudioSourceKind::system, 0));
    EXPECT_EQ(events[1], TurnEvent::turnEnded("system-1", AudioSourceKind::system, 0, 0.6, TurnEndReason::maxDuration));
    EXPECT_EQ(tracker.state(), TurnTracker::State(TurnTracker::Pending {0.6, 0, 0}));
}

TEST(TurnEndReasonTest, RawValuesRoundTrip)
{
    for (auto r : {TurnEndReason::pause, TurnEndReason::maxDuration, TurnEndReason::streamEnded})
        EXPECT_EQ(turnEndReasonFromRawValue(rawValue(r)), r);
    EXPECT_EQ(rawValue(TurnEndReason::maxDuration), "maxDuration");
    // Matching is case-sensitive, and an unknown text gives an empty result instead of a default
    // reason.
    EXPECT_FALSE(turnEndReasonFromRawValue("Pause"));
}

} // namespace
