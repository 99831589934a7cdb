// The microphone side against a private pulseaudio daemon of the test's own: a null sink, a remapped source
// over its monitor (a microphone that hears what is played into the sink) and a sine source.
#include "Async/Async.h"
#include "AudioCapture/AudioCaptureController.h"
#include "AudioCapture/MicrophoneSource.h"
#include "support/RunUntilDone.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

class MicrophoneServerTest : public ::testing::Test {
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
        env.remove("LD_PRELOAD");
        server.setProcessEnvironment(env);
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start("pulseaudio",
                     {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
                      "--high-priority=no", "--log-level=error", "--disable-shm=yes", "-L",
                      "module-null-sink sink_name=tessary_null rate=48000 channels=2 norewinds=1", "-L",
                      "module-remap-source source_name=tessary_mic master=tessary_null.monitor "
                      "source_properties=device.description=Headset",
                      "-L", "module-sine-source source_name=tessary_sine rate=44100 frequency=440", "-L",
                      QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket)});
        ASSERT_TRUE(server.waitForStarted(5000));
        qputenv("PULSE_SERVER", QByteArray("unix:") + socket.toUtf8());
        qputenv("PULSE_CLIENTCONFIG", "/dev/null");
        for (int i = 0; i < 100 && !ready(); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(ready()) << "the test's pulseaudio did not come up";
        ASSERT_EQ(ctl({"set-default-source", "tessary_mic"}), 0);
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

    QString ctlOutput(const QStringList& args)
    {
        QProcess p;
        p.start("pactl", args);
        p.waitForFinished(5000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    int ctl(const QStringList& args)
    {
        QProcess p;
        p.start("pactl", args);
        p.waitForFinished(5000);
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    bool ready() { return QFile::exists(socket) && ctl({"info"}) == 0; }

    QTemporaryDir dir;
    QString socket;
    QProcess server;
};

const MicrophoneInputDevice* find(const std::vector<MicrophoneInputDevice>& list, const QString& id)
{
    for (const auto& d : list)
        if (d.uniqueID == id)
            return &d;
    return nullptr;
}

MicrophoneTiming quick()
{
    MicrophoneTiming t;
    t.recoveryDebounce = 100ms;
    t.firstRestartDelay = 20ms;
    t.maxRestartDelay = 80ms;
    return t;
}

TEST_F(MicrophoneServerTest, ListsInputsThatAreNotMonitorsAndMarksTheDefault)
{
    auto list = MicrophoneSource::availableDevices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (MicrophoneInputDevice {"tessary_mic", "Headset", true}));
    EXPECT_EQ(list[1].uniqueID, "tessary_sine");
    EXPECT_FALSE(list[1].isDefault);

    ASSERT_EQ(ctl({"set-default-source", "tessary_sine"}), 0);
    list = MicrophoneSource::availableDevices();
    EXPECT_FALSE(find(list, "tessary_mic")->isDefault);
    EXPECT_TRUE(find(list, "tessary_sine")->isDefault);
}

QCoro::Task<bool> waitFor(AudioCaptureController* c, QString id, bool present)
{
    for (int i = 0; i < 300; ++i) {
        if ((find(c->devices(), id) != nullptr) == present)
            co_return true;
        co_await async::sleepFor(10ms, {});
    }
    co_return false;
}

TEST_F(MicrophoneServerTest, TheControllerFollowsSourcesComingAndGoing)
{
    int changes = 0;
    {
    AudioCaptureController controller {CaptureClock()};
    QObject::connect(&controller, &AudioCaptureController::devicesChanged, [&] { ++changes; });
    controller.monitorDevices();
    controller.monitorDevices(); // one monitor
    ASSERT_TRUE(tessary::test::runUntilDone(waitFor(&controller, "tessary_sine", true), 5s).value_or(false));
    EXPECT_EQ(changes, 1);

    const QString module = ctlOutput({"load-module", "module-sine-source", "source_name=tessary_extra"});
    ASSERT_FALSE(module.isEmpty());
    ASSERT_TRUE(tessary::test::runUntilDone(waitFor(&controller, "tessary_extra", true), 5s).value_or(false));
    ASSERT_EQ(ctl({"unload-module", module}), 0);
    ASSERT_TRUE(tessary::test::runUntilDone(waitFor(&controller, "tessary_extra", false), 5s).value_or(false));
    }
    // The released controller's monitor ends on the next turns of the loop.
    tessary::test::spinFor(100ms);
}

QCoro::Task<> countFrames(AudioFrameStream stream, std::shared_ptr<int> count)
{
    for (;;) {
        const auto frame = co_await stream->next();
        if (!frame)
            break;
        ++*count;
    }
}

// Frames counted at each checkpoint of one run and of a second run.
QCoro::Task<std::vector<int>> startPauseResumeStop(MicrophoneSource* mic)
{
    std::vector<int> at;
    auto count = std::make_shared<int>(0);
    auto stream = co_await mic->start();
    auto reader = async::spawn(qApp, countFrames, stream, count);
    co_await async::sleepFor(400ms, {});
    at.push_back(*count); // running
    mic->pause();
    at.push_back(mic->isPaused());
    co_await async::sleepFor(150ms, {});
    at.push_back(*count); // paused, after what was in flight
    co_await async::sleepFor(400ms, {});
    at.push_back(*count); // still paused
    co_await mic->resume();
    at.push_back(mic->isPaused());
    co_await async::sleepFor(400ms, {});
    at.push_back(*count); // resumed
    co_await mic->stop();
    co_await reader.join();

    auto again = std::make_shared<int>(0);
    stream = co_await mic->start();
    reader = async::spawn(qApp, countFrames, stream, again);
    co_await async::sleepFor(400ms, {});
    at.push_back(*again);
    co_await mic->stop();
    co_await reader.join();
    co_return at;
}

QCoro::Task<std::vector<int>> startStopTwice(MicrophoneSource* mic)
{
    std::vector<int> at;
    for (int run = 0; run < 2; ++run) {
        auto count = std::make_shared<int>(0);
        auto stream = co_await mic->start();
        auto reader = async::spawn(qApp, countFrames, stream, count);
        co_await async::sleepFor(400ms, {});
        co_await mic->stop();
        co_await reader.join();
        at.push_back(*count);
    }
    co_return at;
}

TEST_F(MicrophoneServerTest, StartStopAndStartAgain)
{
    MicrophoneSource mic {CaptureClock(), quick()};
    mic.selectDevice(QStringLiteral("tessary_sine"));
    auto at = tessary::test::runUntilDone(startStopTwice(&mic), 15s);
    ASSERT_TRUE(at);
    ASSERT_EQ(at->size(), 2u);
    EXPECT_GT((*at)[0], 10);
    EXPECT_GT((*at)[1], 10);
    EXPECT_EQ(mic.status(), CaptureStatus::stopped());
}

TEST_F(MicrophoneServerTest, StartPauseResumeStopAndStartAgain)
{
    MicrophoneSource mic {CaptureClock(), quick()};
    mic.selectDevice(QStringLiteral("tessary_sine"));
    auto at = tessary::test::runUntilDone(startPauseResumeStop(&mic), 15s);
    ASSERT_TRUE(at);
    ASSERT_EQ(at->size(), 7u);
    EXPECT_GT((*at)[0], 10) << "running";
    EXPECT_EQ((*at)[1], 1) << "isPaused after pause()";
    EXPECT_EQ((*at)[3], (*at)[2]) << "no frames while paused";
    EXPECT_EQ((*at)[4], 0) << "isPaused after resume()";
    EXPECT_GT((*at)[5] - (*at)[3], 10) << "resumed";
    EXPECT_GT((*at)[6], 10) << "second run";
    EXPECT_EQ(mic.status(), CaptureStatus::stopped());
}

} // namespace
