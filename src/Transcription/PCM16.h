#pragma once

#include "Core/AudioFrame.h"

#include <QByteArray>

namespace tessary {

// Frames to the 16-bit little-endian samples every provider is sent.
namespace PCM16 {

// int16 bytes unchanged; float32 samples clamped, scaled and rounded (NaN becomes silence). A trailing
// partial sample is dropped.
QByteArray encode(const AudioFrame& frame);

} // namespace PCM16
} // namespace tessary
