/*
 * Successive subscribers are fed here from one input. subscribe() rebuilds the replay queue from
 * the history and spawns feed(), which pulls frames through next() into the subscriber's stream.
 * When the queue is empty, next() parks a one-shot waiter and starts an input read, whose result
 * comes back through received(). The generation id ties these calls to one subscription: once it
 * changes, the old feed gets no more frames and ends its stream. Nothing is locked, so the calls
 * must stay on the main thread.
 */
#include "Transcription/FrameReplay.h"

#include "Async/Post.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tessary {

namespace {

double endOf(const AudioFrame& frame)
{
    return frame.timestamp + frame.duration();
}

} // namespace

AudioFrameStream FrameReplay::subscribe()
{
    // A feed parked on the input is woken with no frame, so it ends its stream. The slot is
    // emptied before firing, so whatever the wake-up runs finds no stale waiter.
    if (waiter_) {
        auto previous = std::move(*waiter_);
        waiter_.reset();
        previous.fire(std::nullopt);
    }
    // The new id turns away the old feed's next call. Clearing the queue loses no audio inside the
    // history window, because frames enter history_ before they are queued.
    generation_ = QUuid::createUuid();
    replay_.clear();
    for (const AudioFrame& frame : history_) {
        for (AudioFrame& slice : unfinalizedSlices(frame))
            replay_.push_back(std::move(slice));
    }
    auto out = async::AsyncStream<AudioFrame>::make(async::Buffering::Unbounded);
    const QUuid generation = generation_;
    std::weak_ptr<FrameReplay> weak = shared_from_this();
    // The detach carries this subscription's generation, so one that arrives after a later
    // subscribe() does nothing. The weak pointer keeps the stream from holding the replay alive.
    out->onTermination([weak, generation] {
        async::postToMain([weak, generation] {
            if (auto self = weak.lock())
                self->detach(generation);
        });
    });
    // The subscriber's stream is fed by a task of its own as the replay gives frames.
    auto self = shared_from_this();
    async::spawn(QCoreApplication::instance(), [self, generation, out](std::stop_token stop) {
        return feed(self, generation, out, stop);
    });
    return out;
}

QCoro::Task<void> FrameReplay::feed(std::shared_ptr<FrameReplay> self, QUuid generation, AudioFrameStream out,
                                    std::stop_token stop)
{
    while (!stop.stop_requested()) {
        std::optional<AudioFrame> frame = co_await self->next(generation);
        if (!frame || !out->yield(std::move(*frame)))
            break;
    }
    out->finish();
}

void FrameReplay::close()
{
    // Set before the read is cancelled, so a frame that still arrives is discarded by received().
    eof_ = true;
    detach(generation_);
    if (read_)
        read_->cancel();
}

void FrameReplay::detach(const QUuid& generation)
{
    if (generation != generation_)
        return;
    generation_ = QUuid::createUuid();
    if (waiter_) {
        auto parked = std::move(*waiter_);
        waiter_.reset();
        parked.fire(std::nullopt);
    }
}

QCoro::Task<std::optional<AudioFrame>> FrameReplay::next(QUuid generation)
{
    auto self = shared_from_this();
    if (generation != generation_)
        co_return std::nullopt;
    // The queue is served before eof_ is tested, so a subscriber still gets the remaining replay
    // after the input has ended.
    if (!replay_.empty()) {
        AudioFrame frame = std::move(replay_.front());
        replay_.pop_front();
        co_return frame;
    }
    if (eof_)
        co_return std::nullopt;
    async::OneShot<std::optional<AudioFrame>> waiter;
    waiter_ = waiter;
    // At most one read is outstanding. One started for an earlier subscriber keeps running, and
    // its frame goes to whoever waits when it arrives.
    if (!read_) {
        AudioFrameStream input = input_;
        std::weak_ptr<FrameReplay> weak = self;
        read_ = async::spawn(QCoreApplication::instance(), [input, weak](std::stop_token stop) -> QCoro::Task<void> {
            std::optional<AudioFrame> frame = co_await input->next(stop);
            if (auto replay = weak.lock())
                replay->received(std::move(frame));
        });
    }
    std::optional<std::optional<AudioFrame>> woken = co_await waiter.wait();
    co_return woken ? std::move(*woken) : std::nullopt;
}

void FrameReplay::received(std::optional<AudioFrame> frame)
{
    read_.reset();
    if (eof_)
        return;
    if (!frame) {
        eof_ = true;
    } else {
        history_.push_back(*frame);
        // After a frame ending at 100.0 s the cutoff is 70.0 s: a frame ending at 69.9 s goes, one
        // ending at 70.0 s stays. Finals are forgotten by the same cutoff.
        const double cutoff = endOf(*frame) - historyWindow;
        while (!history_.empty() && (endOf(history_.front()) < cutoff || history_.size() > historyCap))
            history_.pop_front();
        covered_.removeIf([cutoff](const TranscriptEvent& f) { return f.endTime < cutoff; });
        if (!waiter_)
            replay_.push_back(*frame);
    }
    if (waiter_) {
        auto parked = std::move(*waiter_);
        waiter_.reset();
        parked.fire(std::move(frame));
    }
}

QList<AudioFrame> FrameReplay::unfinalizedSlices(const AudioFrame& frame) const
{
    const qsizetype n = frame.sampleCount();
    const double x = frame.timestamp;
    const double end = x + static_cast<double>(n) / AudioFrame::sampleRate;
    const int width = bytesPerSample(frame.format);
    // Such a frame cannot be cut at a sample or placed in time, so it is returned whole.
    if (frame.samples.size() % width != 0 || !std::isfinite(x) || !std::isfinite(end))
        return {frame};

    std::vector<std::pair<qsizetype, qsizetype>> ranges;
    for (const TranscriptEvent& f : covered_) {
        if (f.source != frame.source || !(f.startTime < end) || !(x < f.endTime))
            continue;
        // Rounding up makes the range half-open: a sample at the final's start is covered, one at
        // its end is not. The small subtraction keeps floating-point noise from moving an exact
        // boundary up by one sample.
        const auto lo = static_cast<qsizetype>(std::ceil((std::max(f.startTime, x) - x) * AudioFrame::sampleRate - 0.000001));
        const auto hi = std::min<qsizetype>(
            n, static_cast<qsizetype>(std::ceil((std::min(f.endTime, end) - x) * AudioFrame::sampleRate - 0.000001)));
        if (lo < hi)
            ranges.emplace_back(lo, hi);
    }
    if (ranges.empty())
        return {frame};
    std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    QList<AudioFrame> slices;
    auto slice = [&](qsizetype a, qsizetype b) {
        AudioFrame part;
        part.source = frame.source;
        part.format = frame.format;
        part.samples = frame.samples.mid(a * width, (b - a) * width);
        part.timestamp = x + static_cast<double>(a) / AudioFrame::sampleRate;
        slices.append(std::move(part));
    };
    qsizetype m = 0;
    for (const auto& [lo, hi] : ranges) {
        if (m < lo)
            slice(m, lo);
        // Ranges may overlap: after 0–800, a range of 320–640 must not move m back. A fully
        // covered frame yields an empty list.
        m = std::max(m, hi);
    }
    if (m < n)
        slice(m, n);
    return slices;
}

} // namespace tessary
