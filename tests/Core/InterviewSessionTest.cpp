/*
 * Pins the sentence shown for each way an interview session ends, and the equality of the event
 * that carries the end. A table compares message() with literal texts, and a second test ties two
 * of them to BackendFailure. The tests work on plain values and share no state.
 */
#include "Core/BackendFailure.h"
#include "Core/InterviewSession.h"
#include "Core/InterviewSessionControl.h"

#include <gtest/gtest.h>

using namespace tessary;

namespace {

struct EndCase {
    const char* name;
    InterviewSessionEnd end;
    QString message;
};

class InterviewSessionEndMessage : public testing::TestWithParam<EndCase> { };

TEST_P(InterviewSessionEndMessage, IsTheFixedText) { EXPECT_EQ(message(GetParam().end), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(
    Cases, InterviewSessionEndMessage,
    testing::Values(
        EndCase { "ConnectionLost", InterviewSessionEnd::connectionLost,
                  "No connection to the server - the interview was stopped. Check your internet and start again." },
        EndCase { "SessionLost", InterviewSessionEnd::sessionLost, "The server closed the interview session. Start again." },
        EndCase { "SignInRequired", InterviewSessionEnd::signInRequired,
                  "Sign-in required: sign in with your email (on the app home screen)." },
        EndCase { "UpdateRequired", InterviewSessionEnd::updateRequired,
                  "This version of the app is out of date. Update the app to continue." }),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST(InterviewSessionEndMessage, SharesTheBackendFailureWords)
{
    // The same problem can reach the user as a failed request or as an ended session, and both
    // must read alike.
    EXPECT_EQ(message(InterviewSessionEnd::signInRequired), BackendFailure::signInRequired().message());
    // The update address is not part of the text, so nullopt will do.
    EXPECT_EQ(message(InterviewSessionEnd::updateRequired), BackendFailure::updateRequired(std::nullopt).message());
}

TEST(InterviewSessionEventValue, EqualOnlyForTheSameEnd)
{
    EXPECT_EQ(InterviewSessionEvent::ended(InterviewSessionEnd::sessionLost),
              InterviewSessionEvent::ended(InterviewSessionEnd::sessionLost));
    // Both values are ended events, so the comparison has to look at the reason they carry.
    EXPECT_NE(InterviewSessionEvent::ended(InterviewSessionEnd::sessionLost),
              InterviewSessionEvent::ended(InterviewSessionEnd::connectionLost));
}

} // namespace
