/*
 * Checks the command that asks an already running program to perform an action by name. The tests
 * cover the names, the line and exit status for each answer, and what happens with an unknown name
 * or with nothing running. A SingleInstance that has claimed the path plays the running program,
 * and a second one on the same path is the client that ActionCommand::run sends through. The
 * fixture also fills GNOME's shortcut settings and records them, because the command changes them
 * in one case: when no program answers.
 */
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
// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of the
// type it prints. Without it a failed comparison would not show an entry's fields in readable
// form.
void PrintTo(const GnomeCustomShortcuts::Entry& entry, std::ostream* os)
{
    *os << "{" << entry.path.toStdString() << ", " << entry.name.toStdString() << ", "
        << entry.command.toStdString() << ", " << entry.binding.toStdString() << "}";
}
} // namespace tessary

namespace {

TEST(ActionCommandNamesTest, EveryActionHasItsOwnNameAndNothingElseNamesOne)
{
    QStringList names;
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        names << ActionCommand::name(action);
        EXPECT_EQ(ActionCommand::named(names.last()), action) << names.last().toStdString();
    }
    // The list fixes both spelling and order, following allCases, so a new or renamed action fails
    // here until it is entered.
    EXPECT_EQ(names,
        (QStringList { QStringLiteral("toggle-visibility"), QStringLiteral("capture-full-screen"),
            QStringLiteral("remove-last-screenshot"), QStringLiteral("toggle-listening") }));
    // A lookup must match exactly: another case, a trailing space or the identifier used in the
    // code is not a name.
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
        // This override replaces the one in TempDirTest, so that one has to be called by hand. A
        // fatal failure in the lines after it keeps the test body from running.
        TempDirTest::SetUp();
        ASSERT_TRUE(useGnomeSettings());
        ASSERT_TRUE(GnomeCustomShortcuts::isAvailable());
        writeForeignEntry(foreign);
        // The foreign entry is listed before ours are written, so that the write happens beside
        // another program's shortcut, as on a real desktop.
        setList({ foreign.path });
        ASSERT_EQ(GnomeCustomShortcuts(QStringLiteral("/usr/bin/interview-tessary"))
                      .write(HotkeyBindings::defaults())
                      .error,
            std::nullopt);
        // A path of ours that no action has now, as an older version may have left.
        setString(entrySchema, "binding", QStringLiteral("<Control>k"), leftover);
        setList(GnomeCustomShortcuts::paths() << leftover);
        // Comes last, so that it holds the foreign entry, ours and the leftover. The tests compare
        // against it by position.
        before = entries();
    }

    static std::vector<GnomeCustomShortcuts::Entry> entries()
    {
        std::vector<GnomeCustomShortcuts::Entry> all;
        // A path without a readable entry still adds an empty one, so that positions in the result
        // match those in the list of paths.
        for (const QString& path : GnomeCustomShortcuts::paths())
            all.push_back(GnomeCustomShortcuts::entry(path).value_or(GnomeCustomShortcuts::Entry {}));
        return all;
    }

    static inline const char* entrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
    const GnomeCustomShortcuts::Entry foreign { GnomeCustomShortcuts::entryFolder + QStringLiteral("custom0/"),
        QStringLiteral("Terminal"), QStringLiteral("gnome-terminal"), QStringLiteral("<Control><Alt>t") };
    // Belongs to us by its prefix alone. Code that went through the known actions instead of the
    // prefix would miss it.
    const QString leftover = GnomeCustomShortcuts::ownPrefix + QStringLiteral("old-action/");
    std::vector<GnomeCustomShortcuts::Entry> before;
};

// Finishes without waiting for anything, so the performer's answer is ready at once. The result is
// taken by value and lives in the coroutine's frame.
QCoro::Task<ActionResult> ready(ActionResult result)
{
    co_return result;
}

// What the running program answers, as the command says it: nothing and status 0 only when the action was
// performed, else one line saying why and status 1.
struct ResultCase {
    ActionResult result;
    const char* line; // for "remove-last-screenshot"; empty when performed
};

void PrintTo(const ResultCase& c, std::ostream* os)
{
    *os << SingleInstance::resultAnswer(c.result).trimmed().toStdString();
}

class ActionCommandResultTest : public ActionCommandRunTest, public ::testing::WithParamInterface<ResultCase> { };

TEST_P(ActionCommandResultTest, SaysWhatBecameOfTheActionAfterTheRunningProgramActed)
{
    SingleInstance primary(path());
    QList<OverlayHotkeyAction> heard;
    // Set before the claim, so that a performer is in place by the time a request can arrive.
    primary.setActionPerformer([&heard, result = GetParam().result](OverlayHotkeyAction action) {
        heard.append(action);
        return ready(result);
    });
    ASSERT_EQ(primary.claim(), SingleInstance::Role::primary);

    const SingleInstance client(path());
    // The command returns its outcome directly and not as a task, while the program it asks lives
    // in this same process. The primary therefore has to be served while the command waits for its
    // answer.
    const ActionCommand::Outcome outcome
        = test::whileServing([&] { return ActionCommand::run(QStringLiteral("remove-last-screenshot"), client); });
    const QString line = QString::fromUtf8(GetParam().line);
    EXPECT_EQ(outcome, (ActionCommand::Outcome { line.isEmpty() ? 0 : 1, line }));
    EXPECT_EQ(heard, QList { OverlayHotkeyAction::removeLastScreenshot });
    // Keys are given back only when nothing is running. An answer of any kind, even a refusal,
    // must leave the entries as they were.
    EXPECT_EQ(entries(), before) << "the running program keeps its keys";
}

// Holds the exact wording for each result. The three "not in use now" forms share their opening
// and differ in the reason in brackets, as does the one for a hotkey being recorded. The list is
// kept by hand; the test after it goes through allCases, so a result left out here is still
// checked for having a line.
INSTANTIATE_TEST_SUITE_P(Results, ActionCommandResultTest,
    ::testing::Values(ResultCase { ActionResult::performed, "" },
        ResultCase { ActionResult::starting,
            "interview-tessary is still starting: ask for \"remove-last-screenshot\" again in a moment." },
        ResultCase { ActionResult::configurationProblem,
            "interview-tessary cannot do \"remove-last-screenshot\": its configuration has a problem (its "
            "window says which)." },
        ResultCase { ActionResult::signedOut,
            "interview-tessary is signed out: sign in first, then ask for \"remove-last-screenshot\" again." },
        ResultCase { ActionResult::updateRequired,
            "interview-tessary needs an update: install the new version, then ask for "
            "\"remove-last-screenshot\" again." },
        ResultCase { ActionResult::noScreenAccess,
            "interview-tessary has no screen access: grant it first, then ask for \"remove-last-screenshot\" "
            "again." },
        ResultCase { ActionResult::hotkeysOff,
            "interview-tessary: \"remove-last-screenshot\" is not in use now (global hotkeys are turned off in "
            "Settings)." },
        ResultCase { ActionResult::keptToShownPanel,
            "interview-tessary: \"remove-last-screenshot\" is not in use now (hotkeys are active only while "
            "the hints window is visible or listening is on)." },
        ResultCase { ActionResult::noHotkey,
            "interview-tessary: \"remove-last-screenshot\" is not in use now (it has no hotkey in Settings)." },
        ResultCase { ActionResult::recording,
            "interview-tessary: \"remove-last-screenshot\" is not in use now (a hotkey is being recorded in "
            "Settings)." },
        ResultCase { ActionResult::nothingToRemove,
            "interview-tessary: \"remove-last-screenshot\" found no screenshot to remove." },
        ResultCase { ActionResult::cancelled,
            "interview-tessary: \"remove-last-screenshot\" was cancelled in the desktop's dialog." },
        ResultCase { ActionResult::failed,
            "interview-tessary: \"remove-last-screenshot\" did not go through (the hints window says why)." }),
    [](const auto& info) {
        // The test is named after the answer itself. GoogleTest does not accept dashes in such
        // names, so "a-b" becomes "ab"; the results must stay distinct after that.
        std::string name = SingleInstance::resultAnswer(info.param.result).trimmed().toStdString();
        std::erase(name, '-');
        return name;
    });

TEST(ActionCommandLinesTest, EveryResultButPerformedHasALineOfItsOwn)
{
    QStringList lines;
    for (const ActionResult result : ActionResults::allCases) {
        const QString line = ActionCommand::line(QStringLiteral("toggle-listening"), result);
        // An empty line stands for success, so a result that lacked its text would look as if the
        // action had been performed. This ties emptiness to that one result.
        EXPECT_EQ(line.isEmpty(), result == ActionResult::performed) << line.toStdString();
        EXPECT_FALSE(line.contains(u'\n'));
        if (!line.isEmpty()) {
            EXPECT_TRUE(line.contains(QStringLiteral("\"toggle-listening\""))) << line.toStdString();
            EXPECT_FALSE(lines.contains(line)) << line.toStdString();
            lines << line;
        }
    }
}

TEST_F(ActionCommandRunTest, AnUnknownNameIsOneLineNamingTheFourAndSendsNothing)
{
    SingleInstance primary(path());
    // Counts both ways a request can show itself, the performer being called and the signal to
    // reopen, so that a stray message of either kind is noticed.
    int requests = 0;
    primary.setActionPerformer([&requests](OverlayHotkeyAction) {
        ++requests;
        return ready(ActionResult::performed);
    });
    QObject::connect(&primary, &SingleInstance::reopenRequested, &primary, [&] { ++requests; });
    ASSERT_EQ(primary.claim(), SingleInstance::Role::primary);

    const SingleInstance client(path());
    for (const char* name : { "quit", "", "toggleVisibility", "reopen", "performed" }) {
        // Runs without whileServing, since an unknown name has to be turned down before the
        // running program is asked.
        const ActionCommand::Outcome outcome = ActionCommand::run(QString::fromLatin1(name), client);
        EXPECT_EQ(outcome.status, 1) << name;
        EXPECT_EQ(outcome.line,
            QStringLiteral("interview-tessary: unknown action \"") + QString::fromLatin1(name)
                + QStringLiteral("\"; the actions are toggle-visibility, capture-full-screen, "
                                 "remove-last-screenshot, toggle-listening."));
    }
    // A request sent by mistake would be handled by the event loop. Without this time to arrive,
    // the count would be zero whatever the command had done.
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
    // Must be fatal, because the loop reads both lists by the same index. Equal sizes also show
    // that no entry was taken off the list.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(after[i].path.toStdString());
        // Starts from the recorded entry and clears the binding alone, so a changed name, command
        // or path fails as well. The leftover has our prefix and must lose its key too.
        GnomeCustomShortcuts::Entry expected = before[i];
        if (expected.path.startsWith(GnomeCustomShortcuts::ownPrefix))
            expected.binding.clear();
        EXPECT_EQ(after[i], expected);
    }
    // Compares with the fixed values and not with the recorded ones, so it holds even if the
    // recording itself went wrong.
    EXPECT_EQ(GnomeCustomShortcuts::entry(foreign.path), foreign);
    // A missing entry would also give an empty binding here; it is the loop above that shows the
    // entry is still there.
    EXPECT_EQ(GnomeCustomShortcuts::entry(GnomeCustomShortcuts::entryPath(OverlayHotkeyAction::toggleVisibility))
                  .value_or(GnomeCustomShortcuts::Entry {})
                  .binding.toStdString(),
        "");
}

} // namespace
