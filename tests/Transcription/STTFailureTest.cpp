/*
 * Pins down the texts of STTFailure, the short names describeSTTError() gives to captured
 * exceptions, and the default timings of STTConnectionPolicy. Values are built and compared in
 * place, so the tests need no event loop and no order among themselves.
 */
#include "Transcription/STTConnectionPolicy.h"
#include "Transcription/STTFailure.h"

#include "Async/Cancelled.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tessary {
namespace {

using namespace std::chrono_literals;

TEST(STTFailure, messagesAndEquality)
{
    EXPECT_EQ(STTFailure::authorization().errorDescription(),
              QStringLiteral("The transcription provider rejected authorization. Check the API key."));
    EXPECT_EQ(STTFailure::network().errorDescription(),
              QStringLiteral("The connection to the transcription provider was interrupted."));
    EXPECT_EQ(STTFailure::invalid().errorDescription(),
              QStringLiteral("The transcription provider rejected the settings or returned an invalid response."));
    EXPECT_EQ(STTFailure::timeout().errorDescription(), QStringLiteral("The transcription provider is not responding."));
    EXPECT_EQ(STTFailure::drainTimeout().errorDescription(),
              QStringLiteral("The transcription provider did not return the final transcript in time."));
    EXPECT_EQ(STTFailure::mixedSources().errorDescription(),
              QStringLiteral("A single transcription stream accepts frames from only one audio source."));
    // A backend failure has no wording of its own but repeats that of the failure it wraps.
    // Comparing with message() leaves that wording free to change.
    const auto limited = BackendFailure::rateLimited(7);
    EXPECT_EQ(STTFailure::backend(limited).errorDescription(), limited.message());

    // Equality looks at the wrapped failure as well as the kind, including its number:
    // rateLimited(7) and rateLimited(8) differ.
    EXPECT_EQ(STTFailure::backend(BackendFailure::signInRequired()), STTFailure::backend(BackendFailure::signInRequired()));
    EXPECT_NE(STTFailure::backend(BackendFailure::signInRequired()), STTFailure::authorization());
    EXPECT_NE(STTFailure::backend(BackendFailure::rateLimited(7)), STTFailure::backend(BackendFailure::rateLimited(8)));
}

TEST(STTFailure, describeNamesTheCase)
{
    EXPECT_EQ(describeSTTError(std::make_exception_ptr(STTFailure::drainTimeout())), QStringLiteral("STTFailure.drainTimeout"));
    // The wrapped case is written out inside the brackets, with its value.
    EXPECT_EQ(describeSTTError(std::make_exception_ptr(STTFailure::backend(BackendFailure::rateLimited(7)))),
              QStringLiteral("STTFailure.backend(rateLimited(7))"));
    EXPECT_EQ(describeSTTError(std::make_exception_ptr(async::Cancelled())), QStringLiteral("CancellationError"));
    // An unrelated exception is described by its type alone; its message "x" does not appear.
    EXPECT_EQ(describeSTTError(std::make_exception_ptr(std::runtime_error("x"))), QStringLiteral("std::runtime_error"));
}

TEST(STTConnectionPolicy, defaults)
{
    const STTConnectionPolicy p;
    // Durations compare by length, so these checks hold whichever unit a field is stored in.
    EXPECT_EQ(p.connectionTimeout, 10s);
    EXPECT_EQ(p.idleTimeout, 30s);
    EXPECT_EQ(p.drainTimeout, 10s);
    EXPECT_EQ(p.stopTimeout, 3s);
    EXPECT_EQ(p.keepAliveInterval, 4s);
    EXPECT_EQ(p.maximumRetries, 3);
    EXPECT_EQ(p.initialRetryDelay, 500ms);
    EXPECT_EQ(p.maximumRetryDelay, 8s);
}

} // namespace
} // namespace tessary
