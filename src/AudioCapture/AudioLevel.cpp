#include "AudioCapture/AudioLevel.h"

#include "AudioCapture/ZeroBytes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tessary {

AudioLevel::AudioLevel(const QByteArray& samples)
{
    const qsizetype count = samples.size() / 2;
    if (count == 0 || zeroBytes(samples.constData(), 2 * count))
        return; // silence: nothing to sum
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples.constData());
    double sum = 0;
    double top = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const auto s = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        const double v = std::abs(static_cast<double>(s)) / 32768.0;
        sum += v * v;
        top = std::max(top, v);
    }
    rms = std::sqrt(sum / static_cast<double>(count));
    peak = top;
}

} // namespace tessary
