#pragma once

#include <chrono>
#include <string>

namespace tessary::test {

// A claim on a fixed TCP port of 127.0.0.1 that every process on the machine honours, for the runs that must
// use one (the stand-in the release build is configured for): a run from another build tree or checkout
// waits for the one that holds it instead of failing to listen. The claim is a lock on a file in /tmp, which
// the system drops with the process, also when that crashes.
class PortClaim {
public:
    // Waits up to `limit` for the lock, then for the port to be free (the last holder's server may still be
    // on its way out). The default outlasts another end-to-end run on a loaded machine.
    explicit PortClaim(int port, std::chrono::milliseconds limit = std::chrono::minutes(5));
    ~PortClaim();
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;

    // Empty when claimed; else what was not had in time.
    const std::string& problem() const { return problem_; }

private:
    int fd_ = -1;
    std::string problem_;
};

} // namespace tessary::test
