#pragma once

#include <functional>

namespace tessary {

// The way to the Services page from any screen: the application sets it once its state exists; empty
// before, when the places that offer it leave it out.
struct ServicesEntry {
    ServicesEntry() = delete;

    static inline std::function<void()> open;
};

} // namespace tessary
