#pragma once

#include "Core/AudioFrame.h"

#include <QByteArray>
#include <QList>

namespace tessary {

// The layout of a run of PCM audio as a driver delivers it.
struct PCMFormat {
    double sampleRate = 0;
    int channels = 0;
    PCMSampleFormat sample = PCMSampleFormat::float32;
    bool interleaved = true; // false: one plane per channel

    int bytesPerFrame() const { return interleaved ? channels * bytesPerSample(sample) : bytesPerSample(sample); }

    bool operator==(const PCMFormat&) const = default;
};

// One delivered block of audio: one plane when interleaved, else one plane per channel, each holding at
// least frameLength frames (native byte order).
struct PCMBuffer {
    PCMFormat format;
    qsizetype frameLength = 0;
    QList<QByteArray> planes;
};

} // namespace tessary
