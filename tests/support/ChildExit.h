#pragma once

#include <chrono>
#include <sys/types.h>

namespace tessary::test {

// Whether this process's child `pid` has ended within `limit`, reaped if so (true as well when there is no
// such child to wait for).
bool reapedWithin(pid_t pid, std::chrono::milliseconds limit);

} // namespace tessary::test
