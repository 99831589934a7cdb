#pragma once

#include <exception>

namespace tessary {

// A reply's line or event passed the reader's bound; what it had collected is already dropped.
struct SSELimitExceeded : std::exception {
    const char* what() const noexcept override { return "server-sent event too long"; }
};

} // namespace tessary
