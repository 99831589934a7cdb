#pragma once

#include "Async/LockedBox.h"

#include <QString>

#include <optional>

namespace tessary {

// The id of the open server-side interview session, shared by reference between the session service
// (the only writer) and the backend credentials (read from any thread by the proxied requests).
class SessionIDBox {
public:
    std::optional<QString> value() const { return box_.get(); }
    void setValue(std::optional<QString> value) { box_.set(std::move(value)); }

private:
    async::LockedBox<std::optional<QString>> box_;
};

} // namespace tessary
