// Stopping a test's X server: it has to end, and be reaped, however the server takes its SIGTERM.
#include "support/XvfbServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <sys/wait.h>
#include <unistd.h>

namespace tessary::test {
namespace {

enum class OnTerm {
    Ends, // the default action
    LosesTheFirst, // as a server does whose signal lands between its flag's check and its sleep
    Ignores, // a server that hangs in its exit
};

volatile sig_atomic_t terms = 0;

void countTerm(int)
{
    terms = terms + 1;
    if (terms >= 2)
        _exit(0);
}

// A child that treats SIGTERM as `how` says and has set that up before this returns.
pid_t startServer(OnTerm how)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (how != OnTerm::Ends) {
            struct sigaction action { };
            action.sa_handler = how == OnTerm::Ignores ? SIG_IGN : countTerm;
            sigaction(SIGTERM, &action, nullptr);
        }
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(2);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = 0;
    const bool up = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return up ? pid : -1;
}

class StopXvfb : public ::testing::TestWithParam<OnTerm> { };

TEST_P(StopXvfb, TheServerEndsAndIsReaped)
{
    XvfbServer server;
    server.pid = startServer(GetParam());
    ASSERT_GT(server.pid, 0);

    auto stop = std::async(std::launch::async, [&server] { stopXvfb(server); });
    const bool returned = stop.wait_for(stopLimit + std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned)
        kill(server.pid, SIGKILL); // lets the stuck wait return, so that the test can fail
    stop.get();
    EXPECT_TRUE(returned) << "the stop waited on a server that had not ended";

    // Reaped: no child of that number is left, not even a zombie.
    errno = 0;
    EXPECT_EQ(waitpid(server.pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(Servers, StopXvfb,
    ::testing::Values(OnTerm::Ends, OnTerm::LosesTheFirst, OnTerm::Ignores), [](const auto& info) {
        switch (info.param) {
        case OnTerm::Ends:
            return "endsAtTheFirstSignal";
        case OnTerm::LosesTheFirst:
            return "losesTheFirstSignal";
        case OnTerm::Ignores:
            return "neverEndsOnTheSignal";
        }
        return "";
    });

} // namespace
} // namespace tessary::test
