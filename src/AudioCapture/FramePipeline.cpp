#include "AudioCapture/FramePipeline.h"

#include "Localization/Localizer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessary {

FramePipeline::FramePipeline(AudioSourceKind kind, CaptureClock clock, AudioFrameStream output)
    : kind_(kind), clock_(clock), output_(std::move(output)), converter_(std::make_unique<PCMConverter>())
{
}

void FramePipeline::receive(const PCMBuffer& buffer, double hostSeconds)
{
    std::function<void()> changed;
    {
        std::lock_guard guard(lock_);
        receiveLocked(buffer, hostSeconds);
        changed = takeLevelWatchLocked();
    }
    if (changed)
        changed();
}

void FramePipeline::receiveLocked(const PCMBuffer& buffer, double x)
{
    if (!output_ || buffer.frameLength <= 0)
        return;
    if (!std::isfinite(x) || !(buffer.format.sampleRate > 0))
        throw AudioSourceError::failed(Localizer::string(QStringLiteral("Invalid audio buffer time.")));
    double b = x - clock_.origin;
    if (!expectedHostTime_ || std::abs(x - *expectedHostTime_) > discontinuityTolerance) {
        flushLocked();
        converter_ = std::make_unique<PCMConverter>();
        b = std::max(b, timestamp_);
    }
    expectedHostTime_ = x + static_cast<double>(buffer.frameLength) / buffer.format.sampleRate;
    const qsizetype p = pending_.size();
    if (p == 0)
        timestamp_ = b;
    pending_.append(converter_->convert(buffer));
    qsizetype emitted = 0;
    qsizetype offset = 0;
    while (pending_.size() - offset >= frameBytes) {
        emitLocked(pending_.mid(offset, frameBytes));
        offset += frameBytes;
        ++emitted;
        const qsizetype g = frameBytes * emitted - p;
        if (pending_.size() - offset > 0)
            timestamp_ = b + static_cast<double>(g / 2) / PCMConverter::outputRate;
    }
    if (offset > 0)
        pending_.remove(0, offset);
}

void FramePipeline::emitLocked(const QByteArray& bytes)
{
    const double start = std::max(lastFrameStart_, timestamp_);
    lastFrameStart_ = start;
    timestamp_ = start + static_cast<double>(bytes.size() / 2) / PCMConverter::outputRate;
    level_ = AudioLevel(bytes);
    if (output_)
        output_->yield(AudioFrame {kind_, PCMSampleFormat::int16, bytes, start});
}

void FramePipeline::flushLocked()
{
    if (pending_.isEmpty())
        return;
    emitLocked(pending_);
    pending_.clear();
}

void FramePipeline::suspend()
{
    std::function<void()> changed;
    {
        std::lock_guard guard(lock_);
        flushLocked();
        converter_ = std::make_unique<PCMConverter>();
        expectedHostTime_.reset();
        level_ = AudioLevel::silence();
        changed = takeLevelWatchLocked();
    }
    if (changed)
        changed();
}

void FramePipeline::finish()
{
    AudioFrameStream output;
    std::function<void()> dropped; // goes outside the lock, with what it holds
    {
        std::lock_guard guard(lock_);
        finishing_ = true;
        flushLocked();
        output = std::move(output_);
        output_.reset();
        dropped = std::exchange(levelWatch_, {});
    }
    // Outside the lock: the stream's termination handler may call back into us.
    if (output)
        output->finish();
}

AudioLevel FramePipeline::level() const
{
    std::lock_guard guard(lock_);
    return level_;
}

void FramePipeline::watchLevel(AudioLevel seen, std::function<void()> changed)
{
    std::function<void()> now;
    std::function<void()> replaced;
    {
        std::lock_guard guard(lock_);
        if (finishing_)
            return;
        watchedLevel_ = seen;
        replaced = std::exchange(levelWatch_, std::move(changed));
        now = takeLevelWatchLocked();
    }
    if (now)
        now();
}

std::function<void()> FramePipeline::takeLevelWatchLocked()
{
    if (!levelWatch_ || level_ == watchedLevel_)
        return {};
    return std::exchange(levelWatch_, {});
}

} // namespace tessary
