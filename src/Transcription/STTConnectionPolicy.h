#pragma once

#include <chrono>

namespace tessary {

// Timing and retry settings of one streaming connection; the defaults are the application's.
struct STTConnectionPolicy {
    using Duration = std::chrono::nanoseconds;

    Duration connectionTimeout = std::chrono::seconds(10); // open and send the start messages
    Duration idleTimeout = std::chrono::seconds(30); // longest time without a received message
    Duration drainTimeout = std::chrono::seconds(10); // wait for the end of stream after the input ended
    Duration stopTimeout = std::chrono::seconds(3); // bounded stop of a transcriber
    Duration keepAliveInterval = std::chrono::seconds(4); // longest time without an upload
    int maximumRetries = 3; // reconnections after a retryable failure
    Duration initialRetryDelay = std::chrono::milliseconds(500);
    Duration maximumRetryDelay = std::chrono::seconds(8);

    bool operator==(const STTConnectionPolicy&) const = default;
};

} // namespace tessary
