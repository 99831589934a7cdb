#include "support/StandinBackendFixture.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace tessary {
namespace {

// The answer pace must be a whole number of milliseconds from 1 to 10000; anything else refuses to start.
class StandinAnswerPace : public ::testing::TestWithParam<const char*> { };

TEST_P(StandinAnswerPace, AnUnusableValueRefusesToStart)
{
    QProcess process;
    process.start(QStringLiteral(TESSARY_STANDIN_BACKEND_PATH),
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--answer-word-ms"),
            QString::fromLatin1(GetParam()) });
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAllStandardError().contains("invalid --answer-word-ms"));
}

// 0 and 10001 lie just outside the range on either side.
INSTANTIATE_TEST_SUITE_P(Values, StandinAnswerPace, ::testing::Values("0", "-5", "10001", "fast", ""));

TEST(StandinAnswerPace, AUsableValueStartsTheBackend)
{
    test::StandinBackendProcess standin({ QStringLiteral("--answer-word-ms"), QStringLiteral("250") });
    EXPECT_TRUE(standin.waitForAddress().isValid());
}

// The scripted interviewer's pause is a whole number of milliseconds from 0 to 600000.
class StandinScriptPauseOption : public ::testing::TestWithParam<const char*> { };

TEST_P(StandinScriptPauseOption, AnUnusableValueRefusesToStart)
{
    QProcess process;
    process.start(QStringLiteral(TESSARY_STANDIN_BACKEND_PATH),
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--script-pause-ms"),
            QString::fromLatin1(GetParam()) });
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAllStandardError().contains("invalid --script-pause-ms"));
}

// -1 and 600001 are the nearest whole numbers outside the range; 2.5 lies inside it but is not
// whole.
INSTANTIATE_TEST_SUITE_P(Values, StandinScriptPauseOption, ::testing::Values("-1", "600001", "2.5", "long", ""));

class StandinScriptPauseUsable : public ::testing::TestWithParam<const char*> { };

TEST_P(StandinScriptPauseUsable, AUsableValueStartsTheBackend)
{
    test::StandinBackendProcess standin({ QStringLiteral("--script-pause-ms"), QString::fromLatin1(GetParam()) });
    EXPECT_TRUE(standin.waitForAddress().isValid());
}

// Both ends of the range belong to it; 0, refused as an answer pace, is a valid pause.
INSTANTIATE_TEST_SUITE_P(Values, StandinScriptPauseUsable, ::testing::Values("0", "600000"));

} // namespace
} // namespace tessary
