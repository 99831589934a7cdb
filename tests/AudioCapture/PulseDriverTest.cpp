// The driver's state machine against a stand-in for the sound server's operations: timeouts, late
// results, the teardown budget and the error mapping, without a server.
#include "Async/Async.h"
#include "AudioCapture/SystemAudioSource.h"
#include "AudioCapture/SystemPulseDriver.h"
#include "support/RunUntilDone.h"

#include <pulse/def.h>
#include <pulse/error.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

class FakePulseAPI : public PulseAudioAPI {
public:
    std::map<PulseStep, std::chrono::milliseconds> delay;
    std::map<PulseStep, int> failWith;
    PCMFormat format { 48000, 2, PCMSampleFormat::float32, true };

    std::vector<PulseStep> calls()
    {
        std::lock_guard g(m);
        return log;
    }
    PulseHandlers handlers()
    {
        std::lock_guard g(m);
        return installed;
    }

    void connectContext() override { step(PulseStep::connectContext); }
    QString findMonitor() override
    {
        step(PulseStep::findMonitor);
        return QStringLiteral("out.monitor");
    }
    PCMFormat readFormat(const QString&) override
    {
        step(PulseStep::readFormat);
        return format;
    }
    void createStream(const PCMFormat&) override { step(PulseStep::createStream); }
    void installCallbacks(PulseHandlers h) override
    {
        step(PulseStep::installCallbacks);
        std::lock_guard g(m);
        installed = std::move(h);
    }
    void connectStream(const QString&) override { step(PulseStep::connectStream); }
    void disconnectStream() override { step(PulseStep::disconnectStream); }
    void releaseStream() override
    {
        step(PulseStep::releaseStream);
        std::lock_guard g(m);
        installed = {};
    }
    void disconnectContext() override { step(PulseStep::disconnectContext); }

private:
    void step(PulseStep s)
    {
        if (auto d = delay.find(s); d != delay.end())
            std::this_thread::sleep_for(d->second);
        {
            std::lock_guard g(m);
            log.push_back(s);
        }
        if (auto f = failWith.find(s); f != failWith.end())
            throw PulseCallError(s, f->second);
    }
    std::mutex m;
    std::vector<PulseStep> log;
    PulseHandlers installed;
};

struct Rig {
    std::shared_ptr<FakePulseAPI> api = std::make_shared<FakePulseAPI>();
    PulseDriverTiming timing { 200ms, 400ms, 150ms, 300ms, 250ms };
    std::shared_ptr<std::vector<QString>> lines = std::make_shared<std::vector<QString>>();
    std::shared_ptr<SystemPulseDriver> driver()
    {
        auto sink = lines;
        return std::make_shared<SystemPulseDriver>(
            api, timing, [sink](const QString& l) { sink->push_back(l); });
    }
};

QCoro::Task<std::optional<AudioSourceError>> startAndStop(
    std::shared_ptr<SystemPulseDriver> driver, CaptureCallbacks cb)
{
    std::optional<AudioSourceError> error;
    try {
        co_await driver->start(cb);
    } catch (const AudioSourceError& e) {
        error = e;
    }
    co_await driver->stop();
    co_return error;
}

const std::vector<PulseStep> buildSteps { PulseStep::connectContext, PulseStep::findMonitor,
    PulseStep::readFormat, PulseStep::createStream, PulseStep::installCallbacks, PulseStep::connectStream };

struct FailureCase {
    const char* name;
    PulseStep step;
    int code;
    AudioSourceError::Kind kind;
    std::vector<PulseStep> teardown;
};

class DriverFailures : public ::testing::TestWithParam<FailureCase> { };

// A failing step maps to the source's error and releases exactly what was created, in order.
TEST_P(DriverFailures, MapTheErrorAndReleaseWhatWasCreated)
{
    const FailureCase c = GetParam();
    Rig rig;
    rig.api->failWith[c.step] = c.code;
    auto error = tessary::test::runUntilDone(startAndStop(rig.driver(), {}), 5s);
    ASSERT_TRUE(error && *error);
    EXPECT_EQ((*error)->kind(), c.kind);
    auto calls = rig.api->calls();
    std::vector<PulseStep> expected;
    for (PulseStep s : buildSteps) {
        expected.push_back(s);
        if (s == c.step)
            break;
    }
    expected.insert(expected.end(), c.teardown.begin(), c.teardown.end());
    EXPECT_EQ(calls, expected);
    if (c.kind != AudioSourceError::Kind::permissionDenied) {
        EXPECT_TRUE((*error)->detail().contains(rawValue(c.step)));
        EXPECT_TRUE((*error)->detail().contains(QString::fromUtf8(pa_strerror(c.code))));
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, DriverFailures,
    ::testing::Values(FailureCase { "noServer", PulseStep::connectContext, PA_ERR_CONNECTIONREFUSED,
                          AudioSourceError::Kind::deviceUnavailable, {} },
        FailureCase { "accessAtConnect", PulseStep::connectContext, PA_ERR_ACCESS,
            AudioSourceError::Kind::permissionDenied, {} },
        FailureCase { "noDefaultSink", PulseStep::findMonitor, PA_ERR_NOENTITY,
            AudioSourceError::Kind::deviceUnavailable, { PulseStep::disconnectContext } },
        FailureCase { "accessAtRead", PulseStep::readFormat, PA_ERR_ACCESS, AudioSourceError::Kind::failed,
            { PulseStep::disconnectContext } },
        FailureCase { "install", PulseStep::installCallbacks, PA_ERR_INTERNAL, AudioSourceError::Kind::failed,
            { PulseStep::releaseStream, PulseStep::disconnectContext } },
        FailureCase { "connectStream", PulseStep::connectStream, PA_ERR_ACCESS,
            AudioSourceError::Kind::permissionDenied,
            { PulseStep::disconnectStream, PulseStep::releaseStream, PulseStep::disconnectContext } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemPulseDriver, ALateStepFailsWithTheTimeoutTextAndWhatItCreatedIsReleased)
{
    Rig rig;
    rig.api->delay[PulseStep::createStream] = 400ms; // limit 150 ms
    auto error = tessary::test::runUntilDone(startAndStop(rig.driver(), {}), 5s);
    ASSERT_TRUE(error && *error);
    EXPECT_EQ((*error)->kind(), AudioSourceError::Kind::failed);
    EXPECT_TRUE(
        (*error)->detail().startsWith("PulseAudio did not respond at step \"createStream\" within 1 s."));
    tessary::test::spinFor(600ms);
    const auto calls = rig.api->calls();
    ASSERT_GE(calls.size(), 6u);
    // Teardown of the context runs behind the late step on the one worker; the late stream is released.
    EXPECT_EQ(calls[3], PulseStep::createStream);
    EXPECT_NE(std::find(calls.begin() + 4, calls.end(), PulseStep::releaseStream), calls.end());
    EXPECT_NE(std::find(calls.begin() + 4, calls.end(), PulseStep::disconnectContext), calls.end());
}

TEST(SystemPulseDriver, TeardownEndsWithinItsBudgetWhenAStepHangs)
{
    Rig rig;
    rig.api->delay[PulseStep::releaseStream] = 2000ms;
    auto driver = rig.driver();
    CaptureCallbacks cb { [](const PCMBuffer&, double) {}, [](const AudioSourceError&) {} };
    auto run = [](std::shared_ptr<SystemPulseDriver> d,
                   CaptureCallbacks c) -> QCoro::Task<std::chrono::nanoseconds> {
        co_await d->start(c);
        const auto t0 = async::ContinuousClock::now();
        co_await d->stop();
        co_return async::ContinuousClock::now() - t0;
    };
    auto took = tessary::test::runUntilDone(run(driver, cb), 5s);
    ASSERT_TRUE(took);
    EXPECT_LT(*took, rig.timing.teardownBudget + 100ms);
    const auto& lines = *rig.lines;
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                  "[system-pulse] teardown: step releaseStream did not return in the allotted time; the "
                  "remaining steps continue in the background."),
        lines.end());
    tessary::test::spinFor(2200ms);
    EXPECT_EQ(rig.api->calls().back(), PulseStep::disconnectContext); // still issued, in order
}

TEST(SystemPulseDriver, WatchdogReportsAStreamThatDeliversNothing)
{
    Rig rig;
    auto failed = std::make_shared<async::OneShot<AudioSourceError>>();
    CaptureCallbacks cb { [](const PCMBuffer&, double) {},
        [failed](const AudioSourceError& e) { failed->fire(e); } };
    auto run = [](std::shared_ptr<SystemPulseDriver> d, CaptureCallbacks c,
                   std::shared_ptr<async::OneShot<AudioSourceError>> f) -> QCoro::Task<AudioSourceError> {
        co_await d->start(c);
        auto e = co_await f->wait();
        co_await d->stop();
        co_return *e;
    };
    auto error = tessary::test::runUntilDone(run(rig.driver(), cb, failed), 5s);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->detail().startsWith(
        "PulseAudio started capture (step connectStream), but no data arrived within 1 s."));
    EXPECT_EQ(
        rig.lines->front(), "[system-pulse] the record stream delivered nothing within 0.2 s after start.");
}

// The silence warning: only zero bytes up to its time give it; one sound byte anywhere (the first, the
// last, in a second plane) does not.
struct SilenceCase {
    const char* name;
    bool interleaved;
    int soundPlane; // -1: none
    qsizetype soundByte;
    bool warned;
};

class SilenceWarning : public ::testing::TestWithParam<SilenceCase> { };

TEST_P(SilenceWarning, NamesAMonitorThatDeliveredOnlyZeros)
{
    const SilenceCase& c = GetParam();
    Rig rig;
    rig.api->format = { 48000, 2, PCMSampleFormat::float32, c.interleaved };
    CaptureCallbacks cb { [](const PCMBuffer&, double) {}, [](const AudioSourceError&) {} };
    auto run = [](std::shared_ptr<SystemPulseDriver> d, CaptureCallbacks cb,
                   std::shared_ptr<FakePulseAPI> api, SilenceCase c) -> QCoro::Task<bool> {
        co_await d->start(cb);
        PCMBuffer block { api->format, 480, {} };
        for (int p = 0; p < (c.interleaved ? 1 : 2); ++p)
            block.planes.append(QByteArray(480 * block.format.bytesPerFrame(), '\0'));
        for (int i = 0; i < 12; ++i) {
            PCMBuffer delivered = block;
            if (i == 4 && c.soundPlane >= 0)
                delivered.planes[c.soundPlane][c.soundByte] = 1;
            api->handlers().audio(delivered, 0);
            co_await async::sleepFor(50ms, {});
        }
        co_await d->stop();
        co_return true;
    };
    ASSERT_TRUE(tessary::test::runUntilDone(run(rig.driver(), cb, rig.api, c), 5s));
    const bool warned = std::any_of(rig.lines->begin(), rig.lines->end(), [](const QString& l) {
        return l
            == "[system-pulse] warning: only zero buffers within 0.4 s (system silence, or an output that "
               "plays nothing).";
    });
    EXPECT_EQ(warned, c.warned);
}

INSTANTIATE_TEST_SUITE_P(Cases, SilenceWarning,
    ::testing::Values(SilenceCase { "zeros", true, -1, 0, true },
        SilenceCase { "firstByte", true, 0, 0, false },
        SilenceCase { "lastByte", true, 0, 480 * 8 - 1, false },
        SilenceCase { "middleOfTheSecondPlane", false, 1, 1001, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemPulseDriver, AStartAfterStopIsCancelled)
{
    Rig rig;
    auto driver = rig.driver();
    auto run = [](std::shared_ptr<SystemPulseDriver> d) -> QCoro::Task<bool> {
        co_await d->stop();
        try {
            co_await d->start({});
        } catch (const async::Cancelled&) {
            co_return true;
        }
        co_return false;
    };
    EXPECT_EQ(tessary::test::runUntilDone(run(driver), 5s), true);
    EXPECT_TRUE(rig.api->calls().empty());
    EXPECT_EQ(rig.lines->front(), "[system-capture] stop: enter");
    EXPECT_TRUE(rig.lines->back().startsWith("[system-capture] stop: exit after "));
}

} // namespace
