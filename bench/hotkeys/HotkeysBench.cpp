// Global hotkeys on a real X server. Keys are typed through XTest on a second connection of this program.
//
//   xvfb-run -a ./bench_hotkeys
//
// (it refuses to run without DISPLAY; on a desktop session it would take Ctrl+B/H/D/L for a moment).
//   BM_ReleaseToHandler: XTest release of B (Ctrl and B held, the press of B already seen) to the handler
//                        call.
//   BM_InstallDefaults:  installGlobal with the four defaults from idle (nothing grabbed, no filter).
//   BM_RemoveAll:        removeAll with the four defaults live.
// Each reports p50_us and p99_us of its samples; installing and removing block the main thread with their
// round trips to the server.
#include "Overlay/HotkeyKeyCodes.h"
#include "Overlay/OverlayHotkeys.h"
#include "support/BenchRun.h"
#include "support/Loopback.h"

#include <QAbstractNativeEventFilter>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <linux/input-event-codes.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace tessary;
using tessary::bench::nowNs;
using tessary::bench::percentile;

const xcb_keycode_t kCtrl = KEY_LEFTCTRL + 8;
const xcb_keycode_t kB = *HotkeyKeyCodes::xKeyCode(11);

// Sees the presses of B before the hotkeys' filter does, and passes them on. (Ctrl alone reaches no
// client of this program: nothing selects key events on the root window.)
class PressWatch : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (type == "xcb_generic_event_t" && (event->response_type & 0x7F) == XCB_KEY_PRESS
            && reinterpret_cast<const xcb_key_press_event_t*>(event)->detail == kB) {
            ++presses;
            if (loop)
                loop->quit();
        }
        return false;
    }
    int presses = 0;
    QEventLoop* loop = nullptr;
};

void fake(xcb_connection_t* c, std::uint8_t type, xcb_keycode_t key)
{
    xcb_test_fake_input(c, type, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
}

// Runs the event loop until `done` holds or a second has passed.
template <class F> bool spinUntil(QEventLoop& loop, F done)
{
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(1000);
    while (!done() && deadline.isActive())
        loop.exec();
    return done();
}

void report(benchmark::State& state, const std::vector<double>& us)
{
    state.counters["p50_us"] = percentile(us, 0.50);
    state.counters["p99_us"] = percentile(us, 0.99);
}

void BM_ReleaseToHandler(benchmark::State& state)
{
    xcb_connection_t* sender = xcb_connect(nullptr, nullptr);
    std::int64_t firedAt = 0;
    int fired = 0;
    QEventLoop* waiting = nullptr;
    OverlayHotkeys hotkeys([&](OverlayHotkeyAction) {
        firedAt = nowNs();
        ++fired;
        if (waiting)
            waiting->quit();
    });
    hotkeys.installGlobal(HotkeyBindings::defaults());
    PressWatch watch;
    qApp->installNativeEventFilter(&watch);
    QEventLoop loop;
    std::vector<double> us;
    for (auto _ : state) {
        watch.loop = &loop;
        const int pressesBefore = watch.presses;
        fake(sender, XCB_KEY_PRESS, kCtrl);
        fake(sender, XCB_KEY_PRESS, kB);
        if (!spinUntil(loop, [&] { return watch.presses > pressesBefore; })) {
            state.SkipWithError("the presses never arrived");
            break;
        }
        watch.loop = nullptr;
        const int firedBefore = fired;
        const std::int64_t sentAt = nowNs();
        fake(sender, XCB_KEY_RELEASE, kB);
        waiting = &loop;
        const bool arrived = spinUntil(loop, [&] { return fired > firedBefore; });
        waiting = nullptr;
        fake(sender, XCB_KEY_RELEASE, kCtrl);
        if (!arrived) {
            state.SkipWithError("the handler was never called");
            break;
        }
        const double seconds = static_cast<double>(firedAt - sentAt) / 1e9;
        state.SetIterationTime(seconds);
        us.push_back(seconds * 1e6);
    }
    qApp->removeNativeEventFilter(&watch);
    xcb_disconnect(sender);
    report(state, us);
}
BENCHMARK(BM_ReleaseToHandler)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_InstallDefaults(benchmark::State& state)
{
    OverlayHotkeys hotkeys([](OverlayHotkeyAction) {});
    std::vector<double> us;
    for (auto _ : state) {
        const std::int64_t start = nowNs();
        const auto failures = hotkeys.installGlobal(HotkeyBindings::defaults());
        const double seconds = static_cast<double>(nowNs() - start) / 1e9;
        if (!failures.empty()) {
            state.SkipWithError(failures.begin()->second.what());
            break;
        }
        state.SetIterationTime(seconds);
        us.push_back(seconds * 1e6);
        hotkeys.removeAll();
    }
    report(state, us);
}
BENCHMARK(BM_InstallDefaults)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_RemoveAll(benchmark::State& state)
{
    OverlayHotkeys hotkeys([](OverlayHotkeyAction) {});
    std::vector<double> us;
    for (auto _ : state) {
        hotkeys.installGlobal(HotkeyBindings::defaults());
        const std::int64_t start = nowNs();
        hotkeys.removeAll();
        const double seconds = static_cast<double>(nowNs() - start) / 1e9;
        state.SetIterationTime(seconds);
        us.push_back(seconds * 1e6);
    }
    report(state, us);
}
BENCHMARK(BM_RemoveAll)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(
            stderr, "no DISPLAY: run it under an X server of its own, e.g. xvfb-run -a %s\n", argv[0]);
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    return tessary::bench::runBenchmarks<QGuiApplication>(argc, argv);
}
