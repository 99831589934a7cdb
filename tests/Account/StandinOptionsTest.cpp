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

INSTANTIATE_TEST_SUITE_P(Values, StandinAnswerPace, ::testing::Values("0", "-5", "10001", "fast", ""));

TEST(StandinAnswerPace, AUsableValueStartsTheBackend)
{
    test::StandinBackendProcess standin({ QStringLiteral("--answer-word-ms"), QStringLiteral("250") });
    EXPECT_TRUE(standin.waitForAddress().isValid());
}

} // namespace
} // namespace tessary
