#pragma once

#include "Config/BundledBackend.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace tessary {

// What the command line asks for, read before anything else of the program is built: `--help`,
// `--version` and a wrong command line are answered in the terminal without a display, and `--action`
// without one too. The options Qt itself takes (-platform, -display, -style, ...) count as known, with
// their values, so that they reach QApplication as before; anything else starting with "-" is unknown.
namespace CommandLine {

struct Request {
    enum class Kind {
        start, // the program itself
        help,
        version,
        action, // `--action NAME`: hand NAME to the running program
        wrong, // an unknown option, a missing value or an argument nobody takes
    };

    Kind kind = Kind::start;
    QString action; // action: NAME, empty when the option was last
    QString line; // wrong: the one line saying what is wrong and where to look
    std::optional<QByteArray> display; // Qt's "-display NAME": the X display to use

    bool operator==(const Request&) const = default;
};

// The arguments after the program's own name, left to right: the first of --help, --version or a wrong
// argument decides.
Request parse(int argc, const char* const* argv);

// The text of `--help`, ending in a newline.
QString usage();
// The text of `--version`: "interview-tessary VERSION" first, the product's name below; ends in a newline.
QString version(const QJsonObject& info = BundledBackend::mainInfo());

// The exit status of a wrong command line.
inline constexpr int wrongStatus = 2;

} // namespace CommandLine

} // namespace tessary
