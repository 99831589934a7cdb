#include "TessaryUI/App/ActionCommand.h"
#include "TessaryUI/App/SingleInstance.h"
#include "TessaryUI/App/SingleInstanceTestSupport.h"
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Model/GnomeSettingsTestSupport.h"
#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QTest>
#include <gtest/gtest.h>

#include <vector>

using namespace tessary;
using namespace std::chrono_literals;

namespace tessary {
void PrintTo(const GnomeCustomShortcuts::Entry& entry, std::ostream* os)
{
    *os << "{" << entry.path.toStdString() << ", " << entry.name.toStdString() << ", "
        << entry.command.toStdString() << ", " << entry.binding.toStdString() << "}";
}
} // namespace tessary

namespace {

// --- the command line --------------------------------------------------------------------------------

struct ArgumentsCase {
    const char* name;
    std::vector<const char*> arguments; // after the program's own name
    std::optional<QString> expected;
};

void PrintTo(const ArgumentsCase& c, std::ostream* os)
{
    *os << c.name;
}

class ActionCommandArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> { };

TEST_P(ActionCommandArgumentsTest, TakesTheNameAfterTheOption)
{
    std::vector<const char*> argv { "interview-tessary" };
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    EXPECT_EQ(ActionCommand::requested(int(argv.size()), argv.data()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ActionCommandArgumentsTest,
    ::testing::Values(ArgumentsCase { "none", {}, std::nullopt },
        ArgumentsCase { "otherOptions", { "--replace", "42", "-platform", "xcb" }, std::nullopt },
        ArgumentsCase { "named", { "--action", "toggle-listening" }, QStringLiteral("toggle-listening") },
        ArgumentsCase { "afterOthers", { "--replace", "42", "--action", "capture-full-screen" },
            QStringLiteral("capture-full-screen") },
        ArgumentsCase { "unknownIsPassedOn", { "--action", "quit" }, QStringLiteral("quit") },
        ArgumentsCase { "lastWithoutName", { "--action" }, QString() },
        ArgumentsCase { "notAPrefix", { "--actions", "toggle-listening" }, std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ActionCommandNamesTest, EveryActionHasItsOwnNameAndNothingElseNamesOne)
{
    QStringList names;
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        names << ActionCommand::name(action);
        EXPECT_EQ(ActionCommand::named(names.last()), action) << names.last().toStdString();
    }
    EXPECT_EQ(names,
        (QStringList { QStringLiteral("toggle-visibility"), QStringLiteral("capture-full-screen"),
            QStringLiteral("remove-last-screenshot"), QStringLiteral("toggle-listening") }));
    for (const char* other : { "", "toggleVisibility", "Toggle-Visibility", "toggle-visibility ", "reopen" })
        EXPECT_EQ(ActionCommand::named(QString::fromLatin1(other)), std::nullopt) << other;
}

// --- running it ---------------------------------------------------------------------------------------

// GNOME's custom shortcuts of this test process only: ours as a running program wrote them, and one of
// another program's.
class ActionCommandRunTest : public test::TempDirTest, public test::GnomeSettingsFixture {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_TRUE(useGnomeSettings());
        ASSERT_TRUE(GnomeCustomShortcuts::isAvailable());
        writeForeignEntry(foreign);
        setList({ foreign.path });
        ASSERT_EQ(GnomeCustomShortcuts(QStringLiteral("/usr/bin/interview-tessary"))
                      .write(HotkeyBindings::defaults())
                      .error,
            std::nullopt);
        // A path of ours that no action has now, as an older version may have left.
        setString(entrySchema, "binding", QStringLiteral("<Control>k"), leftover);
        setList(GnomeCustomShortcuts::paths() << leftover);
        before = entries();
    }

    static std::vector<GnomeCustomShortcuts::Entry> entries()
    {
        std::vector<GnomeCustomShortcuts::Entry> all;
        for (const QString& path : GnomeCustomShortcuts::paths())
            all.push_back(GnomeCustomShortcuts::entry(path).value_or(GnomeCustomShortcuts::Entry {}));
        return all;
    }

    static inline const char* entrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
    const GnomeCustomShortcuts::Entry foreign { GnomeCustomShortcuts::entryFolder + QStringLiteral("custom0/"),
        QStringLiteral("Terminal"), QStringLiteral("gnome-terminal"), QStringLiteral("<Control><Alt>t") };
    const QString leftover = GnomeCustomShortcuts::ownPrefix + QStringLiteral("old-action/");
    std::vector<GnomeCustomShortcuts::Entry> before;
};

TEST_F(ActionCommandRunTest, AKnownNameReachesTheRunningInstanceAndSaysNothing)
{
    SingleInstance primary(path());
    QList<OverlayHotkeyAction> heard;
    QObject::connect(&primary, &SingleInstance::actionRequested, &primary,
        [&heard](OverlayHotkeyAction action) { heard.append(action); });
    ASSERT_EQ(primary.claim(), SingleInstance::Role::primary);

    const SingleInstance client(path());
    EXPECT_EQ(test::whileServing([&] { return ActionCommand::run(QStringLiteral("remove-last-screenshot"), client); }),
        ActionCommand::Outcome {});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !heard.isEmpty(); }, 5000));
    test::spinFor(20ms);
    EXPECT_EQ(heard, QList { OverlayHotkeyAction::removeLastScreenshot });
    EXPECT_EQ(entries(), before) << "the running program keeps its keys";
}

TEST_F(ActionCommandRunTest, AnUnknownNameIsOneLineNamingTheFourAndSendsNothing)
{
    SingleInstance primary(path());
    int requests = 0;
    QObject::connect(&primary, &SingleInstance::actionRequested, &primary, [&] { ++requests; });
    QObject::connect(&primary, &SingleInstance::reopenRequested, &primary, [&] { ++requests; });
    ASSERT_EQ(primary.claim(), SingleInstance::Role::primary);

    const SingleInstance client(path());
    for (const char* name : { "quit", "", "toggleVisibility", "reopen" }) {
        const ActionCommand::Outcome outcome = ActionCommand::run(QString::fromLatin1(name), client);
        EXPECT_EQ(outcome.status, 1) << name;
        EXPECT_EQ(outcome.line,
            QStringLiteral("interview-tessary: unknown action \"") + QString::fromLatin1(name)
                + QStringLiteral("\"; the actions are toggle-visibility, capture-full-screen, "
                                 "remove-last-screenshot, toggle-listening."));
    }
    test::spinFor(50ms);
    EXPECT_EQ(requests, 0);
}

TEST_F(ActionCommandRunTest, WithNothingRunningItSaysSoAndFails)
{
    const SingleInstance client(path());
    const ActionCommand::Outcome outcome = ActionCommand::run(QStringLiteral("toggle-visibility"), client);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.line,
        QStringLiteral(
            "interview-tessary is not running: start it first, then ask for \"toggle-visibility\" again."));
}

// A key of GNOME's that runs this command while nothing is running (the program crashed or was killed):
// GNOME gives the key back to the other programs from now on. Our entries stay where they are, named and
// with their command, for the next start to bind again; another program's is not touched.
TEST_F(ActionCommandRunTest, WithNothingRunningItGivesBackTheKeysOfOurEntriesOnly)
{
    const SingleInstance client(path());
    EXPECT_EQ(ActionCommand::run(QStringLiteral("toggle-visibility"), client).status, 1);

    const std::vector<GnomeCustomShortcuts::Entry> after = entries();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(after[i].path.toStdString());
        GnomeCustomShortcuts::Entry expected = before[i];
        if (expected.path.startsWith(GnomeCustomShortcuts::ownPrefix))
            expected.binding.clear();
        EXPECT_EQ(after[i], expected);
    }
    EXPECT_EQ(GnomeCustomShortcuts::entry(foreign.path), foreign);
    EXPECT_EQ(GnomeCustomShortcuts::entry(GnomeCustomShortcuts::entryPath(OverlayHotkeyAction::toggleVisibility))
                  .value_or(GnomeCustomShortcuts::Entry {})
                  .binding.toStdString(),
        "");
}

} // namespace
