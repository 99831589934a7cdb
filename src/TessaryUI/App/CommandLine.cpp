/*
 * Sorts the program's arguments into one Request and makes the texts for help and version. parse()
 * walks the arguments once and tries each against the program's own options, then against the
 * tables of Qt's options, and takes what is left as wrong. The values of Qt's options are stepped
 * over, not checked, and the X display is the one that is also kept. Failures carry their
 * localized line in the Request, so the caller has only to print it.
 */
#include "TessaryUI/App/CommandLine.h"

#include "Localization/Localizer.h"
#include "TessaryUI/App/ActionCommand.h"
#include "TessaryUI/App/TessaryApp.h"

#include <QJsonValue>
#include <QLatin1StringView>

#include <array>

namespace tessary::CommandLine {

namespace {

// The options QApplication and the xcb plugin take out of the arguments (Qt 6.4 and 6.8 alike), each with
// one dash or two. Those with a value take the next argument whatever it is, as Qt does.
constexpr std::array qtOptionsWithValue { "platform", "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowtitle", "qwindowicon", "session", "style", "stylesheet", "qmljsdebugger",
    // the xcb plugin's
    "display", "name", "visual", "geometry", "title", "icon" };
// Also written as "-style=fusion".
constexpr std::array qtOptionsJoined { "style", "stylesheet", "qmljsdebugger" };
// These take no value, so the argument after one of them is parsed on its own.
constexpr std::array qtFlags { "reverse", "testability", "qdevel", "qdebug", "widgetcount", "dograb", "nograb" };

// What "Restart the app" starts the program with, before the process it replaces.
const QString replaceOption = QStringLiteral("--replace");

// Compares whole names, case included. The empty name that qtName() gives for a plain word matches
// no table entry.
template<std::size_t N>
bool among(const std::array<const char*, N>& names, QLatin1StringView name)
{
    for (const char* known : names) {
        if (name == QLatin1StringView(known))
            return true;
    }
    return false;
}

// A Qt option's name without its dashes ("-style", "--style"); empty for anything else.
QLatin1StringView qtName(const char* argument)
{
    QLatin1StringView text(argument);
    if (text.startsWith(QLatin1StringView("--")))
        text = text.sliced(2);
    else if (text.startsWith(QLatin1Char('-')))
        text = text.sliced(1);
    else
        return {};
    // At most two dashes are removed: "-style" and "--style" both give "style", while "---style"
    // gives "-style", which no table has.
    return text;
}

// Starts from a fresh Request, so an action or display read earlier on the line is dropped.
Request wrong(const QString& line)
{
    Request request;
    request.kind = Request::Kind::wrong;
    request.line = line;
    return request;
}

// Decodes in the locale's encoding, for comparing and for messages. The display name is kept as
// raw bytes instead.
QString shown(const char* argument)
{
    return QString::fromLocal8Bit(argument);
}

Request needsValue(const QString& option)
{
    return wrong(Localizer::string(
        QStringLiteral("interview-tessary: the option \"%1$@\" needs a value (see \"interview-tessary --help\")."),
        { option }));
}

} // namespace

Request parse(int argc, const char* const* argv)
{
    Request request;
    for (int i = 1; i < argc; ++i) {
        const QString argument = shown(argv[i]);
        const bool hasNext = i + 1 < argc;
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            // Returns at once, so whatever follows is not looked at: "--help --bogus" is a request
            // for help.
            request.kind = Request::Kind::help;
            return request;
        }
        if (argument == QLatin1String("--version")) {
            request.kind = Request::Kind::version;
            return request;
        }
        if (argument == ActionCommand::option) {
            request.kind = Request::Kind::action;
            // The loop goes on after the name, so a later argument can still change the outcome:
            // "--action toggle-listening --version" ends as a version request. A missing name is
            // not a wrong command line here; it leaves the action empty.
            request.action = hasNext ? shown(argv[++i]) : QString();
            continue;
        }
        if (argument == replaceOption) {
            if (!hasNext)
                return needsValue(argument);
            // Only the presence of the value is checked; the value itself is stepped over.
            ++i;
            continue;
        }
        const QLatin1StringView name = qtName(argv[i]);
        if (among(qtFlags, name))
            continue;
        if (among(qtOptionsWithValue, name)) {
            if (!hasNext)
                return needsValue(argument);
            // When the option is given twice, the last display wins. A value may look like an
            // option: in "-display --help" the display is "--help" and no help is asked for.
            if (name == QLatin1StringView("display"))
                request.display = QByteArray(argv[i + 1]);
            ++i;
            continue;
        }
        // For "-style=fusion" the name is "style=fusion", `equals` is 5 and the first five
        // characters are "style". Options outside the joined table are not accepted in this form,
        // so "-platform=xcb" is reported as unknown.
        const qsizetype equals = name.indexOf(QLatin1Char('='));
        if (equals > 0 && among(qtOptionsJoined, name.first(equals)))
            continue;
        if (argument.startsWith(QLatin1Char('-'))) {
            return wrong(Localizer::string(
                QStringLiteral("interview-tessary: unknown option \"%1$@\" (see \"interview-tessary --help\")."),
                { argument }));
        }
        return wrong(Localizer::string(
            QStringLiteral("interview-tessary: unexpected argument \"%1$@\" (see \"interview-tessary --help\")."),
            { argument }));
    }
    return request;
}

// The action names are written out by hand here, so a new or renamed action needs this text
// changed too.
QString usage()
{
    return Localizer::string(
        "Usage: interview-tessary [OPTION]...\n"
        "Parlanta listens to a job interview call and shows ready answers to the\n"
        "interviewer's questions. Without an option it starts, or brings the running\n"
        "Parlanta's window forward.\n"
        "\n"
        "  --action NAME  ask the running Parlanta for what a hotkey does, then end;\n"
        "                 NAME is toggle-visibility, capture-full-screen,\n"
        "                 remove-last-screenshot or toggle-listening\n"
        "  -h, --help     show this help and end\n"
        "  --version      show the version and end\n"
        "\n"
        "Qt's own options (-platform, -display, -style and the others) are taken too.\n"
        "\n"
        "Exit status: 0 when all went well, 1 when Parlanta cannot start or the action\n"
        "was not performed (a line on standard error says why), 2 for a wrong command\n"
        "line.\n");
}

QString version(const QJsonObject& info)
{
    const QString number = TessaryApp::infoText(info, TessaryApp::shortVersionKey);
    // A build number that is missing, empty or not a JSON string leaves the product line without
    // its bracketed part.
    const QJsonValue build = info.value(TessaryApp::buildNumberKey);
    QString product = Localizer::string("Parlanta, the interview assistant");
    if (build.isString() && !build.toString().isEmpty())
        product = Localizer::string(QStringLiteral("Parlanta, the interview assistant (build %1$@)"), { build.toString() });
    // The first line does not go through Localizer, so its form stays the same in every language.
    return QStringLiteral("interview-tessary ") + number + QLatin1Char('\n') + product + QLatin1Char('\n');
}

} // namespace tessary::CommandLine
