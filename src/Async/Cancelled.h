#pragma once

#include <exception>

namespace tessary::async {

// Thrown by work that ends because its task was cancelled.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

} // namespace tessary::async
