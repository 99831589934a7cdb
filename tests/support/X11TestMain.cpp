// The main of the tests that need a real X server (files named *X11*.cpp): each test process starts an
// Xvfb server of its own on a free display (Xvfb picks it and reports it through -displayfd), runs the
// tests on it with the xcb platform, and stops it at the end. Listing the tests needs no server.
#include <QApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool listingOnly(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    }
    return false;
}

struct XServer {
    pid_t pid = -1;
    std::string display;
};

XServer startXvfb()
{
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
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               "-br", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    XServer server;
    server.pid = pid;
    std::string number;
    pollfd p {fds[0], POLLIN, 0};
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

void stop(const XServer& server)
{
    if (server.pid <= 0)
        return;
    kill(server.pid, SIGTERM);
    int status = 0;
    while (waitpid(server.pid, &status, 0) < 0 && errno == EINTR) { }
}

} // namespace

int main(int argc, char** argv)
{
    if (listingOnly(argc, argv)) {
        ::testing::InitGoogleMock(&argc, argv);
        return RUN_ALL_TESTS();
    }
    const XServer server = startXvfb();
    if (server.display.empty()) {
        std::fprintf(stderr, "could not start Xvfb\n");
        stop(server);
        return 1;
    }
    setenv("DISPLAY", server.display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The grab path is chosen by the session type; these tests are about the X11 one.
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    int result = 1;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleMock(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    stop(server);
    return result;
}
