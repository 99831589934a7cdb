#include "support/PortClaim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace tessary::test {

namespace {

bool portIsFree(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    // As the stand-in's server listens: connections of the last run that linger closing do not count.
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return bound;
}

} // namespace

PortClaim::PortClaim(int port, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    constexpr auto poll = std::chrono::milliseconds(100);
    const std::string path = "/tmp/tessary-port-" + std::to_string(port) + ".lock";
    // Read-only is enough for the lock, so that every user's runs can share the file; no link is followed,
    // so the name cannot be turned into another file.
    fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        problem_ = "cannot open " + path;
        return;
    }
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (Clock::now() >= deadline) {
            problem_ = "another run held port " + std::to_string(port) + " (" + path + ") all the time";
            return;
        }
        std::this_thread::sleep_for(poll);
    }
    while (!portIsFree(port)) {
        if (Clock::now() >= deadline) {
            problem_ = "port " + std::to_string(port) + " of 127.0.0.1 stayed in use";
            return;
        }
        std::this_thread::sleep_for(poll);
    }
}

PortClaim::~PortClaim()
{
    // Closing drops the lock.
    if (fd_ >= 0)
        close(fd_);
}

} // namespace tessary::test
