// The command line before anything else is built: our options, Qt's own with their values, and what is
// wrong with one line saying so.
#include "TessaryUI/App/CommandLine.h"
#include "TessaryUI/App/ActionCommand.h"

#include <QJsonObject>
#include <QStringList>
#include <gtest/gtest.h>

#include <vector>

using namespace tessary;

namespace {

using Kind = CommandLine::Request::Kind;

// Compares what CommandLine's parser, help text and version text give with fixed expectations. In
// a parse row, detail is the action's name or the error line, according to the kind, and display
// is compared in every row. A version row gives the build's information and the full text expected
// from it. The help and this build's own version are checked by their parts, as they change with
// the actions and the build.
struct ParseCase {
    const char* name;
    std::vector<const char*> arguments; // after the program's own name
    Kind kind;
    const char* detail = ""; // action: its name; wrong: the line
    std::optional<QByteArray> display = std::nullopt;
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandLineParseTest : public ::testing::TestWithParam<ParseCase> { };

TEST_P(CommandLineParseTest, ReadsWhatTheArgumentsAskFor)
{
    const ParseCase& c = GetParam();
    // The first entry is the program's own name, so a row with no arguments gives a count of 1. No
    // null pointer closes this array, so the parser must stop at the count.
    std::vector<const char*> argv { "interview-tessary" };
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // Starts from the request's defaults, so a row that expects a start also requires an empty
    // action and an empty line.
    CommandLine::Request expected;
    expected.kind = c.kind;
    // The parser does not judge the name: "quit" comes back as an action too. A missing value is
    // an error for --replace and -display, but --action as the last argument is still an action
    // request.
    if (c.kind == Kind::action)
        expected.action = QString::fromUtf8(c.detail);
    if (c.kind == Kind::wrong)
        expected.line = QString::fromUtf8(c.detail);
    // Stays unset when no display is named. Of several the last wins: ":5" and then ":6.0" gives
    // ":6.0".
    expected.display = c.display;
    const CommandLine::Request request = CommandLine::parse(int(argv.size()), argv.data());
    EXPECT_EQ(request.kind, expected.kind);
    EXPECT_EQ(request.action.toStdString(), expected.action.toStdString());
    EXPECT_EQ(request.line.toStdString(), expected.line.toStdString());
    EXPECT_EQ(request.display, expected.display);
}

// The arguments are read from left to right, and the first that settles the matter wins: --help
// then --bogus is help, --bogus then --help is wrong. An option with a value takes the next
// argument whatever it looks like, so -geometry -0+0 passes and --action --help is an action named
// --help. In -platform xcb notes.txt, xcb is the value and notes.txt is left as the unexpected
// argument. The joined form depends on the option: -style=fusion starts, -platform=xcb is wrong.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineParseTest,
    ::testing::Values(ParseCase { "nothing", {}, Kind::start },
        ParseCase { "help", { "--help" }, Kind::help }, ParseCase { "shortHelp", { "-h" }, Kind::help },
        ParseCase { "version", { "--version" }, Kind::version },
        ParseCase { "helpBeforeAWrongOne", { "--help", "--bogus" }, Kind::help },
        ParseCase { "versionAfterQtsOptions", { "-platform", "xcb", "-reverse", "--version" }, Kind::version },
        ParseCase { "aWrongOneBeforeHelp", { "--bogus", "--help" }, Kind::wrong,
            "interview-tessary: unknown option \"--bogus\" (see \"interview-tessary --help\")." },
        // What a restart starts the program with.
        ParseCase { "restart", { "--replace", "4242" }, Kind::start },
        ParseCase { "restartWithoutItsProcess", { "--replace" }, Kind::wrong,
            "interview-tessary: the option \"--replace\" needs a value (see \"interview-tessary --help\")." },
        ParseCase { "action", { "--action", "toggle-listening" }, Kind::action, "toggle-listening" },
        ParseCase { "actionAfterOthers", { "--replace", "42", "-platform", "xcb", "--action", "capture-full-screen" },
            Kind::action, "capture-full-screen" },
        // The action's own line names the actions.
        ParseCase { "anUnknownActionIsPassedOn", { "--action", "quit" }, Kind::action, "quit" },
        ParseCase { "actionLast", { "--action" }, Kind::action, "" },
        ParseCase { "anActionNamedLikeAnOption", { "--action", "--help" }, Kind::action, "--help" },
        ParseCase { "notAPrefix", { "--actions", "toggle-listening" }, Kind::wrong,
            "interview-tessary: unknown option \"--actions\" (see \"interview-tessary --help\")." },
        // Qt's own, with one dash or two, and their values taken whatever they look like.
        ParseCase { "qtsPlatform", { "-platform", "offscreen", "--platform", "xcb" }, Kind::start },
        ParseCase { "qtsStyle", { "-style", "fusion", "-style=fusion", "--style=fusion", "-stylesheet=a.qss",
                                    "--stylesheet", "b.qss" },
            Kind::start },
        ParseCase { "qtsFlags", { "-reverse", "--widgetcount", "-nograb", "-dograb", "-testability", "-qdevel" },
            Kind::start },
        ParseCase { "qtsWindowOptions",
            { "-qwindowgeometry", "400x300+0+0", "-geometry", "-0+0", "-qwindowtitle", "T", "-title", "T",
                "-qwindowicon", "i.png", "-icon", "i.png", "-name", "n", "-visual", "33" },
            Kind::start },
        ParseCase { "qtsPlugins",
            { "-platformpluginpath", "/p", "-platformtheme", "gtk3", "-plugin", "evdevtouch",
                "-qmljsdebugger=port:1234", "-qmljsdebugger", "port:1234" },
            Kind::start },
        ParseCase { "aSessionTheDesktopRestores", { "-session", "10d2f3_1700000000_1" }, Kind::start },
        ParseCase { "qtsDisplay", { "-display", ":5" }, Kind::start, "", QByteArray(":5") },
        ParseCase { "qtsDisplayLastWins", { "--display", ":5", "-display", ":6.0" }, Kind::start, "",
            QByteArray(":6.0") },
        ParseCase { "qtsOptionWithoutItsValue", { "-platform", "xcb", "-display" }, Kind::wrong,
            "interview-tessary: the option \"-display\" needs a value (see \"interview-tessary --help\")." },
        // Forms Qt does not take are not ours either.
        ParseCase { "aJoinedFormQtDoesNotTake", { "-platform=xcb" }, Kind::wrong,
            "interview-tessary: unknown option \"-platform=xcb\" (see \"interview-tessary --help\")." },
        ParseCase { "aFlagQtDoesNotTake", { "-sync" }, Kind::wrong,
            "interview-tessary: unknown option \"-sync\" (see \"interview-tessary --help\")." },
        ParseCase { "bogus", { "--bogus" }, Kind::wrong,
            "interview-tessary: unknown option \"--bogus\" (see \"interview-tessary --help\")." },
        ParseCase { "aShortOne", { "-v" }, Kind::wrong,
            "interview-tessary: unknown option \"-v\" (see \"interview-tessary --help\")." },
        ParseCase { "dashes", { "--" }, Kind::wrong,
            "interview-tessary: unknown option \"--\" (see \"interview-tessary --help\")." },
        ParseCase { "anArgument", { "-platform", "xcb", "notes.txt" }, Kind::wrong,
            "interview-tessary: unexpected argument \"notes.txt\" (see \"interview-tessary --help\")." }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineTextTest, TheHelpNamesEveryOptionAndActionInLinesOfATerminal)
{
    const QString usage = CommandLine::usage();
    EXPECT_TRUE(usage.startsWith(QStringLiteral("Usage: interview-tessary [OPTION]...\n")));
    EXPECT_TRUE(usage.endsWith(u'\n'));
    for (const char* option : { "--action NAME", "-h, --help", "--version", "-platform", "-display", "-style" })
        EXPECT_TRUE(usage.contains(QString::fromLatin1(option))) << option;
    // The names come from ActionCommand, so an action added to allCases fails here until the help
    // mentions it.
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases)
        EXPECT_TRUE(usage.contains(ActionCommand::name(action))) << ActionCommand::name(action).toStdString();
    // A line of exactly 80 characters still passes. The text ends in a line break, so the last
    // piece of the split is empty and passes too.
    for (const QString& line : usage.split(u'\n'))
        EXPECT_LE(line.size(), 80) << line.toStdString();
}

struct VersionCase {
    const char* name;
    QJsonObject info;
    const char* expected;
};

void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandLineVersionTest : public ::testing::TestWithParam<VersionCase> { };

TEST_P(CommandLineVersionTest, NamesTheProgramAndItsVersionFirst)
{
    // The whole text is compared, final line break included, so a change of wording has to be made
    // in the rows as well.
    EXPECT_EQ(CommandLine::version(GetParam().info).toStdString(), GetParam().expected);
}

// The two keys are missed separately: no version puts "?" in its place, and no build number drops
// "(build 42)" and leaves the rest of the second line as it was.
INSTANTIATE_TEST_SUITE_P(Infos, CommandLineVersionTest,
    ::testing::Values(VersionCase { "withABuild",
                          QJsonObject { { QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.2.3") },
                              { QStringLiteral("CFBundleVersion"), QStringLiteral("42") } },
                          "interview-tessary 1.2.3\nParlanta, the interview assistant (build 42)\n" },
        VersionCase { "withoutABuild",
            QJsonObject { { QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.2.3") } },
            "interview-tessary 1.2.3\nParlanta, the interview assistant\n" },
        VersionCase { "withoutAVersion", QJsonObject {}, "interview-tessary ?\nParlanta, the interview assistant\n" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineVersionOfThisBuildTest, IsTheVersionTheBuildCarries)
{
    // Without an argument, version() uses the build's own information. Two lines that each end in
    // a line break split into three pieces, the last one empty; at least 2 are required before
    // lines[0] and lines[1] are read.
    const QStringList lines = CommandLine::version().split(u'\n');
    ASSERT_GE(lines.size(), 2);
    // The macro is joined to the text as an adjacent literal, so the build has to define it as a
    // quoted string.
    EXPECT_EQ(lines[0].toStdString(), "interview-tessary " TESSARY_EXPECTED_VERSION);
    // A build without a number has no such part in its second line, as in the withoutABuild row,
    // so there is nothing to compare.
    if (!QByteArray(TESSARY_EXPECTED_BUILD).isEmpty()) {
        EXPECT_TRUE(lines[1].endsWith(QStringLiteral("(build " TESSARY_EXPECTED_BUILD ")")));
    }
}

} // namespace
