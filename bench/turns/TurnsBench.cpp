// Frames per second through voice activity and turn detection, on one core.
#include "TurnDetection/EnergyVAD.h"
#include "TurnDetection/TurnSegmenter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

using namespace tessary;

namespace {

// 20 ms capture frames: a minute of 1.5 s bursts of a voiced-like tone and 1 s of quiet noise.
std::vector<AudioFrame> conversation()
{
    std::vector<AudioFrame> frames;
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, 0.003);
    for (int f = 0; f < 3000; ++f) {
        const bool talking = (f % 125) < 75;
        QByteArray bytes;
        for (int i = 0; i < 320; ++i) {
            const double t = (f * 320 + i) / 16000.0;
            double v = noise(rng);
            if (talking)
                v += 0.3 * std::sin(2 * std::numbers::pi * 180 * t) + 0.1 * std::sin(2 * std::numbers::pi * 900 * t);
            const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
            bytes.append(reinterpret_cast<const char*>(&s), 2);
        }
        frames.push_back(AudioFrame {AudioSourceKind::system, PCMSampleFormat::int16, bytes, f * 0.02});
    }
    return frames;
}

void BM_SegmenterFeed(benchmark::State& state)
{
    const auto frames = conversation();
    TurnSegmenter segmenter(AudioSourceKind::system, TurnDetectorConfig {}, std::make_unique<EnergyVAD>());
    std::size_t i = 0;
    double offset = 0;
    std::size_t turns = 0;
    for (auto _ : state) {
        AudioFrame frame = frames[i];
        frame.timestamp += offset;
        turns += segmenter.feed(frame).size();
        if (++i == frames.size()) {
            i = 0;
            offset += 60;
        }
    }
    benchmark::DoNotOptimize(turns);
    state.SetItemsProcessed(state.iterations());
    state.counters["events"] = benchmark::Counter(static_cast<double>(turns));
}
BENCHMARK(BM_SegmenterFeed);

void BM_EnergyVADWindow(benchmark::State& state)
{
    const auto frames = conversation();
    std::vector<std::vector<float>> windows;
    for (const AudioFrame& f : frames)
        windows.push_back(floatSamples(f));
    EnergyVAD vad;
    std::size_t i = 0;
    double sum = 0;
    for (auto _ : state) {
        sum += vad.process(std::span<const float>(windows[i]));
        i = (i + 1) % windows.size();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnergyVADWindow);

void BM_FloatSamples(benchmark::State& state)
{
    const auto frames = conversation();
    std::size_t i = 0;
    for (auto _ : state) {
        auto samples = floatSamples(frames[i]);
        benchmark::DoNotOptimize(samples.data());
        i = (i + 1) % frames.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloatSamples);

} // namespace

BENCHMARK_MAIN();
