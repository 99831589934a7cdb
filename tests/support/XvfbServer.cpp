#include "XvfbServer.h"

#include "ChildExit.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessary::test {

XvfbServer startXvfb(const std::vector<std::string>& arguments)
{
    // The argument list is built before the fork; only the descriptor's number is filled in after it.
    std::vector<char*> argv { const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), nullptr };
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // The server goes with this process even when a test crashes, and keeps none of its output
        // pipes open (a runner waits for those to close).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDIN_FILENO);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        // The write end must survive exec; it is the only descriptor Xvfb is told about.
        const int out = dup(fds[1]);
        const std::string fd = std::to_string(out);
        argv[2] = const_cast<char*>(fd.c_str());
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    close(fds[1]);
    XvfbServer server;
    server.pid = pid;
    std::string number;
    pollfd p { fds[0], POLLIN, 0 };
    while (number.find('\n') == std::string::npos) {
        if (poll(&p, 1, 15000) <= 0)
            break;
        char buffer[16];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    const auto end = number.find('\n');
    if (end == std::string::npos || end == 0)
        return server;
    server.display = ":" + number.substr(0, end);
    return server;
}

void stopXvfb(const XvfbServer& server)
{
    if (server.pid <= 0)
        return;
    // The server takes SIGTERM as a flag that it looks at just before it sleeps until its next timer, the
    // screen saver's ten minutes away: a signal that lands between the look and the sleep is acted on only
    // then. Each further signal wakes that sleep, so the signal goes again until the server has ended; one
    // that does not end at all in `stopLimit` is killed, leaving its lock file behind.
    const auto deadline = std::chrono::steady_clock::now() + stopLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        kill(server.pid, SIGTERM);
        if (reapedWithin(server.pid, resendInterval))
            return;
    }
    kill(server.pid, SIGKILL);
    while (waitpid(server.pid, nullptr, 0) < 0 && errno == EINTR) { }
}

void leaveDesktopSession()
{
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 1);
    for (const char* name : { "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "SWAYSOCK" })
        unsetenv(name);
}

void useAsDesktop(const XvfbServer& server)
{
    leaveDesktopSession();
    setenv("DISPLAY", server.display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
}

} // namespace tessary::test
