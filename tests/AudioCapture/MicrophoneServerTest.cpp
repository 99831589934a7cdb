// The microphone side against a private sound server of the test's own (PipeWire or PulseAudio): a null sink,
// a remapped source over its monitor (a microphone that hears what is played into the sink) and a sine source.
#include "Async/Async.h"
#include "AudioCapture/AudioCaptureController.h"
#include "AudioCapture/MicrophoneDriver.h"
#include "AudioCapture/MicrophoneSource.h"
#include "support/PrivatePulseServer.h"
#include "support/RunUntilDone.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>


#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

class MicrophoneServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString why = pulse.start({"module-remap-source source_name=tessary_mic master=tessary_null.monitor "
                                         "source_properties=device.description=Headset"});
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        const QString noSine = pulse.addSineSource("tessary_sine", 44100);
        ASSERT_TRUE(noSine.isEmpty()) << noSine.toStdString();
        ASSERT_EQ(ctl({"set-default-source", "tessary_mic"}), 0);
    }

    void TearDown() override
    {
        if (player.state() != QProcess::NotRunning) {
            player.kill();
            player.waitForFinished(3000);
        }
        pulse.stop();
    }

    QString ctlOutput(const QStringList& args) { return pulse.ctlOutput(args); }
    int ctl(const QStringList& args) { return pulse.ctl(args); }

    // Plays `seconds` of a 440 Hz tone at a third of full scale into the null sink, in the background:
    // the remapped source hears it at the sink's own pace.
    void playTone(double seconds)
    {
        const QString path = pulse.writeTone(seconds, 0.33);
        ASSERT_FALSE(path.isEmpty());
        player.start("pacat", {"--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                               "--device=tessary_null", path});
        ASSERT_TRUE(player.waitForStarted(5000));
    }

    test::PrivatePulseServer pulse;
    QProcess player;
};

const MicrophoneInputDevice* find(const std::vector<MicrophoneInputDevice>& list, const QString& id)
{
    for (const auto& d : list)
        if (d.uniqueID == id)
            return &d;
    return nullptr;
}

// A second microphone over the sink's monitor: it delivers at the sink's pace (the sine source runs ahead in
// large blocks and then stays quiet for a while, which looks like a stall).
const QStringList extraInput {"load-module", "module-remap-source", "source_name=tessary_extra",
                              "master=tessary_null.monitor"};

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

    const QString module = ctlOutput(extraInput);
    ASSERT_FALSE(module.isEmpty());
    ASSERT_TRUE(tessary::test::runUntilDone(waitFor(&controller, "tessary_extra", true), 5s).value_or(false));
    ASSERT_EQ(ctl({"unload-module", module}), 0);
    ASSERT_TRUE(tessary::test::runUntilDone(waitFor(&controller, "tessary_extra", false), 5s).value_or(false));
    }
    // The released controller's monitor ends on the next turns of the loop.
    tessary::test::spinFor(100ms);
}

struct Received {
    std::vector<AudioFrame> frames;
    bool ended = false;
};

QCoro::Task<> collect(AudioFrameStream stream, std::shared_ptr<Received> into)
{
    for (;;) {
        auto frame = co_await stream->next();
        if (!frame)
            break;
        into->frames.push_back(std::move(*frame));
    }
    into->ended = true;
}

QCoro::Task<bool> waitUntil(std::function<bool()> done, std::chrono::milliseconds limit)
{
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
        if (done())
            co_return true;
        co_await async::sleepFor(10ms, {});
    }
    co_return done();
}

double endOf(const AudioFrame& f)
{
    return f.timestamp + static_cast<double>(f.sampleCount()) / AudioFrame::sampleRate;
}

CaptureSourceTiming quickMeter()
{
    CaptureSourceTiming t;
    t.meterPeriod = 20ms;
    return t;
}

QCoro::Task<std::vector<std::size_t>> startStopTwice(MicrophoneSource* mic)
{
    std::vector<std::size_t> at;
    for (int run = 0; run < 2; ++run) {
        auto got = std::make_shared<Received>();
        auto stream = co_await mic->start();
        auto reader = async::spawn(qApp, collect, stream, got);
        co_await async::sleepFor(400ms, {});
        co_await mic->stop();
        co_await reader.join();
        at.push_back(got->frames.size());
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
    EXPECT_GT((*at)[0], 10u);
    EXPECT_GT((*at)[1], 10u);
    EXPECT_EQ(mic.status(), CaptureStatus::stopped());
}

struct PauseRun {
    AudioLevel levelRunning;
    bool pausedFlag = false;
    AudioLevel levelAtPause;
    std::size_t settled = 0; // frames once what was in flight has arrived
    AudioLevel levelWhilePaused;
    std::size_t endOfPause = 0;
    bool pausedAfterResume = true;
    double gap = 0; // from the last frame before the pause to the first after it
    double pausedFor = 0;
    std::size_t resumed = 0;
    AudioLevel levelResumed;
    CaptureStatus statusResumed;
    std::size_t secondRun = 0;
};

QCoro::Task<PauseRun> startPauseResumeStop(MicrophoneSource* mic)
{
    PauseRun r;
    auto got = std::make_shared<Received>();
    auto stream = co_await mic->start();
    auto reader = async::spawn(qApp, collect, stream, got);
    co_await async::sleepFor(400ms, {});
    r.levelRunning = mic->level();
    mic->pause();
    const auto pausedAt = async::ContinuousClock::now();
    r.pausedFlag = mic->isPaused();
    r.levelAtPause = mic->level();
    co_await async::sleepFor(150ms, {});
    r.settled = got->frames.size();
    co_await async::sleepFor(400ms, {});
    r.levelWhilePaused = mic->level();
    r.endOfPause = got->frames.size();
    co_await mic->resume();
    r.pausedFor = std::chrono::duration<double>(async::ContinuousClock::now() - pausedAt).count();
    r.pausedAfterResume = mic->isPaused();
    co_await async::sleepFor(400ms, {});
    r.resumed = got->frames.size() - r.endOfPause;
    r.levelResumed = mic->level();
    r.statusResumed = mic->status();
    if (r.settled > 0 && got->frames.size() > r.settled)
        r.gap = got->frames[r.settled].timestamp - endOf(got->frames[r.settled - 1]);
    co_await mic->stop();
    co_await reader.join();

    auto again = std::make_shared<Received>();
    stream = co_await mic->start();
    reader = async::spawn(qApp, collect, stream, again);
    co_await async::sleepFor(400ms, {});
    r.secondRun = again->frames.size();
    co_await mic->stop();
    co_await reader.join();
    co_return r;
}

// The remapped source, not the sine one: the sine source runs ahead of real time in large blocks, so its
// timeline says little about a pause.
TEST_F(MicrophoneServerTest, PauseSuspendsTheFramesAndTheLevelAndResumeContinuesAfterAGap)
{
    playTone(8);
    MicrophoneSource mic {CaptureClock(), quick(), quickMeter()};
    mic.selectDevice(QStringLiteral("tessary_mic"));
    auto r = tessary::test::runUntilDone(startPauseResumeStop(&mic), 15s);
    ASSERT_TRUE(r);
    EXPECT_GT(r->levelRunning.rms, 0.01) << "the tone is heard";
    EXPECT_TRUE(r->pausedFlag);
    EXPECT_EQ(r->levelAtPause, AudioLevel::silence()) << "silence as soon as paused";
    EXPECT_EQ(r->levelWhilePaused, AudioLevel::silence());
    EXPECT_GT(r->settled, 10u);
    EXPECT_EQ(r->endOfPause, r->settled) << "no frames while paused";
    EXPECT_FALSE(r->pausedAfterResume);
    EXPECT_GT(r->resumed, 10u);
    EXPECT_GT(r->levelResumed.rms, 0.01);
    EXPECT_EQ(r->statusResumed, CaptureStatus::running());
    // The pause shows as a hole in the timeline, not as audio played back to back.
    EXPECT_GT(r->gap, 0.5 * r->pausedFor) << "paused for " << r->pausedFor << " s";
    EXPECT_GT(r->secondRun, 10u) << "second run";
    EXPECT_EQ(mic.status(), CaptureStatus::stopped());
}

// A system side that starts at once and delivers nothing.
class IdleDriver : public CaptureDriver {
public:
    QCoro::Task<void> start(CaptureCallbacks) override { co_return; }
    QCoro::Task<void> stop() override { co_return; }
};

struct ControllerRun {
    std::optional<AudioSourceError> secondStart;
    CaptureStatus systemAfter;
    CaptureStatus microphoneAfter;
};

QCoro::Task<ControllerRun> startBothAndStartTheMicrophoneAgain(AudioCaptureController* c)
{
    ControllerRun r;
    auto systemStream = co_await c->start(AudioSourceKind::system);
    auto got = std::make_shared<Received>();
    auto micStream = co_await c->start(AudioSourceKind::microphone);
    auto reader = async::spawn(qApp, collect, micStream, got);
    co_await async::sleepFor(300ms, {});
    try {
        auto again = co_await c->start(AudioSourceKind::microphone);
    } catch (const AudioSourceError& e) {
        r.secondStart = e;
    }
    r.systemAfter = c->system()->status();
    r.microphoneAfter = c->microphone()->status();
    co_await c->stop(AudioSourceKind::microphone);
    co_await c->stop(AudioSourceKind::system);
    co_await reader.join();
    co_return r;
}

TEST_F(MicrophoneServerTest, TheControllerRepublishesEveryChangeAndRefusesASecondStart)
{
    auto system = std::make_shared<SystemAudioSource>(
        CaptureClock(), [] { return std::make_shared<IdleDriver>(); }, quickMeter());
    auto mic = std::make_shared<MicrophoneSource>(CaptureClock(), quick(), quickMeter());
    mic->selectDevice(QStringLiteral("tessary_sine"));
    AudioCaptureController controller(system, mic);
    EXPECT_EQ(controller.source(AudioSourceKind::system), system.get());
    EXPECT_EQ(controller.source(AudioSourceKind::microphone), mic.get());
    int sourceChanges = 0;
    int micStatusChanges = 0;
    int controllerChanges = 0;
    for (CaptureSource* s : {static_cast<CaptureSource*>(system.get()), static_cast<CaptureSource*>(mic.get())}) {
        QObject::connect(s, &CaptureSource::statusChanged, [&] { ++sourceChanges; });
        QObject::connect(s, &CaptureSource::levelChanged, [&] { ++sourceChanges; });
    }
    QObject::connect(mic.get(), &CaptureSource::statusChanged, [&] { ++micStatusChanges; });
    QObject::connect(&controller, &AudioCaptureController::changed, [&] { ++controllerChanges; });

    auto r = tessary::test::runUntilDone(startBothAndStartTheMicrophoneAgain(&controller), 15s);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->secondStart);
    EXPECT_EQ(r->secondStart->kind(), AudioSourceError::Kind::alreadyRunning);
    EXPECT_EQ(r->systemAfter, CaptureStatus::running()) << "the system side is untouched";
    EXPECT_EQ(r->microphoneAfter, CaptureStatus::running());
    EXPECT_EQ(micStatusChanges, 3) << "starting, running, stopped";
    EXPECT_GT(sourceChanges, 6) << "both statuses and the microphone's level";
    EXPECT_EQ(controllerChanges, sourceChanges) << "one change of the controller per change of a source";
}

// Each refused selection keeps the previous one and announces nothing.
QCoro::Task<std::vector<QString>> selectionsRefusedWhileStartingAndRunning(MicrophoneSource* mic)
{
    std::vector<QString> refused;
    auto tryBoth = [&] {
        for (const auto& id : {std::optional<QString>(QStringLiteral("tessary_mic")), std::optional<QString>()}) {
            try {
                mic->selectDevice(id);
            } catch (const AudioSourceError& e) {
                refused.push_back(e.kind() == AudioSourceError::Kind::alreadyRunning ? QStringLiteral("alreadyRunning")
                                                                                     : e.message());
            }
        }
    };
    auto starting = mic->start();
    tryBoth(); // starting
    auto stream = co_await std::move(starting);
    auto got = std::make_shared<Received>();
    auto reader = async::spawn(qApp, collect, stream, got);
    tryBoth(); // running
    co_await mic->stop();
    co_await reader.join();
    co_return refused;
}

TEST_F(MicrophoneServerTest, SelectingIsRefusedForUnknownInputsAndWhileStartingOrRunning)
{
    MicrophoneSource mic {CaptureClock(), quick()};
    int announced = 0;
    QObject::connect(&mic, &MicrophoneSource::selectedDeviceIDChanged, [&] { ++announced; });

    try {
        mic.selectDevice(QStringLiteral("no_such_source"));
        ADD_FAILURE() << "an unknown input was accepted";
    } catch (const AudioSourceError& e) {
        EXPECT_EQ(e, AudioSourceError::deviceUnavailable(QStringLiteral("The selected microphone is not connected.")));
    }
    EXPECT_EQ(mic.selectedDeviceID(), std::nullopt);
    EXPECT_EQ(announced, 0);

    mic.selectDevice(QStringLiteral("tessary_sine"));
    EXPECT_EQ(announced, 1);
    auto refused = tessary::test::runUntilDone(selectionsRefusedWhileStartingAndRunning(&mic), 15s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, std::vector<QString>(4, QStringLiteral("alreadyRunning")));
    EXPECT_EQ(mic.selectedDeviceID(), QStringLiteral("tessary_sine"));
    EXPECT_EQ(announced, 1);

    mic.selectDevice(std::nullopt); // stopped: back to the default input
    EXPECT_EQ(mic.selectedDeviceID(), std::nullopt);
    EXPECT_EQ(announced, 2);
}

// What a run showed after its input was taken away.
struct RemovalRun {
    std::size_t beforeRemoval = 0;
    bool recovered = false; // frames flowed again, or the run failed, before the deadline
    std::size_t afterRemoval = 0;
    bool keepsFlowing = false;
    CaptureStatus status;
    bool streamEnded = false;
};

// Records, runs `remove` (pactl) and waits for `settled` (given the frames so far and the status).
QCoro::Task<RemovalRun> recordThroughRemoval(MicrophoneSource* mic, std::function<void()> remove,
                                             std::function<bool(std::size_t, const CaptureStatus&)> settled)
{
    RemovalRun r;
    auto got = std::make_shared<Received>();
    auto stream = co_await mic->start();
    auto reader = async::spawn(qApp, collect, stream, got);
    co_await async::sleepFor(400ms, {});
    r.beforeRemoval = got->frames.size();
    remove();
    auto check = [&] { return settled(got->frames.size() - r.beforeRemoval, mic->status()); };
    r.recovered = co_await waitUntil(check, 10s);
    r.afterRemoval = got->frames.size() - r.beforeRemoval;
    r.status = mic->status();
    if (r.status.kind == CaptureStatus::Kind::failed) {
        auto ended = [got] { return got->ended; };
        co_await waitUntil(ended, 5s);
    } else {
        // Not one burst: the rebuilt capture keeps delivering.
        const auto before = got->frames.size();
        co_await async::sleepFor(500ms, {});
        r.keepsFlowing = got->frames.size() > before;
        r.status = mic->status();
    }
    r.streamEnded = got->ended;
    co_await mic->stop();
    co_await reader.join();
    // Whatever the stopped driver still had in flight on its worker comes back to the loop.
    co_await async::sleepFor(200ms, {});
    co_return r;
}

// A second of audio after the removal: the capture was rebuilt (the old stream dies with its source).
bool flowsAgain(std::size_t frames, const CaptureStatus&)
{
    return frames >= 50;
}

TEST_F(MicrophoneServerTest, ARemovedDefaultInputGivesWayToTheNewDefault)
{
    const QString module = ctlOutput(extraInput);
    ASSERT_FALSE(module.isEmpty());
    ASSERT_EQ(ctl({"set-default-source", "tessary_extra"}), 0);
    MicrophoneSource mic {CaptureClock(), quick()}; // follows the default
    auto r = tessary::test::runUntilDone(
        recordThroughRemoval(&mic, [&] { ASSERT_EQ(ctl({"unload-module", module}), 0); }, flowsAgain), 20s);
    ASSERT_TRUE(r);
    EXPECT_GT(r->beforeRemoval, 10u);
    const auto list = MicrophoneSource::availableDevices();
    const auto fallback = std::find_if(list.begin(), list.end(), [](const auto& d) { return d.isDefault; });
    ASSERT_NE(fallback, list.end()) << "the server chose a monitor as its new default";
    EXPECT_TRUE(r->recovered) << "no frames from " << fallback->uniqueID.toStdString() << " after the removal";
    EXPECT_TRUE(r->keepsFlowing);
    EXPECT_EQ(r->status, CaptureStatus::running());
}

QCoro::Task<std::optional<AudioSourceError>> startOutcome(std::shared_ptr<MicrophoneDriver> driver,
                                                          CaptureCallbacks callbacks)
{
    try {
        co_await driver->start(std::move(callbacks));
    } catch (const AudioSourceError& e) {
        co_return e;
    }
    co_return std::nullopt;
}

struct DefaultChange {
    const char* name;
    int changedBuilds; // builds of the start that see the default change under them
    std::optional<QString> startError;
};

class DefaultDuringStart : public MicrophoneServerTest, public ::testing::WithParamInterface<DefaultChange> {
protected:
    // Sets the default and waits until the server itself reports it.
    void setDefault(const QString& id)
    {
        ASSERT_EQ(ctl({"set-default-source", id}), 0);
        for (int i = 0; i < 500; ++i) {
            const auto list = MicrophoneSource::availableDevices();
            if (const auto* d = find(list, id); d && d->isDefault)
                return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the server never reported " << id.toStdString() << " as its default";
    }
};

// The default changes after the driver chose its device and before that device's stream started: a driver
// that follows the default records from the new one, and gives up only on a default that keeps changing.
TEST_P(DefaultDuringStart, isFollowedByADriverThatFollowsTheDefault)
{
    const DefaultChange& c = GetParam();
    auto driver = std::make_shared<MicrophoneDriver>(std::nullopt, quick());
    int choices = 0;
    driver->setAfterDeviceChoice([&] {
        if (++choices <= c.changedBuilds)
            setDefault(choices % 2 == 1 ? QStringLiteral("tessary_sine") : QStringLiteral("tessary_mic"));
    });
    std::atomic<int> blocks = 0;
    std::atomic<bool> broke = false;
    CaptureCallbacks callbacks;
    callbacks.pcm = [&](const PCMBuffer&, double) { ++blocks; };
    callbacks.fail = [&](const AudioSourceError&) { broke = true; };

    const auto started = tessary::test::runUntilDone(startOutcome(driver, callbacks), 15s);
    ASSERT_TRUE(started);
    if (c.startError) {
        ASSERT_TRUE(*started) << "the start succeeded";
        EXPECT_EQ(**started, AudioSourceError::deviceUnavailable(*c.startError));
        EXPECT_EQ(choices, 3) << "builds before giving up";
    } else {
        EXPECT_FALSE(*started) << "the start failed: " << (*started)->message().toStdString();
        EXPECT_EQ(choices, 2);
        ASSERT_TRUE(driver->selected());
        EXPECT_EQ(driver->selected()->info.uniqueID.toStdString(), "tessary_sine");
        auto flowing = [&] { return blocks > 5; };
        EXPECT_TRUE(tessary::test::runUntilDone(waitUntil(flowing, 5s), 10s).value_or(false));
        EXPECT_FALSE(broke);
    }
    tessary::test::runUntilDone(driver->stop(), 5s);
    // What the stopped driver still had in flight on its worker comes back to the loop.
    tessary::test::spinFor(200ms);
}

INSTANTIATE_TEST_SUITE_P(
    , DefaultDuringStart,
    ::testing::Values(DefaultChange {"once", 1, std::nullopt},
                      DefaultChange {"atEveryBuild", 100, QStringLiteral("The system default microphone changed.")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MicrophoneServerTest, AChosenInputThatComesBackIsRecordedAgain)
{
    QString module = ctlOutput(extraInput);
    ASSERT_FALSE(module.isEmpty());
    MicrophoneSource mic {CaptureClock(), quick()};
    mic.selectDevice(QStringLiteral("tessary_extra"));
    auto replug = [&] {
        ASSERT_EQ(ctl({"unload-module", module}), 0);
        module = ctlOutput(extraInput);
        ASSERT_FALSE(module.isEmpty());
    };
    auto r = tessary::test::runUntilDone(recordThroughRemoval(&mic, replug, flowsAgain), 20s);
    ASSERT_TRUE(r);
    EXPECT_GT(r->beforeRemoval, 10u);
    EXPECT_TRUE(r->recovered);
    EXPECT_TRUE(r->keepsFlowing);
    EXPECT_EQ(r->status, CaptureStatus::running());
}

TEST_F(MicrophoneServerTest, AChosenInputThatStaysAwayFailsTheRunOnceTheRestartsAreSpent)
{
    const QString module = ctlOutput(extraInput);
    ASSERT_FALSE(module.isEmpty());
    MicrophoneSource mic {CaptureClock(), quick()};
    mic.selectDevice(QStringLiteral("tessary_extra"));
    auto failed = [](std::size_t, const CaptureStatus& s) { return s.kind == CaptureStatus::Kind::failed; };
    auto r = tessary::test::runUntilDone(
        recordThroughRemoval(&mic, [&] { ASSERT_EQ(ctl({"unload-module", module}), 0); }, failed), 20s);
    ASSERT_TRUE(r);
    EXPECT_GT(r->beforeRemoval, 10u);
    ASSERT_TRUE(r->recovered) << "the run did not fail";
    EXPECT_TRUE(r->status.message.contains(QStringLiteral("Cannot restore microphone capture: "))) << r->status.message.toStdString();
    EXPECT_TRUE(r->status.message.contains(QStringLiteral("The selected microphone is not connected.")))
        << "the last restart's error";
    EXPECT_TRUE(r->streamEnded);
    EXPECT_LT(r->afterRemoval, 10u) << "nothing recorded from elsewhere";
}

} // namespace
