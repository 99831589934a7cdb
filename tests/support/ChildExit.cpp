#include "ChildExit.h"

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessary::test {

bool reapedWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status = 0;
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno != EINTR)) {
            if (descriptor >= 0)
                close(descriptor);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (descriptor >= 0)
                close(descriptor);
            return false;
        }
        // The process's descriptor becomes readable when it ends; without one (an old kernel) the wait
        // looks again every few milliseconds.
        pollfd p { descriptor, POLLIN, 0 };
        if (descriptor >= 0)
            poll(&p, 1, static_cast<int>(left.count()));
        else
            usleep(5000);
    }
}

} // namespace tessary::test
