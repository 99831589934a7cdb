/*
 * Checks that the detection input and the decision behave as plain values, compared field by field
 * and stored unchanged.
 */
#include "Core/QuestionDecision.h"
#include "Core/QuestionDetectionInput.h"
#include "Core/QuestionDetector.h"

#include <gtest/gtest.h>

using namespace tessary;

namespace {

// Builds an equal context at each call, so inputs made from separate calls can differ only in the
// fields a test changes.
AnswerContext context()
{
    return { .resume = "", .role = "Backend engineer", .language = "en", .answerStyle = "short",
             .history = { "Hello" }, .maxHistoryChars = 2000, .maxImages = 2 };
}

TEST(QuestionDetectionInputValue, SourceTellsInputsApart)
{
    const QuestionDetectionInput fromSystem { "What is a mutex?", AudioSourceKind::system, context() };
    QuestionDetectionInput fromMicrophone = fromSystem;
    fromMicrophone.source = AudioSourceKind::microphone;
    EXPECT_NE(fromSystem, fromMicrophone);
    EXPECT_EQ(fromSystem, (QuestionDetectionInput { "What is a mutex?", AudioSourceKind::system, context() }));
}

TEST(QuestionDecisionValue, ConfidenceComparesByValueAndIsKeptAsGiven)
{
    // Equality has no tolerance: a difference of 0.00001 makes two decisions unequal.
    EXPECT_NE((QuestionDecision { true, "Why?", 0.5 }), (QuestionDecision { true, "Why?", 0.50001 }));
    EXPECT_EQ((QuestionDecision { true, "Why?", 0.5 }), (QuestionDecision { true, "Why?", 0.5 }));
    // Values outside 0 to 1 are not clamped, so code that needs that range must check it itself.
    EXPECT_EQ((QuestionDecision { true, "Why?", 1.7 }).confidence, 1.7);
    EXPECT_EQ((QuestionDecision { false, "", -0.2 }).confidence, -0.2);
}

} // namespace
