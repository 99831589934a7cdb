// The system-audio source against a real sound server of the test's own: a private pulseaudio daemon
// (own runtime dir and socket, a null sink, nothing else) per test process.
#include "Async/Async.h"
#include "AudioCapture/SystemAudioSource.h"
#include "support/RunUntilDone.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <csignal>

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
        ASSERT_TRUE(dir.isValid());
        socket = dir.filePath("native");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", dir.path());
        env.insert("PULSE_RUNTIME_PATH", dir.filePath("runtime"));
        env.insert("PULSE_STATE_PATH", dir.filePath("state"));
        env.insert("XDG_RUNTIME_DIR", dir.path());
        // Sanitizer options of the test must not reach the daemon.
        env.remove("LD_PRELOAD");
        server.setProcessEnvironment(env);
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A daemon that outlived a crashed run would hold the runner's output pipe open.
        server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // -n: no default script, so no module touches real hardware. Root is fine in user mode here.
        // norewinds: this server's null sink, rewound when a player starts while its monitor is recorded,
        // runs its clock up to two seconds ahead and stalls player and monitor alike (parec too).
        server.start("pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                    "--realtime=no", "--high-priority=no", "--log-level=error", "--disable-shm=yes",
                                    "-L", "module-null-sink sink_name=tessary_null rate=48000 channels=2 norewinds=1",
                                    "-L", QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket)});
        ASSERT_TRUE(server.waitForStarted(5000));
        qputenv("PULSE_SERVER", QByteArray("unix:") + socket.toUtf8());
        qputenv("PULSE_CLIENTCONFIG", "/dev/null");
        for (int i = 0; i < 100 && !ready(); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(ready()) << "the test's pulseaudio did not come up";
    }

    void TearDown() override
    {
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            if (!server.waitForFinished(3000))
                server.kill();
            server.waitForFinished(3000);
        }
    }

    int ctl(const QStringList& args)
    {
        QProcess p;
        p.start("pactl", args);
        p.waitForFinished(5000);
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    bool ready() { return QFile::exists(socket) && ctl({"info"}) == 0; }

    // `seconds` of a 440 Hz tone at `amplitude` of full scale, 48 kHz stereo s16; the file's path.
    QString writeTone(double seconds, double amplitude)
    {
        constexpr int rate = 48000;
        QByteArray pcm;
        for (int i = 0; i < static_cast<int>(rate * seconds); ++i) {
            const auto s = static_cast<std::int16_t>(
                std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * 440 * i / rate)));
            pcm.append(reinterpret_cast<const char*>(&s), 2).append(reinterpret_cast<const char*>(&s), 2);
        }
        const QString path = dir.filePath("tone.raw");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(pcm) != pcm.size())
            return {};
        return path;
    }

    QTemporaryDir dir;
    QString socket;
    QProcess server;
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
                               "--latency-msec=20", tonePath});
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
    auto run = [](SystemAudioSource* s, QProcess* server) -> QCoro::Task<std::pair<QString, std::chrono::nanoseconds>> {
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
    auto result = tessary::test::runUntilDone(run(&source, &server), 10s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->first.startsWith("Audio source error: System audio capture stopped: ")) << result->first.toStdString();
    EXPECT_LT(result->second, PulseDriverTiming {}.teardownBudget);
    EXPECT_EQ(source.level(), AudioLevel::silence());
}

TEST_F(PulseServerTest, NoServerGivesDeviceUnavailable)
{
    qputenv("PULSE_SERVER", QByteArray("unix:") + dir.filePath("nobody-here").toUtf8());
    SystemAudioSource source {CaptureClock()};
    auto capture = tessary::test::runUntilDone(captureFor(&source, 0ms, {}), 10s);
    ASSERT_TRUE(capture && capture->error);
    EXPECT_EQ(capture->error->kind(), AudioSourceError::Kind::deviceUnavailable);
    EXPECT_TRUE(capture->error->detail().contains("step connectContext"));
    EXPECT_EQ(source.status(), CaptureStatus::failed(capture->error->message()));
}

} // namespace
