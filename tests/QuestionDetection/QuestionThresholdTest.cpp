#include "LLM/QuestionDetectionError.h"
#include "QuestionDetection/QuestionThreshold.h"
#include "QuestionTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessary {
namespace {

struct ThresholdCase {
    double sensitivity;
    double threshold;
};

class QuestionThresholdTest : public ::testing::TestWithParam<ThresholdCase> { };

TEST_P(QuestionThresholdTest, FollowsTheClampedLine)
{
    EXPECT_NEAR(QuestionThreshold::value(GetParam().sensitivity), GetParam().threshold, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Table, QuestionThresholdTest,
                         ::testing::Values(ThresholdCase { 0, 0.8 }, ThresholdCase { -0.3, 0.8 },
                                           ThresholdCase { 0.25, 0.65 }, ThresholdCase { 0.5, 0.5 },
                                           ThresholdCase { std::numeric_limits<double>::quiet_NaN(), 0.5 },
                                           ThresholdCase { 0.75, 0.35 }, ThresholdCase { 1, 0.2 },
                                           ThresholdCase { 1.7, 0.2 },
                                           ThresholdCase { std::numeric_limits<double>::infinity(), 0.2 },
                                           ThresholdCase { -std::numeric_limits<double>::infinity(), 0.8 }));

TEST(QuestionDetectionErrorTest, DescribesItselfAndComparesByCaseAndPayload)
{
    EXPECT_EQ(QuestionDetectionError::transport(QStringLiteral("model is not configured")).errorDescription(),
              QStringLiteral("Request to the classifier model failed: model is not configured"));
    EXPECT_EQ(QuestionDetectionError::timeout().errorDescription(),
              QStringLiteral("The classifier model did not respond in time."));
    EXPECT_EQ(QuestionDetectionError::unparsableResponse().errorDescription(),
              QStringLiteral("Could not parse the classifier model response."));

    EXPECT_NE(QuestionDetectionError::transport(QStringLiteral("a")), QuestionDetectionError::transport(QStringLiteral("b")));
    EXPECT_EQ(QuestionDetectionError::timeout(), QuestionDetectionError::timeout());
    EXPECT_NE(QuestionDetectionError::timeout(), QuestionDetectionError::unparsableResponse());
}

} // namespace
} // namespace tessary
