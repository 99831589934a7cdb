#pragma once

#include "Persistence/SQLiteDatabase.h"

#include <chrono>

namespace tessary {

// The session store's waits; tests shorten them.
struct PersistentStoreTiming {
    // How long a write waits for another connection's lock.
    std::chrono::milliseconds busyTimeout = SQLiteDatabase::defaultBusyTimeout;
    // How soon events that could not be written are tried again when no new event comes to push them.
    std::chrono::milliseconds retryInterval = std::chrono::seconds(5);

    bool operator==(const PersistentStoreTiming&) const = default;
};

} // namespace tessary
