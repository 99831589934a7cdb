/*
 * Checks how the browser engine's command-line flags are adapted to a machine without a GPU, and
 * how a render node is found in a device folder. Both functions get their input as arguments, so
 * the tests need no real GPU and use a temporary folder for the devices.
 */
#include "Turnstile/EngineRendering.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tessary {
namespace {

struct FlagsCase {
    const char* name;
    const char* flags;
    bool hasGpu;
    const char* expected;
};

class EngineRenderingFlags : public ::testing::TestWithParam<FlagsCase> { };

TEST_P(EngineRenderingFlags, TurnTheGpuOffOnlyWithoutOne)
{
    EXPECT_EQ(
        EngineRendering::flagsFor(GetParam().flags, GetParam().hasGpu), QByteArray(GetParam().expected));
}

// Without a GPU the outer spaces are trimmed, inner ones stay, and the flag is appended unless it
// is already there as a whole word. A longer flag with the same beginning does not count.
INSTANTIATE_TEST_SUITE_P(Cases, EngineRenderingFlags,
    ::testing::Values(FlagsCase { "NoGpuNoFlags", "", false, "--disable-gpu" },
        FlagsCase { "NoGpuKeepsTheUsersFlags", " --enable-logging  --v=1 ", false,
            "--enable-logging  --v=1 --disable-gpu" },
        FlagsCase { "NoGpuAlreadyOff", "--v=1 --disable-gpu", false, "--v=1 --disable-gpu" },
        FlagsCase { "NoGpuALongerFlagIsNotTheSame", "--disable-gpu-compositing", false,
            "--disable-gpu-compositing --disable-gpu" },
        FlagsCase { "AGpuChangesNothing", "", true, "" },
        FlagsCase { "AGpuKeepsTheFlags", "--v=1", true, "--v=1" }),
    [](const auto& info) { return std::string(info.param.name); });

// A folder like /dev/dri: only a render node counts, not the display card.
TEST(EngineRenderingNode, IsARenderNodeInTheFolder)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    EXPECT_FALSE(EngineRendering::hasRenderNode(folder.filePath(QStringLiteral("missing"))));
    EXPECT_FALSE(EngineRendering::hasRenderNode(folder.path()));
    // An ordinary empty file is enough, since the name decides and not the kind of file.
    QFile card(folder.filePath(QStringLiteral("card0")));
    ASSERT_TRUE(card.open(QIODevice::WriteOnly));
    card.close();
    EXPECT_FALSE(EngineRendering::hasRenderNode(folder.path()));
    QFile node(folder.filePath(QStringLiteral("renderD128")));
    ASSERT_TRUE(node.open(QIODevice::WriteOnly));
    node.close();
    EXPECT_TRUE(EngineRendering::hasRenderNode(folder.path()));
}

} // namespace
} // namespace tessary
