#include "AudioCapture/MicrophoneRestartPolicy.h"

#include <algorithm>

namespace tessary {

MicrophoneRestartPolicy::Decision MicrophoneRestartPolicy::registerAttempt(double now)
{
    std::erase_if(times, [&](double t) { return now - t >= window; });
    const int n = static_cast<int>(times.size());
    if (n >= maxAttempts)
        return Decision {true, 0, {}, n};
    times.push_back(now);
    if (n == 0)
        return Decision {false, 1, {}, 0};
    auto delay = firstDelay;
    for (int i = 1; i < n && delay < maxDelay; ++i)
        delay *= 2;
    return Decision {false, n + 1, std::min(delay, maxDelay), 0};
}

} // namespace tessary
