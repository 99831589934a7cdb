/*
 * Pins the texts and the equality rules of the audio source's error and state values. A table
 * pairs errors, built by their factories, with the exact words a user reads, and one parameterized
 * test goes through it. Two plain tests then compare freshly built values with each other. No
 * audio device is opened and no state is shared, so the order of the tests does not matter.
 */
#include "Core/AudioSource.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

struct MessageCase {
    AudioSourceError error;
    const char* expected;
};

class AudioSourceErrorMessage : public ::testing::TestWithParam<MessageCase> { };

TEST_P(AudioSourceErrorMessage, IsTheFixedText)
{
    const MessageCase& c = GetParam();
    EXPECT_EQ(c.error.message(), QString::fromUtf8(c.expected));
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    EXPECT_STREQ(c.error.what(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AudioSourceErrorMessage,
    ::testing::Values(
        MessageCase {AudioSourceError::deviceUnavailable(QStringLiteral("no default sink")),
                     "Audio source unavailable: no default sink"},
        MessageCase {AudioSourceError::failed(QStringLiteral("stream broke")), "Audio source error: stream broke"},
        MessageCase {AudioSourceError::permissionDenied(),
                     "No permission to access audio. Check that the sound server (PulseAudio or PipeWire) is "
                     "running and allows recording."},
        MessageCase {AudioSourceError::alreadyRunning(), "The audio source is already running."}));

TEST(AudioSourceError, EqualByKindAndDetail)
{
    EXPECT_EQ(AudioSourceError::failed(QStringLiteral("a")), AudioSourceError::failed(QStringLiteral("a")));
    EXPECT_FALSE(AudioSourceError::failed(QStringLiteral("a")) == AudioSourceError::failed(QStringLiteral("b")));
    // The same detail under another kind must differ, so comparing the detail text alone is not
    // enough.
    EXPECT_FALSE(AudioSourceError::failed(QStringLiteral("a"))
                 == AudioSourceError::deviceUnavailable(QStringLiteral("a")));
    EXPECT_EQ(AudioSourceError::alreadyRunning(), AudioSourceError::alreadyRunning());
}

TEST(AudioSourceState, FailedStatesCompareByMessage)
{
    const auto failedA = AudioSourceState::failed(QStringLiteral("gone"));
    EXPECT_EQ(failedA, AudioSourceState::failed(QStringLiteral("gone")));
    EXPECT_NE(failedA, AudioSourceState::failed(QStringLiteral("lost")));
    EXPECT_NE(failedA, AudioSourceState::stopped());
    // An empty message does not turn a failed state into a stopped one: the kind counts too.
    EXPECT_NE(AudioSourceState::failed({}), AudioSourceState::stopped());
    EXPECT_EQ(AudioSourceState {}, AudioSourceState::idle());
    EXPECT_NE(AudioSourceState::starting(), AudioSourceState::running());
}

} // namespace
} // namespace tessary
