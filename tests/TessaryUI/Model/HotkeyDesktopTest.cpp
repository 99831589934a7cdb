/*
 * Drives HotkeyDesktop through tables of desktops, program paths and key bindings, and compares
 * what comes back with exact values. Quoting is mostly checked by a round trip: a generated line
 * or command goes through a model of the compositor's reader, then through GLib's parser, a real
 * shell or GLib's launcher, and the words that come out must be the original path, "--action" and
 * the action's name. The line tests share someBindings(), whose three bound actions boundActions
 * lists in the same order, so the two must change together. The last tests start a helper process,
 * alter its file while it runs, and only then let it report which program a command could start.
 */
#include "TessaryUI/Model/HotkeyDesktop.h"
#include "TessaryUI/Model/CompositorConfigTestSupport.h"
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Model/HotkeyDesktopTestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <gtest/gtest.h>

#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tessary {

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// CommandProgram, outside tessary::test. Without it a failed comparison would print the object's
// raw bytes instead of the path and the problem.
void PrintTo(const CommandProgram& program, std::ostream* out)
{
    *out << '"' << program.path.toStdString() << "\", "
         << (program.problem ? '"' + program.problem->toStdString() + '"' : std::string("no problem"));
}

} // namespace tessary

namespace tessary::test {
namespace {

using Action = OverlayHotkeyAction;
using Reach = HotkeyDesktop::Reach;

// --- how far the hotkeys reach ------------------------------------------------------------------------

struct ReachCase {
    // Becomes the suffix of the test's name, so it must be unique within its table and hold only
    // letters, digits and underscores; GoogleTest rejects anything else.
    const char* name;
    HotkeyDesktop desktop;
    Reach reach;
    // True in the table for the two Wayland sessions that have an X server but no desktop service.
    // An X11 session, a desktop service or a missing X server makes it false.
    bool needsX11Focus;
};

class HotkeyDesktopReach : public ::testing::TestWithParam<ReachCase> { };

TEST_P(HotkeyDesktopReach, FollowsTheServiceAndTheSession)
{
    EXPECT_EQ(GetParam().desktop.reach(), GetParam().reach);
    EXPECT_EQ(GetParam().desktop.keysNeedX11Focus(), GetParam().needsX11Focus);
}

// The rows fix an order of precedence. A portal or KGlobalAccel wins over the session:
// portalOnWayland is also GNOME on Wayland, yet its reach is desktopService, and portalWithoutX
// needs no X server. Without such a service, GNOME counts only on Wayland, since gnomeOnX11 is a
// plain x11Session. A missing X server or HotkeyService::none leaves the hotkeys unavailable.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeyDesktopReach,
    ::testing::Values(ReachCase { "x11", desktop(), Reach::x11Session, false },
        ReachCase { "portalOnWayland",
            desktop().service(HotkeyService::globalShortcutsPortal).wayland().gnome(),
            Reach::desktopService, false },
        ReachCase { "portalWithoutX",
            desktop().noXServer().service(HotkeyService::globalShortcutsPortal).wayland(),
            Reach::desktopService, false },
        ReachCase { "kde", desktop().service(HotkeyService::kGlobalAccel).wayland(),
            Reach::desktopService, false },
        ReachCase { "gnomeWayland", desktop().wayland().gnome(),
            Reach::gnomeWayland, true },
        ReachCase { "gnomeOnX11", desktop().gnome(), Reach::x11Session, false },
        ReachCase { "sway", desktop().wayland().sway(),
            Reach::otherWayland, true },
        ReachCase { "noXServer", desktop().noXServer().wayland(), Reach::unavailable, false },
        ReachCase { "nothing", desktop().service(HotkeyService::none), Reach::unavailable,
            false }),
    [](const auto& info) { return std::string(info.param.name); });

// --- the lines for a compositor's configuration -------------------------------------------------------

const QString path = QStringLiteral("/home/ann/my apps/interview-tessary");

// Three actions stay bound: toggle-visibility on Ctrl+B and capture-full-screen on Ctrl+H from the
// defaults, and toggle-listening on the overridden key 0x60, which the lines below show as F5. The
// disabled one must produce no line, so a change to the defaults alters the counts and the texts
// expected below.
HotkeyBindings someBindings()
{
    // One disabled, one with every modifier on a named key.
    return HotkeyBindings::defaults().merging({
        { Action::removeLastScreenshot, HotkeyBindings::Override::disabled() },
        { Action::toggleListening,
            HotkeyBindings::Override::to({ 0x60,
                HotkeyModifiers::command | HotkeyModifiers::option | HotkeyModifiers::shift
                    | HotkeyModifiers::control }) },
    });
}

struct LinesCase {
    const char* name;
    HotkeyDesktop desktop;
    QStringList lines;
};

class HotkeyDesktopLines : public ::testing::TestWithParam<LinesCase> { };

TEST_P(HotkeyDesktopLines, OnePerBoundActionInTheCompositorsSyntax)
{
    // The parameter is const, so each test edits a copy. The cases leave the path out because it
    // is the same for them all.
    HotkeyDesktop desktop = GetParam().desktop;
    desktop.executable = path;
    EXPECT_EQ(desktop.configurationLines(someBindings()), GetParam().lines);
    // With nothing bound the result is an empty list, not a heading or a blank line.
    EXPECT_EQ(desktop.configurationLines(HotkeyBindings::empty()), QStringList {});
}

// The three syntaxes differ in more than the keyword. Sway joins modifiers with "+", calls the
// fourth one Mod4 and gets the path in double quotes. Hyprland separates modifiers with spaces and
// fields with commas, calls it SUPER and gets single quotes. A compositor of another name gets a
// readable "Ctrl+B: command" line with the key in upper case, for the user to adapt.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeyDesktopLines,
    ::testing::Values(
        LinesCase { "sway", desktop().wayland().sway().compositor(QStringLiteral("sway")),
            { QStringLiteral(
                  "bindsym Ctrl+b exec \"/home/ann/my apps/interview-tessary\" --action toggle-visibility"),
                QStringLiteral("bindsym Ctrl+h exec \"/home/ann/my apps/interview-tessary\" --action "
                               "capture-full-screen"),
                QStringLiteral("bindsym Ctrl+Alt+Shift+Mod4+F5 exec \"/home/ann/my apps/interview-tessary\" "
                               "--action toggle-listening") } },
        LinesCase { "hyprland", desktop().wayland().compositor(QStringLiteral("Hyprland")),
            { QStringLiteral("bind = CTRL, b, exec, '/home/ann/my apps/interview-tessary' --action toggle-visibility"),
                QStringLiteral(
                    "bind = CTRL, h, exec, '/home/ann/my apps/interview-tessary' --action capture-full-screen"),
                QStringLiteral("bind = CTRL ALT SHIFT SUPER, F5, exec, '/home/ann/my apps/interview-tessary' "
                               "--action toggle-listening") } },
        LinesCase { "other", desktop().wayland().compositor(QStringLiteral("labwc")),
            { QStringLiteral("Ctrl+B: '/home/ann/my apps/interview-tessary' --action toggle-visibility"),
                QStringLiteral("Ctrl+H: '/home/ann/my apps/interview-tessary' --action capture-full-screen"),
                QStringLiteral("Ctrl+Alt+Shift+Super+F5: '/home/ann/my apps/interview-tessary' "
                               "--action toggle-listening") } }),
    [](const auto& info) { return std::string(info.param.name); });

// --- the command ---------------------------------------------------------------------------------------

TEST(HotkeyDesktopCommand, RunsThisExactFileWhateverItsPathHoldsAndTakesNothingFromIt)
{
    // A plain path, one with blanks and apostrophes, and one full of characters that are special
    // to a shell even inside double quotes.
    for (const QString& executable : { QStringLiteral("/usr/bin/interview-tessary"),
             QStringLiteral("/home/o'neil/it's/interview tessary"), QStringLiteral("/tmp/$(rm -rf ~)/`x`;\"y\"\\z") }) {
        SCOPED_TRACE(executable.toStdString());
        const QString command = HotkeyDesktop::actionCommand(executable, Action::removeLastScreenshot);
        gint argc = 0;
        gchar** argv = nullptr;
        // g_shell_parse_argv removes quotes but expands nothing, so "$(rm -rf ~)" is never run
        // here and has to come back as those very characters. The temporary byte array lives until
        // the call returns, which is long enough for its pointer.
        ASSERT_TRUE(g_shell_parse_argv(command.toUtf8().constData(), &argc, &argv, nullptr));
        QStringList words;
        for (gint i = 0; i < argc; ++i)
            words << QString::fromUtf8(argv[i]);
        // The words were copied into QStrings above, so the array can go before the comparison.
        g_strfreev(argv);
        EXPECT_EQ(words,
            (QStringList { executable, QStringLiteral("--action"), QStringLiteral("remove-last-screenshot") }));
    }
}

TEST(HotkeyDesktopCommand, KeysymNamesAreTheOnesLayoutsUse)
{
    EXPECT_EQ(HotkeyDesktop::keysymName(11), QStringLiteral("b"));
    EXPECT_EQ(HotkeyDesktop::keysymName(0x24), QStringLiteral("Return"));
    EXPECT_EQ(HotkeyDesktop::keysymName(0x31), QStringLiteral("space"));
    EXPECT_EQ(HotkeyDesktop::keysymName(0x7B), QStringLiteral("Left"));
    EXPECT_EQ(HotkeyDesktop::keysymName(0x52), QStringLiteral("KP_0"));
    // A modifier alone has no name to bind, so callers have to handle an empty optional.
    EXPECT_EQ(HotkeyDesktop::keysymName(0x38), std::nullopt) << "Shift itself";
    // Every key the page shows by name has one here too.
    for (const std::uint16_t code : HotkeyShortcut::keyNames().keys())
        EXPECT_TRUE(HotkeyDesktop::keysymName(code).has_value()) << code;
}

// --- what each compositor's reading of its line hands to the shell ------------------------------------

// The words a POSIX shell makes of `command`, one a line: printf gets them as its arguments, so nothing is
// run. (None of the paths here holds a line break: those get no line.)
QStringList shellWords(const std::string& command)
{
    // The command is appended unquoted on purpose, so that the shell does its own splitting and
    // unquoting. printf repeats its format for each argument: '/a b' --action x prints three
    // lines, "/a b", "--action" and "x".
    const std::string script = "printf '%s\\n' " + command;
    const gchar* argv[] = { "/bin/sh", "-c", script.c_str(), nullptr };
    gchar* out = nullptr;
    gint status = -1;
    // The cast only satisfies GLib's older signature. The status is a wait status, where 0 means
    // that the shell exited normally with code 0.
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
            nullptr, &status, nullptr)
        || status != 0) {
        // When the spawn itself fails the pointer is still null, which g_free accepts. The marker
        // returned next cannot equal a list of expected words, so a broken shell shows up as a
        // failed comparison.
        g_free(out);
        return { QStringLiteral("<sh failed>") };
    }
    QStringList words = QString::fromUtf8(out).split(QLatin1Char('\n'));
    g_free(out);
    // printf ends every word with a line break, so splitting leaves one empty piece after the
    // last. Only that piece is dropped; an empty word before it would be kept and noticed.
    words.removeLast();
    return words;
}

// What GLib's g_shell_parse_argv makes of it.
QStringList parsedWords(const std::string& command)
{
    // This parser treats "$" and backquotes outside quotes as plain text, while the shell in
    // shellWords() expands them. Callers check both, so that a command has to be quoted well
    // enough for either reader.
    gint argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr))
        return { QStringLiteral("<unparsable>") };
    QStringList words;
    for (gint i = 0; i < argc; ++i)
        words << QString::fromUtf8(argv[i]);
    g_strfreev(argv);
    return words;
}

// The actions someBindings() binds, in the lines' order.
const Action boundActions[]
    = { Action::toggleVisibility, Action::captureFullScreen, Action::toggleListening };

// Takes the action's word from HotkeyDesktop itself, so these comparisons test quoting and order.
// The spelling of the words is pinned by the literal lines elsewhere.
QStringList expectedWords(const QString& executable, Action action)
{
    return { executable, QStringLiteral("--action"), HotkeyDesktop::actionName(action) };
}

// The user's own variables, named as parts of the paths below are, and a setting of the environment's.
const std::map<std::string, std::string> swayVariables {
    { "$mod", "Mod4" },
    { "$HOME", "/root" },
    { "$h", "<h>" },
    { "$x", "<x>" },
    { "$t", "<t>" },
};
// The names stand without a "$" here, whereas sway's include it. Values such as <h> are easy to
// spot in a failure, where they show that a piece of the path was taken for a variable.
const std::map<std::string, std::string> hyprlandVariables {
    { "mainMod", "SUPER" },
    { "HOME", "/root" },
    { "h", "<h>" },
    { "t", "<t>" },
};

struct ConfigPath {
    const char* name;
    QString path;
};

// Paths that each reading rewrites in its own way, the hotkeys test's own o'neil first.
const ConfigPath configPaths[] = {
    { "quotes", QStringLiteral("/home/o'neil/it's/interview tessary") },
    { "doubleQuotes", QStringLiteral("/opt/\"quoted\" and 'single'/interview-tessary") },
    { "blanks", QStringLiteral("/home/ann/my  apps/ interview tessary ") },
    { "backslashes", QStringLiteral(R"(/opt/c:\new\tab\x41\0\"\'\\two/interview-tessary\)") },
    { "commandSeparators", QStringLiteral("/opt/semi;colon,comma/[criteria]/{{two}}/{x}/interview-tessary") },
    { "hashes", QStringLiteral("/opt/#one/##two/###three/interview-tessary#") },
    { "shellCharacters", QStringLiteral("/opt/`id`/*?[a]~!&|<>()/interview-tessary") },
    { "percentAndUnicode", QStringLiteral("/opt/100%done/Übung インタビュー/interview-tessary") },
};

class HotkeyDesktopSwayLine : public ::testing::TestWithParam<ConfigPath> { };

// Makes the lines for a difficult path, lets the model of sway's reader substitute variables and
// strip its own syntax, and splits what is left as the shell would. The path must survive both
// stages unchanged.
TEST_P(HotkeyDesktopSwayLine, ReachesTheShellAsTheQuotedCommandOnceSwayHasReadIt)
{
    HotkeyDesktop sway = desktop().wayland().sway();
    sway.executable = GetParam().path;
    const QStringList lines = sway.configurationLines(someBindings());
    // Has to be an ASSERT: the loop uses the same index for boundActions, which holds three
    // entries, so a fourth line would read past its end.
    ASSERT_EQ(lines.size(), 3);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].toStdString());
        const std::optional<std::string> command = sway::execAtKey(lines[i].toStdString(), swayVariables);
        ASSERT_TRUE(command.has_value()) << "sway reads no single exec binding in it";
        const QStringList expected = expectedWords(GetParam().path, boundActions[i]);
        // Two independent parsers must agree, since text that is harmless to GLib's may still be
        // expanded by the shell.
        EXPECT_EQ(parsedWords(*command), expected) << *command;
        EXPECT_EQ(shellWords(*command), expected) << *command;
    }
}

// The shared paths are passed one by one so that a path with "$" can be added for sway alone.
// Hyprland gives no line for such a path, as the unwritable cases show.
INSTANTIATE_TEST_SUITE_P(Paths, HotkeyDesktopSwayLine,
    ::testing::Values(configPaths[0], configPaths[1], configPaths[2], configPaths[3], configPaths[4],
        configPaths[5], configPaths[6], configPaths[7],
        ConfigPath { "variables", QStringLiteral("/home/ann/$HOME/$mod$x/$$/\\$t/$/interview-tessary$") }),
    [](const auto& info) { return std::string(info.param.name); });

// The round trip would accept different ways of quoting; this fixes the exact text. Apostrophes
// need no escape within double quotes, and after sway has removed "bindsym Ctrl+b exec " the
// quotes are still there for the shell.
TEST(HotkeyDesktopSwayLine, TheOneilPathReadsAsTheShellsQuotedCommand)
{
    HotkeyDesktop sway = desktop().wayland().sway();
    sway.executable = QStringLiteral("/home/o'neil/it's/interview tessary");
    const QString line = sway.configurationLines(someBindings()).front();
    EXPECT_EQ(line,
        QStringLiteral(
            "bindsym Ctrl+b exec \"/home/o'neil/it's/interview tessary\" --action toggle-visibility"));
    EXPECT_EQ(sway::execAtKey(line.toStdString(), swayVariables),
        std::string("\"/home/o'neil/it's/interview tessary\" --action toggle-visibility"));
}

struct HyprlandCase {
    ConfigPath path;
    // The two versions are modelled as separate readers, and the same line must work in both,
    // because configurationLines() is not told which one is in use.
    hyprland::Version version;
};

class HotkeyDesktopHyprlandLine : public ::testing::TestWithParam<HyprlandCase> { };

// Same check as for sway, but through Hyprland's reader, with the path nested one level deeper in
// the parameter.
TEST_P(HotkeyDesktopHyprlandLine, ReachesTheShellAsTheQuotedCommandOnceHyprlandHasReadIt)
{
    HotkeyDesktop hyprland = desktop().wayland().compositor(QStringLiteral("Hyprland"));
    hyprland.executable = GetParam().path.path;
    const QStringList lines = hyprland.configurationLines(someBindings());
    ASSERT_EQ(lines.size(), 3);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].toStdString());
        const std::optional<std::string> command
            = hyprland::execAtKey(lines[i].toStdString(), hyprlandVariables, GetParam().version);
        ASSERT_TRUE(command.has_value()) << "Hyprland reads no single exec binding in it";
        const QStringList expected = expectedWords(GetParam().path.path, boundActions[i]);
        EXPECT_EQ(parsedWords(*command), expected) << *command;
        EXPECT_EQ(shellWords(*command), expected) << *command;
    }
}

// Crosses the eight shared paths with both versions, which makes sixteen cases. A path added to
// configPaths is picked up here by itself, while the sway list has to be extended by hand.
std::vector<HyprlandCase> hyprlandCases()
{
    std::vector<HyprlandCase> cases;
    for (const ConfigPath& path : configPaths) {
        for (const hyprland::Version version : { hyprland::Version::older, hyprland::Version::newer })
            cases.push_back({ path, version });
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, HotkeyDesktopHyprlandLine, ::testing::ValuesIn(hyprlandCases()), [](const auto& info) {
        // The path's name occurs twice, once for each version, so the version is appended to keep
        // test names unique, as in quotes_older and quotes_newer.
        return std::string(info.param.path.name)
            + (info.param.version == hyprland::Version::newer ? "_newer" : "_older");
    });

// --- where no line can be written ----------------------------------------------------------------------

struct UnwritableCase {
    const char* name;
    HotkeyDesktop desktop;
    QString path;
    QString reason;
};

class HotkeyDesktopUnwritable : public ::testing::TestWithParam<UnwritableCase> { };

// The two results belong together: an empty list alone would look like having no bindings, so
// configurationProblem() has to supply the text that explains it.
TEST_P(HotkeyDesktopUnwritable, GivesNoLineAndSaysWhy)
{
    HotkeyDesktop d = GetParam().desktop;
    d.executable = GetParam().path;
    EXPECT_EQ(d.configurationLines(someBindings()), QStringList {});
    EXPECT_EQ(d.configurationProblem(), GetParam().reason);
}

// Compared word for word with what configurationProblem() returns, so a change to the message has
// to be made in both places.
const QString controlReason = QStringLiteral("This program's path holds a line break or another control "
                                             "character, which a configuration line cannot hold: move the "
                                             "program to another folder.");
const HotkeyDesktop swayDesktop = desktop().wayland().sway();
const HotkeyDesktop hyprlandDesktop = desktop().wayland().compositor(QStringLiteral("Hyprland"));
const HotkeyDesktop otherDesktop = desktop().wayland().compositor(QStringLiteral("labwc"));

// Besides line breaks, a tab, a carriage return and the delete character 0x7f are refused. The
// literal with \x7f is split in two because a hex escape takes every hex digit that follows:
// written in one piece, the "b" would become part of the number.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeyDesktopUnwritable,
    ::testing::Values(
        // A line break would make the pasted text two lines, the second one the compositor's to run.
        UnwritableCase { "swayLineBreak", swayDesktop,
            QStringLiteral("/home/ann/x\nexec rm -rf ~/interview-tessary"), controlReason },
        UnwritableCase { "hyprlandLineBreak", hyprlandDesktop,
            QStringLiteral("/home/ann/x\nexec-once = rm -rf ~/interview-tessary"), controlReason },
        UnwritableCase { "otherLineBreak", otherDesktop, QStringLiteral("/home/ann/x\n/interview-tessary"),
            controlReason },
        UnwritableCase {
            "swayTab", swayDesktop, QStringLiteral("/home/ann/a\tb/interview-tessary"), controlReason },
        UnwritableCase { "hyprlandReturn", hyprlandDesktop,
            QStringLiteral("/home/ann/a\rb/interview-tessary"), controlReason },
        UnwritableCase { "swayDelete", swayDesktop,
            QStringLiteral("/home/ann/a\x7f"
                           "b/interview-tessary"),
            controlReason },
        // Hyprland substitutes $NAME anywhere and has no way to escape a $.
        UnwritableCase { "hyprlandDollar", hyprlandDesktop,
            QStringLiteral("/home/ann/$HOME/interview-tessary"),
            QStringLiteral("Hyprland's configuration cannot hold the \"$\" in this program's path: move the "
                           "program to another folder.") }),
    [](const auto& info) { return std::string(info.param.name); });

// A problem with the executable is passed on as it stands for each kind of compositor. The last
// check uses the same sway desktop without one, which shows that the reason comes from that field.
TEST(HotkeyDesktopUnwritable, AProgramWithAProblemGivesNoLineAndItsProblem)
{
    for (const HotkeyDesktop& kind : { swayDesktop, hyprlandDesktop, otherDesktop }) {
        HotkeyDesktop d = kind;
        d.executableProblem = QStringLiteral("why");
        EXPECT_EQ(d.configurationLines(someBindings()), QStringList {});
        EXPECT_EQ(d.configurationProblem(), QStringLiteral("why"));
    }
    EXPECT_EQ(swayDesktop.configurationProblem(), std::nullopt);
}

// --- the command GNOME runs ----------------------------------------------------------------------------

// What GNOME's settings daemon does with a custom shortcut's command: GLib's desktop-entry launcher, which
// applies the % field codes and then splits the line as a shell would.
class HotkeyDesktopGnomeLaunch : public ::testing::TestWithParam<const char*> { };

// Creates a script in an awkwardly named folder, launches the command made for GNOME, and reads
// back which path and arguments the script received. This covers both the % codes and the quoting,
// since either one going wrong changes the words or starts nothing.
TEST_P(HotkeyDesktopGnomeLaunch, GlibsLauncherRunsThisExactFileWithTheAction)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_FALSE(root.path().contains(QLatin1Char('\''))) << "the record's path is quoted below";
    const QString folder = root.filePath(QString::fromUtf8(GetParam()));
    // A parameter may hold a slash, so this can create several levels: "100%done/o'neil $HOME"
    // becomes two nested folders.
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + QStringLiteral("/interview tessary");
    const QString record = root.filePath(QStringLiteral("argv"));
    {
        // The stand-in program writes the path it was started as and its arguments, one a line.
        QFile script(program);
        // The surrounding block matters: leaving it closes the file, which flushes the text and
        // avoids Linux refusing to execute a file that is still open for writing.
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The words go to a .part file that is then renamed within the same folder. The loop below
        // waits for the final name, so it cannot see a record that is only half written. arg()
        // fills in all three %1 markers and leaves printf's %s alone.
        script.write(
            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '%1.part' && mv '%1.part' '%1'\n")
                .arg(record)
                .toUtf8());
        ASSERT_TRUE(
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    const QString command = GnomeCustomShortcuts(program).command(Action::toggleListening);
    GError* error = nullptr;
    GAppInfo* info = g_app_info_create_from_commandline(
        command.toUtf8().constData(), nullptr, G_APP_INFO_CREATE_NONE, &error);
    // The message is evaluated only when the check fails, which is when GLib has set the error; on
    // success the pointer is null and is not read.
    ASSERT_NE(info, nullptr) << error->message;
    const bool launched = g_app_info_launch(info, nullptr, nullptr, &error);
    // Released before the assertion, which would otherwise return early and leak it.
    g_object_unref(info);
    ASSERT_TRUE(launched) << command.toStdString() << ": " << error->message;

    QFile arrived(record);
    // Launching does not wait for the program, so the record is polled for every 10 ms, up to ten
    // seconds. If it never comes, the open below fails and names the command.
    const QDeadlineTimer deadline(10000);
    while (!arrived.exists() && !deadline.hasExpired())
        QThread::msleep(10);
    ASSERT_TRUE(arrived.open(QIODevice::ReadOnly)) << "nothing ran for " << command.toStdString();
    QStringList argv = QString::fromUtf8(arrived.readAll()).split(QLatin1Char('\n'));
    argv.removeLast();
    EXPECT_EQ(argv, expectedWords(program, Action::toggleListening)) << command.toStdString();
}

// The second folder holds a series of field codes that the launcher would replace or drop if their
// "%" were not escaped. The others mix percent signs with quotes, substitutions and double blanks.
INSTANTIATE_TEST_SUITE_P(Folders, HotkeyDesktopGnomeLaunch,
    ::testing::Values("100%done/o'neil $HOME", "%f %u %c %k %i %%/x", "it's/$(id)/`id`/a  b", "%/%%%"));

// --- the file the commands run -------------------------------------------------------------------------

struct ProgramCase {
    const char* name;
    // Bytes rather than a QString, since a Linux file name need not be valid UTF-8 and some cases
    // depend on that.
    QByteArray file;
    CommandProgram program;
};

class HotkeyDesktopProgram : public ::testing::TestWithParam<ProgramCase> { };

TEST_P(HotkeyDesktopProgram, IsTheFileOrWhyNoCommandCanRunIt)
{
    EXPECT_EQ(HotkeyDesktop::commandProgram(GetParam().file), GetParam().program);
}

// Also the expected answer for an empty file name, which stands for a running file that can no
// longer be found.
const QString replacedReason = QStringLiteral(
    "This program's file was replaced or removed while it runs, so no command can start it: start the program "
    "again.");
const QString folderNotText
    = QStringLiteral("The name of this program's folder is not UTF-8 text, and these commands need a folder "
                     "whose name is: move the program to such a folder.");
const QString fileNotText
    = QStringLiteral("The name of this program's file is not UTF-8 text, and these commands need a file whose "
                     "name is: rename the program's file.");
const QString temporaryReason
    = QStringLiteral("This copy runs from the temporary folder, which does not last: "
                     "start an installed copy to get these commands.");

// Where there is a reason the path is empty, so no caller can use a rejected one. /tmpfiles must
// pass, so the check has to compare whole folder names and not just the prefix "/tmp". Both /tmp
// and QDir::tempPath() are covered, as TMPDIR can make them differ. A lone \xe9 is not valid
// UTF-8. The literal for "Übung" is split so that its "b" is not read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeyDesktopProgram,
    ::testing::Values(ProgramCase { "installed", "/home/ann/bin/interview-tessary",
                          { QStringLiteral("/home/ann/bin/interview-tessary"), std::nullopt } },
        ProgramCase { "unicode",
            "/opt/\xc3\x9c"
            "bung/interview-tessary",
            { QStringLiteral("/opt/Übung/interview-tessary"), std::nullopt } },
        ProgramCase { "besideTheTemporaryFolder", "/tmpfiles/interview-tessary",
            { QStringLiteral("/tmpfiles/interview-tessary"), std::nullopt } },
        ProgramCase { "replaced", "", { {}, replacedReason } },
        ProgramCase { "folderNotUtf8", "/opt/caf\xe9/bin/interview-tessary", { {}, folderNotText } },
        ProgramCase { "fileNameNotUtf8", "/opt/bin/tessary-caf\xe9", { {}, fileNotText } },
        ProgramCase { "buildTreeInTmp", "/tmp/build/bin/interview-tessary", { {}, temporaryReason } },
        ProgramCase {
            "appImageMount", "/tmp/.mount_Interv1a2b3c/usr/bin/interview-tessary", { {}, temporaryReason } },
        ProgramCase { "temporaryFolder",
            QFile::encodeName(QDir::tempPath() + QStringLiteral("/x/interview-tessary")),
            { {}, temporaryReason } }),
    [](const auto& info) { return std::string(info.param.name); });

// The image is used only if its name is absolute and leads to an existing file that is not a
// folder. This image lies in the temporary folder and is still returned: choosing the file and
// judging it are separate steps, the second done by commandProgram().
TEST(HotkeyDesktopProgram, AnAppImageRunsAsItsOwnFileNotFromItsMount)
{
    const QByteArray running = "/tmp/.mount_Interv1a2b3c/usr/bin/interview-tessary";
    QTemporaryFile image;
    // Opening creates the file and gives it its final name, so fileName() is read only afterwards.
    ASSERT_TRUE(image.open());
    const QByteArray imageFile = QFile::encodeName(image.fileName());
    EXPECT_EQ(HotkeyDesktop::commandFile(imageFile, running), imageFile);
    // Anything else is not the image: the running file stays.
    EXPECT_EQ(HotkeyDesktop::commandFile({}, running), running);
    EXPECT_EQ(HotkeyDesktop::commandFile("Interview.AppImage", running), running) << "relative";
    EXPECT_EQ(HotkeyDesktop::commandFile(imageFile + ".gone", running), running) << "missing";
    EXPECT_EQ(HotkeyDesktop::commandFile(QFile::encodeName(QDir::tempPath()), running), running)
        << "a folder";
}

// --- the running file, as a process of its own finds it -----------------------------------------------

// What becomes of the program's file while it runs.
enum class Then {
    stays,
    removed,
    replaced, // another file in its place
    removedBesideADeletedName, // and a file has the name the system gives a removed running file
};

struct RunningCase {
    const char* name;
    QByteArray folder; // the run's folder inside the test's, as bytes
    QByteArray file;
    Then then;
    // When set, the test expects an empty path together with this reason.
    std::optional<QString> problem; // none: the commands run the file where it was started
};

class HotkeyDesktopRunningFile : public ::testing::TestWithParam<RunningCase> { };

// Places the helper under the case's name, starts it, waits until it says it is ready, changes its
// file, then tells it to look. The two messages fix that order, so the outcome does not depend on
// timing.
TEST_P(HotkeyDesktopRunningFile, IsTheStartedFileOrWhyNoCommandCanRunIt)
{
    namespace fs = std::filesystem;
    const RunningCase& c = GetParam();
    // Beside the helper, so that a hard link can stand for the copy, and outside the temporary folder: in
    // the home folder, as a copy, where the build itself is in the temporary folder (a checkout there).
    const fs::path helper(TESSARY_PROGRAMCHILD_PATH);
    QString parent = QFile::decodeName(QByteArray::fromStdString(helper.parent_path().native()));
    // The slash added to both sides lets the temporary folder itself match while a neighbour such
    // as /tmpfiles does not. Links are resolved first, so a linked path into the folder is
    // recognised too.
    const auto temporary = [](const QString& folder) {
        const QString path = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
        return path.startsWith(QStringLiteral("/tmp/"))
            || path.startsWith(QFileInfo(QDir::tempPath()).canonicalFilePath() + QLatin1Char('/'));
    };
    if (temporary(parent))
        parent = QDir::homePath();
    // From there each case would be answered with the reason about the temporary folder and could
    // not show its own.
    if (temporary(parent))
        GTEST_SKIP() << "both the build and the home folder are in the temporary folder";
    QTemporaryDir root(parent + QStringLiteral("/.tessary-run-XXXXXX"));
    ASSERT_TRUE(root.isValid());
    // Links are resolved because the system reports a running program by its real path, and the
    // expected path is built from this one.
    const fs::path base = QFile::encodeName(QFileInfo(root.path()).canonicalFilePath()).toStdString();
    // Qt cannot name what is not UTF-8, so it cannot remove it either.
    struct RemoveAll {
        fs::path path;
        ~RemoveAll()
        {
            // The overload with an error code does not throw, as a destructor must not. Declared
            // after root, this object is destroyed before it, and it also runs when an assertion
            // returns early.
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removeAll { base };
    const fs::path folder = base / c.folder.toStdString();
    const fs::path program = folder / c.file.toStdString();
    std::error_code error;
    fs::create_directories(folder, error);
    ASSERT_FALSE(error) << error.message();
    // A hard link fails across file systems, for instance when the home folder is on another one;
    // the copy then takes its place. Tests must not write through this name, as it may share its
    // content with the helper itself.
    fs::create_hard_link(helper, program, error);
    if (error) {
        ASSERT_TRUE(fs::copy_file(helper, program, error)) << error.message();
    }
    // Started by a link of a name Qt can hold: the system names the file the link leads to.
    const fs::path start = base / "start";
    fs::create_symlink(program, start, error);
    ASSERT_FALSE(error) << error.message();

    // Declared after the cleanup object and so destroyed first: QProcess ends a child that is
    // still running before its folder is deleted.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // If the tests run from an AppImage, the child would inherit this variable, which names that
    // image and not the file under test.
    environment.remove(QStringLiteral("APPIMAGE"));
    child.setProcessEnvironment(environment);
    child.start(QFile::decodeName(QByteArray::fromStdString(start.native())), {});
    ASSERT_TRUE(child.waitForStarted(10000)) << child.errorString().toStdString();
    // Changing the file before the child is up could make the start itself fail, so nothing is
    // touched until this line arrives.
    ASSERT_TRUE(child.waitForReadyRead(30000));
    ASSERT_EQ(child.readLine(), "ready\n");

    switch (c.then) {
    case Then::stays:
        break;
    case Then::replaced:
    case Then::removedBesideADeletedName: {
        // The old name must go before a new file is opened: opening it for writing while it is a
        // hard link would aim at the helper's own content. The running child keeps the removed
        // file alive.
        ASSERT_TRUE(fs::remove(program, error)) << error.message();
        // Linux reports a removed running file as its path followed by " (deleted)". With a real
        // file of that name present, merely testing whether the reported path exists would give
        // the wrong answer.
        std::FILE* other = std::fopen(
            (c.then == Then::replaced ? program.native() : program.native() + " (deleted)").c_str(), "w");
        ASSERT_NE(other, nullptr);
        std::fclose(other);
        break;
    }
    case Then::removed:
        ASSERT_TRUE(fs::remove(program, error)) << error.message();
        break;
    }

    child.write("go\n");
    ASSERT_TRUE(child.waitForFinished(30000));
    ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
    // One line for the path, one for the problem, and the empty piece after the last line break. A
    // line is written even when its value is empty.
    ASSERT_EQ(lines.size(), 3);
    const CommandProgram found { QString::fromUtf8(lines[0]),
        lines[1].isEmpty() ? std::nullopt : std::optional(QString::fromUtf8(lines[1])) };
    // The expected path is the program's real one, not the "start" link that was launched.
    const CommandProgram expected = c.problem
        ? CommandProgram { {}, c.problem }
        : CommandProgram { QFile::decodeName(QByteArray::fromStdString(program.native())), {} };
    EXPECT_EQ(found, expected);
}

// The last case has two faults at once, and the removal is the one to be reported: renaming the
// folder would not help while the file is gone. "Übung" is again split after its hex escape.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeyDesktopRunningFile,
    ::testing::Values(RunningCase { "installed", "\xc3\x9c" "bung/bin", "interview tessary", Then::stays, {} },
        RunningCase { "folderNotUtf8", "caf\xe9/bin", "interview-tessary", Then::stays, folderNotText },
        RunningCase { "fileNameNotUtf8", "bin", "tessary-caf\xe9", Then::stays, fileNotText },
        RunningCase { "removed", "bin", "interview-tessary", Then::removed, replacedReason },
        RunningCase { "replaced", "bin", "interview-tessary", Then::replaced, replacedReason },
        RunningCase { "removedBesideADeletedName", "bin", "interview-tessary", Then::removedBesideADeletedName,
            replacedReason },
        RunningCase { "removedFromAFolderNotUtf8", "caf\xe9/bin", "interview-tessary", Then::removed,
            replacedReason }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessary::test
