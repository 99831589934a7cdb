#include "TessaryUI/App/XDisplayCheck.h"

#include "Localization/Localizer.h"

#include <QList>

#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tessary::XDisplayCheck {

namespace {

bool onlyXcb(const QByteArray& platforms)
{
    if (platforms.isEmpty())
        return true;
    // "xcb", "xcb:option=value", or a list to try in turn ("xcb;offscreen").
    for (const QByteArray& entry : platforms.split(';')) {
        if (entry.split(':').first() != "xcb")
            return false;
    }
    return true;
}

// libxcb writes a refusing server's reason straight to standard error ("Invalid MIT-MAGIC-COOKIE-1 key").
// It is caught here, so that the user reads it once, inside the line that explains it.
struct Connection {
    int error = 0;
    QByteArray written;
};

Connection connectCatchingOutput(const QByteArray& display)
{
    Connection result;
    std::fflush(stderr);
    int pipe[2] = { -1, -1 };
    const int saved = ::dup(STDERR_FILENO);
    // Non-blocking both ends: a long reason is cut rather than stalling the write.
    const bool catching
        = saved >= 0 && ::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0 && ::dup2(pipe[1], STDERR_FILENO) >= 0;
    if (pipe[1] >= 0)
        ::close(pipe[1]);

    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display.constData(), &screen);
    result.error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);

    if (catching)
        ::dup2(saved, STDERR_FILENO);
    if (saved >= 0)
        ::close(saved);
    if (pipe[0] >= 0) {
        char buffer[512];
        for (;;) {
            const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
            if (n > 0 && result.written.size() < 4096) {
                result.written.append(buffer, n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        ::close(pipe[0]);
    }
    return result;
}

// Printable text on one line, at most 200 characters: it comes from the server.
QString oneLine(const QByteArray& text)
{
    QByteArray kept;
    for (const char c : text)
        kept.append(c >= 0x20 && c < 0x7f ? c : ' ');
    return QString::fromLatin1(kept.simplified().left(200));
}

} // namespace

bool usesX11(const QByteArray& chosenPlatform, int argc, const char* const* argv)
{
    // The command line wins over the environment, as in Qt.
    QByteArray platforms = chosenPlatform;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            platforms = argv[i + 1];
    }
    return onlyXcb(platforms);
}

std::optional<Problem> check(
    const QByteArray& display, const QByteArray& waylandDisplay, const QByteArray& sessionType)
{
    const bool wayland = !waylandDisplay.isEmpty() || sessionType == "wayland";
    if (display.isEmpty())
        return Problem { wayland ? Problem::Kind::waylandOnly : Problem::Kind::noDisplay, {}, {} };

    const Connection connection = connectCatchingOutput(display);
    if (connection.error == 0)
        return std::nullopt;
    Problem problem { Problem::Kind::noServer, oneLine(display), {} };
    if (connection.error == XCB_CONN_CLOSED_PARSE_ERR || connection.error == XCB_CONN_CLOSED_INVALID_SCREEN) {
        problem.kind = Problem::Kind::badName;
    } else if (connection.error == XCB_CONN_ERROR && !connection.written.trimmed().isEmpty()) {
        // Only a server that was reached answers with a reason.
        problem.kind = Problem::Kind::refused;
        problem.reason = oneLine(connection.written);
    }
    return problem;
}

std::optional<Problem> check()
{
    return check(qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY"), qgetenv("XDG_SESSION_TYPE"));
}

QString describe(const Problem& problem)
{
    switch (problem.kind) {
    case Problem::Kind::noDisplay:
        return Localizer::string(
            "Parlanta cannot start: there is no X display (DISPLAY is not set). Start it from a desktop "
            "session.");
    case Problem::Kind::waylandOnly:
        return Localizer::string(
            "Parlanta cannot start: this Wayland session has no X server (XWayland), which Parlanta needs. "
            "Turn XWayland on for the session, or start Parlanta in an X11 session.");
    case Problem::Kind::refused:
        return Localizer::string(
            QStringLiteral("Parlanta cannot start: the X server on display %1$@ refused the connection "
                           "(%2$@). Set XAUTHORITY to the X authority file of this session."),
            { problem.display, problem.reason });
    case Problem::Kind::badName:
        return Localizer::string(
            QStringLiteral("Parlanta cannot start: DISPLAY (%1$@) names no X display or screen."),
            { problem.display });
    case Problem::Kind::noServer:
        break;
    }
    return Localizer::string(
        QStringLiteral("Parlanta cannot start: no X server answers on display %1$@."), { problem.display });
}

} // namespace tessary::XDisplayCheck
