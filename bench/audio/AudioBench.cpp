// The system-audio path: conversion of the usual output format (48 kHz stereo float32, in 10 ms blocks as
// the sound server hands them over) to 16 kHz mono int16, as a multiple of real time on one core; and the
// process CPU time of a live capture from a private pulseaudio of its own, as a share of one core.
#include "Async/Async.h"
#include "AudioCapture/PCMConverter.h"
#include "AudioCapture/SystemAudioSource.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

constexpr int inputRate = 48000;
constexpr int blockFrames = inputRate / 100;

// One second of a 440 Hz tone at `amplitude` (half scale by default; 0 is digital silence), 48 kHz stereo
// float32, cut into 10 ms blocks.
std::vector<PCMBuffer> toneBlocks(double amplitude = 0.5)
{
    std::vector<PCMBuffer> blocks;
    const PCMFormat format {inputRate, 2, PCMSampleFormat::float32, true};
    for (int b = 0; b < 100; ++b) {
        QByteArray bytes(blockFrames * format.bytesPerFrame(), Qt::Uninitialized);
        auto* out = reinterpret_cast<float*>(bytes.data());
        for (int i = 0; i < blockFrames; ++i) {
            const int n = b * blockFrames + i;
            const auto s = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440 * n / inputRate));
            out[2 * i] = s;
            out[2 * i + 1] = s;
        }
        blocks.push_back(PCMBuffer {format, blockFrames, {bytes}});
    }
    return blocks;
}

void BM_Convert48kStereoFloatTo16kMonoInt16(benchmark::State& state)
{
    const auto blocks = toneBlocks(state.range(0) == 0 ? 0.5 : 0.0);
    PCMConverter converter;
    qsizetype outBytes = 0;
    for (auto _ : state) {
        for (const PCMBuffer& block : blocks) {
            const QByteArray out = converter.convert(block);
            benchmark::DoNotOptimize(out.constData());
            outBytes += out.size();
        }
    }
    // Seconds of audio per second of this thread's CPU: the multiple of real time on one core.
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["out_s"] = static_cast<double>(outBytes) / 2 / PCMConverter::outputRate
                              / static_cast<double>(state.iterations());
}

double processCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A pulseaudio of our own: its own runtime dir and socket, one null sink, nothing else.
class PrivateServer {
public:
    bool start()
    {
        if (!dir_.isValid())
            return false;
        socket_ = dir_.filePath("native");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", dir_.path());
        env.insert("PULSE_RUNTIME_PATH", dir_.filePath("runtime"));
        env.insert("PULSE_STATE_PATH", dir_.filePath("state"));
        env.insert("XDG_RUNTIME_DIR", dir_.path());
        server_.setProcessEnvironment(env);
        server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A daemon that outlived a crashed run would hold the runner's output pipe open.
        server_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        server_.start("pulseaudio", {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--realtime=no", "--high-priority=no", "--log-level=error", "--disable-shm=yes",
                                     "-L", "module-null-sink sink_name=bench_null rate=48000 channels=2 norewinds=1",
                                     "-L", QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket_)});
        if (!server_.waitForStarted(5000))
            return false;
        qputenv("PULSE_SERVER", QByteArray("unix:") + socket_.toUtf8());
        qputenv("PULSE_CLIENTCONFIG", "/dev/null");
        for (int i = 0; i < 100; ++i) {
            if (QFile::exists(socket_)) {
                QProcess info;
                info.start("pactl", {"info"});
                if (info.waitForFinished(5000) && info.exitStatus() == QProcess::NormalExit && info.exitCode() == 0)
                    return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    ~PrivateServer()
    {
        if (server_.state() != QProcess::NotRunning) {
            server_.terminate();
            if (!server_.waitForFinished(3000))
                server_.kill();
            server_.waitForFinished(3000);
        }
    }
    QString tonePath() const { return dir_.filePath("tone.raw"); }

private:
    QTemporaryDir dir_;
    QString socket_;
    QProcess server_;
};

struct LiveRun {
    bool started = false;
    qint64 frames = 0;
    double cpuSeconds = 0;
    double wallSeconds = 0;
};

QCoro::Task<> captureFor(SystemAudioSource* source, std::chrono::seconds length, LiveRun* out)
{
    AudioFrameStream stream;
    try {
        stream = co_await source->start();
    } catch (...) {
        co_return;
    }
    out->started = true;
    // Counted from the first frame on: the start-up is not part of the steady cost.
    auto first = co_await stream->next();
    if (!first)
        co_return;
    const double cpu0 = processCpuSeconds();
    const auto t0 = async::ContinuousClock::now();
    const auto end = t0 + length;
    while (async::ContinuousClock::now() < end) {
        auto f = co_await stream->next();
        if (!f)
            break;
        ++out->frames;
    }
    out->cpuSeconds = processCpuSeconds() - cpu0;
    out->wallSeconds = std::chrono::duration<double>(async::ContinuousClock::now() - t0).count();
    co_await source->stop();
}

// One run of range(0) seconds with a tone playing into the sink all along.
void BM_LiveCaptureCpu(benchmark::State& state)
{
    PrivateServer server;
    if (!server.start()) {
        state.SkipWithError("no pulseaudio of our own could be started");
        return;
    }
    const auto seconds = std::chrono::seconds(state.range(0));
    QFile tone(server.tonePath());
    if (!tone.open(QIODevice::WriteOnly)) {
        state.SkipWithError("no tone file");
        return;
    }
    const auto blocks = toneBlocks();
    for (qint64 s = 0; s < seconds.count() + 5; ++s)
        for (const PCMBuffer& block : blocks)
            tone.write(block.planes.front());
    tone.close();
    for (auto _ : state) {
        SystemAudioSource source {CaptureClock()};
        QProcess player;
        player.start("pacat", {"--playback", "--device=bench_null", "--format=float32le", "--rate=48000",
                               "--channels=2", server.tonePath()});
        LiveRun run;
        auto task = async::spawn(qApp, [&source, seconds, &run]() -> QCoro::Task<> {
            return captureFor(&source, seconds, &run);
        });
        QEventLoop loop;
        task.whenFinished([&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
        QTimer::singleShot(seconds + 20s, &loop, &QEventLoop::quit);
        loop.exec();
        player.kill();
        player.waitForFinished(3000);
        if (!run.started || run.wallSeconds <= 0) {
            state.SkipWithError("the capture did not start");
            return;
        }
        state.counters["cpu_pct_of_core"] = 100 * run.cpuSeconds / run.wallSeconds;
        state.counters["frames_per_s"] = static_cast<double>(run.frames) / run.wallSeconds;
    }
}

} // namespace

// Arg 0: the tone; 1: digital silence, what a quiet call delivers most of the time.
BENCHMARK(BM_Convert48kStereoFloatTo16kMonoInt16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveCaptureCpu)->Arg(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
