// The system-audio source against a real sound server of the test's own, PipeWire or PulseAudio (own runtime
// dir and socket, a null sink, nothing else), per test.
#include "Async/Async.h"
#include "AudioCapture/SystemAudioSource.h"
#include "support/PrivatePulseServer.h"
#include "support/RunUntilDone.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>



#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <thread>
#include <vector>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

class PulseServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString why = pulse.start();
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    }
    void TearDown() override { pulse.stop(); }

    int ctl(const QStringList& args) { return pulse.ctl(args); }
    QString writeTone(double seconds, double amplitude) { return pulse.writeTone(seconds, amplitude); }

    test::PrivatePulseServer pulse;
};

struct Capture {
    std::vector<AudioFrame> frames;
    std::optional<AudioSourceError> error;
    std::chrono::nanoseconds stopTook {};
};

// Starts, runs `afterStart` (then gives the server a moment), plays the tone into `sink` and collects
// frames for `length`.
QCoro::Task<Capture> captureFor(SystemAudioSource* source, std::chrono::milliseconds length, QString tonePath,
                                QString sink = "tessary_null", std::function<void()> afterStart = {})
{
    Capture out;
    AudioFrameStream stream;
    try {
        stream = co_await source->start();
    } catch (const AudioSourceError& e) {
        out.error = e;
        co_return out;
    }
    if (afterStart) {
        afterStart();
        co_await async::sleepFor(300ms, {});
    }
    QProcess player;
    if (!tonePath.isEmpty())
        player.start("pacat", {"--playback", "--device=" + sink, "--format=s16le", "--rate=48000", "--channels=2",
                               "--latency-msec=100", tonePath});
    const auto end = async::ContinuousClock::now() + length;
    while (async::ContinuousClock::now() < end) {
        auto f = co_await stream->next();
        if (!f)
            break;
        out.frames.push_back(std::move(*f));
    }
    const auto t0 = async::ContinuousClock::now();
    co_await source->stop();
    out.stopTook = async::ContinuousClock::now() - t0;
    while (auto f = co_await stream->next())
        out.frames.push_back(std::move(*f));
    player.waitForFinished(3000);
    co_return out;
}

// Waits until the source's state is `failed`, gives its message.
QCoro::Task<QString> failure(SystemAudioSource* source)
{
    auto updates = co_await source->stateUpdates();
    while (auto s = co_await updates->next()) {
        if (s->kind == AudioSourceState::Kind::failed) {
            updates->cancelConsumer();
            co_return s->message;
        }
    }
    co_return QString();
}

TEST_F(PulseServerTest, AToneBurstArrivesAsTwentyMillisecondFramesOfItsLengthAndLevel)
{
    // 0.6 s of a 440 Hz tone at half scale, played into the null sink.
    constexpr double amplitude = 0.5, seconds = 0.6;
    const QString path = writeTone(seconds, amplitude);
    ASSERT_FALSE(path.isEmpty());

    SystemAudioSource source {CaptureClock()};
    auto capture = tessary::test::runUntilDone(captureFor(&source, 2000ms, path), 15s);
    ASSERT_TRUE(capture);
    ASSERT_FALSE(capture->error) << capture->error->message().toStdString();
    ASSERT_GT(capture->frames.size(), 50u) << source.status().message.toStdString();
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < capture->frames.size(); ++i) {
        const AudioFrame& f = capture->frames[i];
        EXPECT_EQ(f.source, AudioSourceKind::system);
        EXPECT_EQ(f.format, PCMSampleFormat::int16);
        if (i + 1 < capture->frames.size()) {
            EXPECT_EQ(f.samples.size(), 640) << "frame " << i;
        }
        if (i > 0) {
            EXPECT_GE(f.timestamp, capture->frames[i - 1].timestamp);
        }
        const auto n = samples.size();
        samples.resize(n + static_cast<std::size_t>(f.samples.size() / 2));
        std::memcpy(samples.data() + n, f.samples.constData(), static_cast<std::size_t>(f.samples.size() / 2) * 2);
    }
    // The non-silent span: from the first to the last sample above -40 dBFS.
    const int threshold = 328;
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::abs(samples[i]) > threshold) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_LT(first, last) << "no tone arrived";
    const double span = static_cast<double>(last - first + 1) / 16000;
    EXPECT_NEAR(span, seconds, 0.02);
    double sum = 0;
    for (std::size_t i = first; i <= last; ++i)
        sum += (samples[i] / 32768.0) * (samples[i] / 32768.0);
    const double rms = std::sqrt(sum / static_cast<double>(last - first + 1));
    EXPECT_NEAR(20 * std::log10(rms / (amplitude / std::sqrt(2.0))), 0.0, 1.0);
    EXPECT_LT(capture->stopTook, PulseDriverTiming {}.teardownBudget);
}

TEST_F(PulseServerTest, CaptureFollowsTheDefaultOutputToAnotherSink)
{
    ASSERT_EQ(ctl({"load-module", "module-null-sink", "sink_name=tessary_second", "rate=48000", "channels=2",
                   "norewinds=1"}),
              0);
    const QString path = writeTone(0.6, 0.5);
    ASSERT_FALSE(path.isEmpty());
    SystemAudioSource source {CaptureClock()};
    // Started on the first sink's monitor; the tone only plays into the second, once it is the default.
    auto capture = tessary::test::runUntilDone(
        captureFor(&source, 2000ms, path, "tessary_second", [this] { ctl({"set-default-sink", "tessary_second"}); }),
        15s);
    ASSERT_TRUE(capture);
    ASSERT_FALSE(capture->error) << capture->error->message().toStdString();
    ASSERT_GT(capture->frames.size(), 50u) << source.status().message.toStdString();
    qsizetype loud = 0;
    for (const AudioFrame& f : capture->frames) {
        const auto* s = reinterpret_cast<const std::int16_t*>(f.samples.constData());
        for (qsizetype i = 0; i < f.samples.size() / 2; ++i)
            if (std::abs(s[i]) > 328)
                ++loud;
    }
    // Most of the 0.6 s (9600 samples at 16 kHz) arrives; the monitor of the first sink stays silent.
    EXPECT_GT(loud, 9600 * 3 / 4);
    for (std::size_t i = 1; i < capture->frames.size(); ++i)
        EXPECT_GE(capture->frames[i].timestamp, capture->frames[i - 1].timestamp);
}

TEST_F(PulseServerTest, WatchdogFailsTheRunWhenTheMonitorDeliversNothing)
{
    // PipeWire makes a record stream ready only once it is linked to a running sink, and resumes a suspended
    // sink for its readers: there, a connected monitor that delivers nothing cannot be set up from outside.
    if (pulse.kind() == test::PrivatePulseServer::Kind::pipewire)
        GTEST_SKIP() << "a suspended sink is resumed for its readers on PipeWire";
    ASSERT_EQ(ctl({"suspend-sink", "tessary_null", "1"}), 0);
    PulseDriverTiming timing;
    timing.noCallbackAfter = 500ms;
    SystemAudioSource source {CaptureClock(), timing};
    auto run = [](SystemAudioSource* s) -> QCoro::Task<QString> {
        auto stream = co_await s->start();
        auto message = co_await failure(s);
        for (;;) {
            const auto frame = co_await stream->next();
            if (!frame)
                break;
        }
        co_await s->stop();
        co_return message;
    };
    auto message = tessary::test::runUntilDone(run(&source), 10s);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->startsWith("Audio source error: PulseAudio started capture (step connectStream), but no data "
                                    "arrived within 1 s."))
        << message->toStdString();
    EXPECT_EQ(source.status().kind, CaptureStatus::Kind::failed);
}

TEST_F(PulseServerTest, TheServerStoppingMidRunFailsTheRunAndTeardownStaysInBudget)
{
    SystemAudioSource source {CaptureClock()};
    auto run = [](SystemAudioSource* s, test::PrivatePulseServer* server) -> QCoro::Task<std::pair<QString, std::chrono::nanoseconds>> {
        auto stream = co_await s->start();
        co_await stream->next();
        server->terminate();
        auto message = co_await failure(s);
        for (;;) {
            const auto frame = co_await stream->next();
            if (!frame)
                break;
        }
        const auto t0 = async::ContinuousClock::now();
        co_await s->stop();
        co_return std::pair {message, async::ContinuousClock::now() - t0};
    };
    auto result = tessary::test::runUntilDone(run(&source, &pulse), 10s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->first.startsWith("Audio source error: System audio capture stopped: ")) << result->first.toStdString();
    EXPECT_LT(result->second, PulseDriverTiming {}.teardownBudget);
    EXPECT_EQ(source.level(), AudioLevel::silence());
}

TEST_F(PulseServerTest, NoServerGivesDeviceUnavailable)
{
    qputenv("PULSE_SERVER", QByteArray("unix:") + pulse.filePath("nobody-here").toUtf8());
    SystemAudioSource source {CaptureClock()};
    auto capture = tessary::test::runUntilDone(captureFor(&source, 0ms, {}), 10s);
    ASSERT_TRUE(capture && capture->error);
    EXPECT_EQ(capture->error->kind(), AudioSourceError::Kind::deviceUnavailable);
    EXPECT_TRUE(capture->error->detail().contains("step connectContext"));
    EXPECT_EQ(source.status(), CaptureStatus::failed(capture->error->message()));
}

} // namespace
