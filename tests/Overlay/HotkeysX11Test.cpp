// Global hotkeys against a real X server: keys are typed through XTest on a second connection of the test,
// which also plays the other client that may hold a combination first.
#include "HotkeyPrinting.h"
#include "Overlay/DesktopHotkeyBackend.h"
#include "Overlay/HotkeyKeyCodes.h"
#include "Overlay/OverlayHotkeys.h"
#include "Overlay/X11HotkeyBackend.h"
#include "support/X11Input.h"

#include <QAbstractNativeEventFilter>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
// The header has a struct member named explicit, a keyword in C++. The name is replaced for this
// one include and restored right after, so that later headers keep the keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace tessary {
namespace {

using Action = OverlayHotkeyAction;
using Override = HotkeyBindings::Override;
using test::fakeKey;
using test::Freed;
using test::xKey;

const xcb_keycode_t kCtrl = xKey(KEY_LEFTCTRL);
const xcb_keycode_t kAlt = xKey(KEY_LEFTALT);
const xcb_keycode_t kSuper = xKey(KEY_LEFTMETA);
const xcb_keycode_t kShift = xKey(KEY_LEFTSHIFT);
// These are the key numbers that the bindings store, not X or evdev codes: 11 is the same B as in
// the shortcut { 11, command }. The optional is read without a check, so each number must have an
// X key.
const xcb_keycode_t kB = *HotkeyKeyCodes::xKeyCode(11);
const xcb_keycode_t kH = *HotkeyKeyCodes::xKeyCode(4);
const xcb_keycode_t kD = *HotkeyKeyCodes::xKeyCode(2);
const xcb_keycode_t kL = *HotkeyKeyCodes::xKeyCode(37);

// The server's auto-repeat made fast for one test, and put back afterwards.
struct RepeatRate {
    // XKB must be announced on the connection before its other requests. The old values are read
    // before the new ones are set; if any step fails, applied stays false and the test can tell.
    RepeatRate(xcb_connection_t* c, std::uint16_t delay, std::uint16_t interval)
        : connection(c)
    {
        Freed<xcb_xkb_use_extension_reply_t> use { xcb_xkb_use_extension_reply(
            c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr) };
        Freed<xcb_xkb_get_controls_reply_t> controls { xcb_xkb_get_controls_reply(
            c, xcb_xkb_get_controls(c, XCB_XKB_ID_USE_CORE_KBD), nullptr) };
        if (!use || !use->supported || !controls)
            return;
        oldDelay = controls->repeatDelay;
        oldInterval = controls->repeatInterval;
        applied = set(delay, interval);
    }
    // The rate belongs to the server and would outlast the test's connection, but it is put back
    // only if it was really changed.
    ~RepeatRate()
    {
        if (applied)
            set(oldDelay, oldInterval);
    }
    bool set(std::uint16_t delay, std::uint16_t interval) const
    {
        const std::uint8_t perKeyRepeat[32] {};
        // The one control named as changed is the repeat rate, so the server ignores the zeros
        // passed for the others, the per-key table included. The check below waits for the server,
        // so the new rate is in force on return.
        const auto cookie = xcb_xkb_set_controls_checked(connection, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 0, 0, 0,
            0, 0, 0, 0, 0, 0, 0, 0, XCB_XKB_BOOL_CTRL_REPEAT_KEYS, delay, interval, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0, 0, 0, perKeyRepeat);
        Freed<xcb_generic_error_t> error { xcb_request_check(connection, cookie) };
        return !error;
    }

    xcb_connection_t* connection;
    std::uint16_t oldDelay = 0;
    std::uint16_t oldInterval = 0;
    bool applied = false;
};

class HotkeysX11Test : public ::testing::Test, public QAbstractNativeEventFilter {
protected:
    void SetUp() override
    {
        // Null unless Qt itself runs on X11, and without it there is no connection to test on.
        const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        ASSERT_NE(x11, nullptr);
        qt = x11->connection();
        // A second connection makes the test a separate client to the server: its grabs compete
        // with those made on Qt's connection.
        sender = xcb_connect(nullptr, nullptr);
        ASSERT_EQ(xcb_connection_has_error(sender), 0);
        root = xcb_setup_roots_iterator(xcb_get_setup(sender)).data->root;
        // A window of Qt's connection that the sender's messages go to: when one arrives, every event
        // sent to Qt before it has gone through the filters.
        sentinel = xcb_generate_id(qt);
        xcb_create_window(qt, 0, sentinel, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
            XCB_COPY_FROM_PARENT, 0, nullptr);
        // Sends the window's creation out of the buffer now. Otherwise a message from the other
        // connection could reach the server before the window exists.
        xcb_flush(qt);
        qApp->installNativeEventFilter(this);
        // The grabs, whatever else the desktop running the tests offers.
        hotkeys = std::make_unique<OverlayHotkeys>(
            [this](Action a) { fired.push_back(a); }, HotkeyService::x11Grabs);
    }

    // settle() needs the filter, the sentinel and the sender, so it runs before any of them goes.
    // The hotkeys are dropped first, and the sender's connection is closed only when the server
    // has handled all it sent.
    void TearDown() override
    {
        // Keys still held after a failed test would stay down on the server for the next one. The
        // loop walks a copy because send() erases from the set.
        for (const xcb_keycode_t key : std::set<xcb_keycode_t>(down))
            send(key, false);
        hotkeys.reset();
        if (sender) {
            settle();
            xcb_disconnect(sender);
        }
        qApp->removeNativeEventFilter(this);
        xcb_destroy_window(qt, sentinel);
        xcb_flush(qt);
    }

    // Key presses are noted and passed on, while the sentinel's messages are consumed, being of no
    // use to anyone else.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks an event that a client sent and not the server itself. The sentinel's
        // messages carry it, so without the mask they would not compare equal to
        // XCB_CLIENT_MESSAGE.
        const std::uint8_t kind = event->response_type & 0x7F;
        if (kind == XCB_KEY_PRESS) {
            const xcb_keycode_t key = reinterpret_cast<const xcb_key_press_event_t*>(event)->detail;
            presses.push_back(key);
            // Outside waitForPresses() pressKey is 0, which is no valid X keycode, so a press
            // cannot end the wait in settle().
            if (loop && key == pressKey && std::count(presses.begin(), presses.end(), key) >= pressCount)
                loop->quit();
            return false;
        }
        if (kind != XCB_CLIENT_MESSAGE)
            return false;
        const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (client->window != sentinel)
            return false;
        seen = client->data.data32[0];
        if (loop && seen >= wanted)
            loop->quit();
        return true;
    }

    // Puts this filter before the hotkeys' own, so that it sees the presses they take.
    void watchFirst()
    {
        // Qt asks the filter installed last first. Call this after install(), since the hotkeys'
        // filter is only there while they have keys.
        qApp->removeNativeEventFilter(this);
        qApp->installNativeEventFilter(this);
    }

    // Returns once Qt has filtered everything the server sent before now.
    void settle()
    {
        // Each call has its own number, so a late message from an earlier wait cannot end this
        // one. The server handles a connection's requests in order, so the keys the sender typed
        // before the message come through before it.
        wanted = ++sent;
        test::sendClientMessage(
            sender, sentinel, XCB_EVENT_MASK_NO_EVENT, sentinel, XCB_ATOM_STRING, { wanted });
        QEventLoop waiting;
        loop = &waiting;
        // The timer turns a message that never comes into a failed assertion after ten seconds,
        // not a test that hangs.
        QTimer::singleShot(10000, &waiting, &QEventLoop::quit);
        if (seen < wanted)
            waiting.exec();
        loop = nullptr;
        ASSERT_GE(seen, wanted) << "the X server did not answer";
    }

    // Waits until this filter has seen `count` presses of `key` (the server repeating a held key).
    void waitForPresses(xcb_keycode_t key, long count)
    {
        pressKey = key;
        // The count runs from the start of the test and not from this call: waiting for 4 after
        // one real press means three repeats.
        pressCount = count;
        QEventLoop waiting;
        loop = &waiting;
        QTimer::singleShot(10000, &waiting, &QEventLoop::quit);
        if (std::count(presses.begin(), presses.end(), key) < count)
            waiting.exec();
        loop = nullptr;
        pressKey = 0;
        ASSERT_GE(std::count(presses.begin(), presses.end(), key), count) << "the key did not repeat";
    }

    // Every key goes through here, so that the set knows which ones are down when the test ends.
    void send(xcb_keycode_t key, bool press)
    {
        fakeKey(sender, key, press);
        if (press)
            down.insert(key);
        else
            down.erase(key);
    }
    void press(xcb_keycode_t key) { send(key, true); }
    void release(xcb_keycode_t key) { send(key, false); }

    // The modifiers held in order, the key pressed and released, the modifiers released in reverse.
    void type(std::initializer_list<xcb_keycode_t> modifiers, xcb_keycode_t key)
    {
        // For { kCtrl, kShift } and kB the server sees Ctrl down, Shift down, B down, B up, Shift
        // up, Ctrl up. The settle() at the end means that whatever was going to fire has fired on
        // return.
        for (const xcb_keycode_t m : modifiers)
            press(m);
        press(key);
        release(key);
        for (auto m = std::rbegin(modifiers); m != std::rend(modifiers); ++m)
            release(*m);
        settle();
    }

    // A grab of the sender's: true when the server granted it.
    bool senderGrabs(std::uint16_t modifiers, xcb_keycode_t key)
    {
        // A grab covers exactly the modifiers given, so each lock variant has to be asked for by
        // itself. One that is granted stays with the sender until it ungrabs or disconnects, which
        // some tests count on and others must undo.
        const auto cookie
            = xcb_grab_key_checked(sender, 1, root, modifiers, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        Freed<xcb_generic_error_t> error { xcb_request_check(sender, cookie) };
        return !error;
    }

    std::uint16_t modifierState()
    {
        Freed<xcb_query_pointer_reply_t> reply { xcb_query_pointer_reply(
            sender, xcb_query_pointer(sender, root), nullptr) };
        // With no reply this reads as no modifiers and no locks.
        return reply ? reply->mask : 0;
    }

    void install(const HotkeyBindings& bindings)
    {
        const auto failures = hotkeys->installGlobal(bindings);
        // The message is built only when the check fails, so begin() is never read on an empty
        // map.
        EXPECT_TRUE(failures.empty()) << failures.begin()->second.what();
    }

    // Borrowed from Qt and never closed here, unlike the sender, which the test owns.
    xcb_connection_t* qt = nullptr;
    xcb_connection_t* sender = nullptr;
    xcb_window_t root = 0;
    xcb_window_t sentinel = 0;
    std::uint32_t sent = 0;
    std::uint32_t seen = 0;
    std::uint32_t wanted = 0;
    // Points at the local event loop of the wait in progress and is null between waits, so the
    // filter cannot touch one that is gone.
    QEventLoop* loop = nullptr;
    std::set<xcb_keycode_t> down;
    std::vector<xcb_keycode_t> presses;
    xcb_keycode_t pressKey = 0;
    long pressCount = 0;
    std::unique_ptr<OverlayHotkeys> hotkeys;
    std::vector<Action> fired;
};

TEST_F(HotkeysX11Test, pressingFiresNothingAndReleasingFiresOnce)
{
    install(HotkeyBindings::defaults());
    press(kCtrl);
    press(kB);
    // An empty list proves something only after Qt has handled the presses, hence the wait before
    // each check.
    settle();
    EXPECT_TRUE(fired.empty());
    release(kB);
    settle();
    EXPECT_EQ(fired, (std::vector<Action> { Action::toggleVisibility }));
    release(kCtrl);
    settle();
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(HotkeysX11Test, heldThroughAutoRepeatsItFiresOnce)
{
    install(HotkeyBindings::defaults());
    // Our connection reports a held key as repeated presses, without the releases in between.
    Freed<xcb_xkb_per_client_flags_reply_t> flags { xcb_xkb_per_client_flags_reply(
        qt, xcb_xkb_per_client_flags(qt, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 0, 0, 0), nullptr) };
    // The request above names no flags to change, so it only reads what is already set on Qt's
    // connection.
    ASSERT_TRUE(flags);
    EXPECT_NE(flags->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0u);

    // A delay of 20 ms and then 10 ms between repeats: the fourth press comes about 40 ms after
    // the first.
    const RepeatRate fast(sender, 20, 10);
    ASSERT_TRUE(fast.applied);
    // The hotkeys take the presses of their keys, so from behind them this filter would see none
    // of the repeats it has to count.
    watchFirst();
    press(kCtrl);
    press(kB);
    waitForPresses(kB, 4);
    EXPECT_TRUE(fired.empty());
    release(kB);
    release(kCtrl);
    settle();
    EXPECT_EQ(fired, (std::vector<Action> { Action::toggleVisibility }));
}

// When L comes up, Ctrl is no longer in the event's state, so the release cannot be matched by its
// modifiers and must be tied to the press before it. The server keeps sending to the grabbing
// client until the grabbed key is released.
TEST_F(HotkeysX11Test, releasingCtrlBeforeTheKeyFiresOnce)
{
    install(HotkeyBindings::defaults());
    press(kCtrl);
    press(kL);
    release(kCtrl);
    settle();
    EXPECT_TRUE(fired.empty());
    release(kL);
    settle();
    EXPECT_EQ(fired, (std::vector<Action> { Action::toggleListening }));
}

TEST_F(HotkeysX11Test, eachDefaultFiresItsActionAndOtherModifiersFireNothing)
{
    install(HotkeyBindings::defaults());
    type({ kCtrl }, kB);
    type({ kCtrl }, kH);
    type({ kCtrl }, kD);
    type({ kCtrl }, kL);
    // From here on B is typed with one modifier too many, with another one and with none. None of
    // these may add to the list, though B itself is bound.
    type({ kCtrl, kShift }, kB);
    type({ kAlt }, kB);
    type({}, kB);
    EXPECT_EQ(fired,
        (std::vector<Action> { Action::toggleVisibility, Action::captureFullScreen,
            Action::removeLastScreenshot, Action::toggleListening }));
}

TEST_F(HotkeysX11Test, altAndSuperUseTheServersModifierBits)
{
    // On the keyboard command is Ctrl, option is Alt and control is Super, as the combinations
    // typed below show.
    const auto all = HotkeyModifiers::command | HotkeyModifiers::option | HotkeyModifiers::control;
    install(HotkeyBindings({ { Action::toggleVisibility, { 11, all } },
        { Action::toggleListening, { 37, HotkeyModifiers::control | HotkeyModifiers::shift } } }));
    // The ID holds the key number above the low byte and the modifiers in it: 11 * 256 + 7 = 2823,
    // the 7 being all three modifiers together. With command alone it is 2817, the ID other tests
    // use.
    EXPECT_EQ(hotkeys->registry()->action(2823), Action::toggleVisibility);
    type({ kCtrl }, kB);
    type({ kCtrl, kAlt, kSuper }, kB);
    type({ kSuper }, kL);
    type({ kShift, kSuper }, kL);
    EXPECT_EQ(fired, (std::vector<Action> { Action::toggleVisibility, Action::toggleListening }));
}

// The evdev code of the lock's key, and the modifier bit that is set in the server's state while
// the lock is on.
struct LockCase {
    const char* name;
    int evdev;
    std::uint16_t bit;
};

class HotkeysX11LockTest : public HotkeysX11Test, public ::testing::WithParamInterface<LockCase> {
protected:
    void toggleLock()
    {
        press(xKey(GetParam().evdev));
        release(xKey(GetParam().evdev));
        settle();
    }
    // A lock is state of the server and would still be on for the next test. It is switched off
    // before the base's TearDown, which closes the connection needed for that.
    void TearDown() override
    {
        if (sender && (modifierState() & GetParam().bit) != 0)
            toggleLock();
        HotkeysX11Test::TearDown();
    }
};

TEST_P(HotkeysX11LockTest, firesWithTheLockOn)
{
    install(HotkeyBindings::defaults());
    toggleLock();
    // Without this check a lock key that does nothing would let the test pass as if no lock
    // existed.
    ASSERT_NE(modifierState() & GetParam().bit, 0) << "the lock did not turn on";
    type({ kCtrl }, kB);
    type({ kCtrl }, kD);
    EXPECT_EQ(fired, (std::vector<Action> { Action::toggleVisibility, Action::removeLastScreenshot }));
}

INSTANTIATE_TEST_SUITE_P(Locks, HotkeysX11LockTest,
    ::testing::Values(LockCase { "capsLock", KEY_CAPSLOCK, XCB_MOD_MASK_LOCK },
        LockCase { "numLock", KEY_NUMLOCK, XCB_MOD_MASK_2 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HotkeysX11Test, aCombinationAnotherClientHoldsIsASystemConflictAndTheOthersFire)
{
    // The other client holds only the Num Lock variant, so ours fails after two variants were granted.
    ASSERT_TRUE(senderGrabs(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_2, kH));
    // Only the one action fails: the plain and the Caps Lock variants of Ctrl+H had been granted
    // and must be given back, while the other three actions are installed as usual.
    const auto failures = hotkeys->installGlobal(HotkeyBindings::defaults());
    EXPECT_EQ(failures,
        (std::map<Action, OverlayHotkeyError> {
            { Action::captureFullScreen, OverlayHotkeyError::systemConflict(Action::captureFullScreen) } }));
    // Nothing of ours is left on Ctrl+H.
    EXPECT_TRUE(senderGrabs(XCB_MOD_MASK_CONTROL, kH));
    EXPECT_TRUE(senderGrabs(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_LOCK, kH));

    // Ctrl+H now belongs to the sender, which took it just above, so typing it fires nothing here.
    type({ kCtrl }, kH);
    type({ kCtrl }, kB);
    type({ kCtrl }, kD);
    type({ kCtrl }, kL);
    EXPECT_EQ(fired,
        (std::vector<Action> {
            Action::toggleVisibility, Action::removeLastScreenshot, Action::toggleListening }));

    // Refused while the hotkeys hold Ctrl+B and granted once removeAll() has run, so the grabs
    // themselves are gone and not just the handler.
    EXPECT_FALSE(senderGrabs(XCB_MOD_MASK_CONTROL, kB));
    hotkeys->removeAll();
    EXPECT_FALSE(hotkeys->isHandlerInstalled());
    EXPECT_TRUE(senderGrabs(XCB_MOD_MASK_CONTROL, kB));
    EXPECT_TRUE(senderGrabs(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2, kL));
}

TEST_F(HotkeysX11Test, aDisabledActionFiresNothingAndTheFilterGoesWithTheLastHotkey)
{
    install(HotkeyBindings::defaults());
    // A second install replaces the first: what the new bindings lack is let go, and what they
    // share keeps working.
    install(HotkeyBindings::defaults().merging({ { Action::toggleVisibility, Override::disabled() } }));
    type({ kCtrl }, kB);
    type({ kCtrl }, kL);
    EXPECT_EQ(fired, (std::vector<Action> { Action::toggleListening }));
    EXPECT_TRUE(senderGrabs(XCB_MOD_MASK_CONTROL, kB));

    EXPECT_TRUE(hotkeys->installGlobal(HotkeyBindings::empty()).empty());
    EXPECT_FALSE(hotkeys->isHandlerInstalled());
    type({ kCtrl }, kL);
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_TRUE(senderGrabs(XCB_MOD_MASK_CONTROL, kL));
}

// How the hotkeys let go of Ctrl+B (and, for removeAll, of the other defaults).
struct ReleaseCase {
    const char* name;
    // A plain function pointer, so the lambdas given for it cannot capture anything.
    void (*release)(OverlayHotkeys&);
    std::vector<xcb_keycode_t> freed;
};

void PrintTo(const ReleaseCase& c, std::ostream* os)
{
    *os << c.name;
}

class HotkeysX11ReleaseTest : public HotkeysX11Test, public ::testing::WithParamInterface<ReleaseCase> {
protected:
    // The sender's grabs of `keys` with Ctrl in every lock variant, sent at once: those the server refused.
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> refusedGrabs(const std::vector<xcb_keycode_t>& keys)
    {
        // All the grabs are sent before any answer is read. Checking each one at once would wait
        // for the server in between and give a late ungrab time to arrive, hiding the very race
        // this test looks for. Four keys with four lock variants make 16 requests.
        std::vector<std::pair<xcb_keycode_t, std::uint16_t>> tried;
        std::vector<xcb_void_cookie_t> cookies;
        const std::uint16_t locks[]
            = { 0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2 };
        for (const xcb_keycode_t key : keys) {
            for (const std::uint16_t lock : locks) {
                const auto modifiers = static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | lock);
                tried.emplace_back(key, modifiers);
                cookies.push_back(xcb_grab_key_checked(
                    sender, 1, root, modifiers, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            }
        }
        std::vector<std::pair<xcb_keycode_t, std::uint16_t>> refused;
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            // The cookies and the tried pairs were added together, so the same index names the
            // grab that an error belongs to.
            Freed<xcb_generic_error_t> error { xcb_request_check(sender, cookies[i]) };
            if (error)
                refused.push_back(tried[i]);
        }
        return refused;
    }

    // The sender lets go of everything it holds, and the server has handled that when this returns.
    void ungrabAllOfTheSenders()
    {
        // Any key with any modifiers, in one request. The check waits for the server, so the next
        // round cannot meet a grab left over from this one.
        Freed<xcb_generic_error_t> error { xcb_request_check(
            sender, xcb_ungrab_key_checked(sender, XCB_GRAB_ANY, root, XCB_MOD_MASK_ANY)) };
        ASSERT_FALSE(error);
    }
};

// The keys are free for another client the moment the call returns: its grab, sent right after with no
// wait, is never handled before our ungrab.
TEST_P(HotkeysX11ReleaseTest, anotherClientGrabsTheReleasedKeysRightAfterwardsEveryTime)
{
    // Whether another client's request overtakes an ungrab is a matter of timing, so one clean
    // round would prove little.
    for (int round = 0; round < 1000; ++round) {
        const auto failures = hotkeys->installGlobal(HotkeyBindings::defaults());
        ASSERT_TRUE(failures.empty()) << "round " << round << ": " << failures.begin()->second.what();
        GetParam().release(*hotkeys);
        const auto refused = refusedGrabs(GetParam().freed);
        ASSERT_TRUE(refused.empty()) << "round " << round << ": refused key " << int(refused[0].first)
                                     << " with modifiers " << refused[0].second;
        ungrabAllOfTheSenders();
        // When only one action was disabled the other three are still installed, and each round
        // has to start with none.
        hotkeys->removeAll();
    }
}

// The first case frees all four default keys, the second only Ctrl+B, so the sender tries 16 grabs
// in one and 4 in the other.
INSTANTIATE_TEST_SUITE_P(Releases, HotkeysX11ReleaseTest,
    ::testing::Values(
        ReleaseCase { "removeAll", [](OverlayHotkeys& h) { h.removeAll(); }, { kB, kH, kD, kL } },
        ReleaseCase { "oneActionDisabled",
            [](OverlayHotkeys& h) {
                h.installGlobal(HotkeyBindings::defaults().merging(
                    { { Action::toggleVisibility, Override::disabled() } }));
            },
            { kB } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HotkeysX11Test, aHandlerThatDropsTheHotkeysOnFiringIsSafe)
{
    hotkeys = std::make_unique<OverlayHotkeys>(
        [this](Action a) {
            // The action is noted before the reset, as the hotkeys being destroyed may own this
            // very handler; nothing captured is used after that.
            fired.push_back(a);
            hotkeys.reset();
        },
        HotkeyService::x11Grabs);
    install(HotkeyBindings::defaults());
    type({ kCtrl }, kB);
    // Typed again with no hotkeys left: the list must stay at one action.
    type({ kCtrl }, kB);
    EXPECT_EQ(fired, (std::vector<Action> { Action::toggleVisibility }));
    EXPECT_EQ(hotkeys, nullptr);
    EXPECT_TRUE(senderGrabs(XCB_MOD_MASK_CONTROL, kB));
}

TEST_F(HotkeysX11Test, theBackendCountsTokensFromOneAndMatchesLockVariants)
{
    // Used directly, without the registrar. The fixture's own hotkeys have no bindings installed
    // here, so they hold no grab that could conflict.
    X11Backend backend(qt, root);
    const HotkeyShortcut ctrlB { 11, HotkeyModifiers::command };
    auto first = backend.registerShortcut(ctrlB, Action::toggleVisibility, 2817);
    ASSERT_TRUE(std::holds_alternative<std::int64_t>(first));
    EXPECT_EQ(std::get<std::int64_t>(first), 1);
    EXPECT_EQ(backend.hotkeyID(kB, XCB_MOD_MASK_CONTROL), 2817u);
    EXPECT_EQ(backend.hotkeyID(kB, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2), 2817u);
    // The state of a key event also carries the mouse buttons held at the time. They are ignored
    // like the locks, whereas Shift in the next check makes it another combination.
    EXPECT_EQ(backend.hotkeyID(kB, XCB_MOD_MASK_CONTROL | 0x100 /* Button 1 */), 2817u);
    EXPECT_EQ(backend.hotkeyID(kB, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT), std::nullopt);
    EXPECT_EQ(backend.hotkeyID(kL, XCB_MOD_MASK_CONTROL), std::nullopt);

    // A token given back twice and one that was never given out are both ignored. The next
    // registration gets 2, so a freed token is not used again.
    backend.unregisterToken(1);
    backend.unregisterToken(1);
    backend.unregisterToken(42);
    EXPECT_EQ(backend.hotkeyID(kB, XCB_MOD_MASK_CONTROL), std::nullopt);
    auto second = backend.registerShortcut(ctrlB, Action::toggleVisibility, 2817);
    EXPECT_EQ(std::get<std::int64_t>(second), 2);
    EXPECT_FALSE(senderGrabs(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_LOCK, kB));
    backend.unregisterToken(2);
    // Besides showing that the key is free, this leaves the sender holding the Caps Lock variant
    // of Ctrl+B, which is what makes the next registration fail.
    EXPECT_TRUE(senderGrabs(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_LOCK, kB));

    // A conflict takes no token.
    auto refused = backend.registerShortcut(ctrlB, Action::toggleListening, 2817);
    EXPECT_EQ(
        std::get<OverlayHotkeyError>(refused), OverlayHotkeyError::systemConflict(Action::toggleListening));
    auto third = backend.registerShortcut({ 37, HotkeyModifiers::command }, Action::toggleListening, 9473);
    EXPECT_EQ(std::get<std::int64_t>(third), 3);
    backend.unregisterToken(3);
}

TEST_F(HotkeysX11Test, otherXErrorsAreRegistrationFailuresWithTheirCode)
{
    // A window id nobody created.
    X11Backend backend(qt, xcb_generate_id(qt));
    auto result = backend.registerShortcut({ 11, HotkeyModifiers::command }, Action::captureFullScreen, 2817);
    ASSERT_TRUE(std::holds_alternative<OverlayHotkeyError>(result));
    EXPECT_EQ(std::get<OverlayHotkeyError>(result),
        OverlayHotkeyError::registrationFailed(Action::captureFullScreen, XCB_WINDOW));

    // A stored key without an X key: no request, code 0.
    X11Backend real(qt, root);
    auto unmapped
        = real.registerShortcut({ 0x34, HotkeyModifiers::command }, Action::toggleListening, 0x3401);
    EXPECT_EQ(std::get<OverlayHotkeyError>(unmapped),
        OverlayHotkeyError::registrationFailed(Action::toggleListening, 0));
}

// --- the grabs beside a desktop service -----------------------------------------------------------------

// A desktop service whose answer the test gives: awaited at first, then what it failed.
class FakeDesktopService final : public DesktopHotkeyBackend {
public:
    FakeDesktopService()
        : DesktopHotkeyBackend(DesktopHotkeyTiming {})
    {
    }

    HotkeyService service() const override { return HotkeyService::globalShortcutsPortal; }
    bool isAwaitingAnswers() const override { return awaiting; }
    void applied(const std::map<std::uint32_t, OverlayHotkeyAction>& actionsByID) override
    {
        // Asked again only when the table changed, as the real services are.
        std::vector<OverlayHotkeyAction> now;
        // The map is ordered by ID, so the same table always gives the same list and the
        // comparison below is reliable.
        for (const auto& [id, action] : actionsByID)
            now.push_back(action);
        // Without this, installing the same bindings again would put the service back to awaiting
        // and discard the answer it had given.
        if (now == wanted)
            return;
        wanted = std::move(now);
        // An empty table leaves nothing to ask, so nothing is awaited.
        awaiting = !wanted.empty();
    }

    // The service's answer: every wanted action bound but those in `failures`.
    void answer(Failures failures)
    {
        // Both values are set before the change is announced, since whoever is told may read them
        // right away.
        awaiting = false;
        m_failures = std::move(failures);
        failuresChanged();
    }
    // The service went: every wanted action is gone with it.
    void go() { reportServiceGone(); }

    bool awaiting = false;

protected:
    bool canName(const HotkeyShortcut&) const override { return true; }
    std::vector<OverlayHotkeyAction> wantedActions() const override { return wanted; }
    void forgetService() override { }
    void registerAgain() override { }

private:
    std::vector<OverlayHotkeyAction> wanted;
};

class HotkeysBesideServiceX11Test : public HotkeysX11Test {
protected:
    void SetUp() override
    {
        HotkeysX11Test::SetUp();
        // Replaces the hotkeys the base made with grabs alone: these get the fake service as well
        // as the grabs, and the test counts how often a change of failures is reported.
        hotkeys = std::make_unique<OverlayHotkeys>(
            [this](Action a) { fired.push_back(a); }, service, X11Backend::forApplication());
        hotkeys->setFailuresChanged([this] { ++told; });
    }

    // Whether the key is free on the server: the sender could grab it (and lets it go again).
    bool isFree(xcb_keycode_t key)
    {
        if (!senderGrabs(XCB_MOD_MASK_CONTROL, key))
            return false;
        // The ungrab only sits in the connection's buffer until it is sent. settle() sends a
        // message after it and waits, so the server has let the key go before the test continues.
        xcb_ungrab_key(sender, key, root, XCB_MOD_MASK_CONTROL);
        settle();
        return true;
    }

    // Shared with the hotkeys, so that the test can still answer for the service and make it go.
    std::shared_ptr<FakeDesktopService> service = std::make_shared<FakeDesktopService>();
    int told = 0;
};

const std::set<Action> everyAction { OverlayHotkeyActions::allCases.begin(), OverlayHotkeyActions::allCases.end() };

TEST_F(HotkeysBesideServiceX11Test, theGrabsHoldWhatTheServiceHasNotBoundAndLetGoOfWhatItBinds)
{
    // Awaiting its answer: every key grabbed, and typed it fires.
    EXPECT_TRUE(hotkeys->installGlobal(HotkeyBindings::defaults()).empty());
    EXPECT_EQ(hotkeys->grabOnlyActions(), everyAction);
    type({ kCtrl }, kB);
    EXPECT_EQ(fired, (std::vector<Action> { Action::toggleVisibility }));

    // It binds all but one: their grabs go at its word, the one it refused stays grabbed.
    fired.clear();
    // Three of the four actions count as bound now and their grabs go; the change is reported
    // once. The fake never fires anything itself, so Ctrl+B typed below stays silent while Ctrl+H
    // fires through its grab.
    service->answer({ { Action::captureFullScreen, OverlayHotkeyError::systemConflict(Action::captureFullScreen) } });
    EXPECT_EQ(told, 1);
    EXPECT_EQ(hotkeys->grabOnlyActions(), (std::set<Action> { Action::captureFullScreen }));
    EXPECT_TRUE(isFree(kB));
    EXPECT_TRUE(isFree(kL));
    EXPECT_FALSE(isFree(kH));
    type({ kCtrl }, kB);
    type({ kCtrl }, kH);
    EXPECT_EQ(fired, (std::vector<Action> { Action::captureFullScreen }));
    // The refused key works through its grab: no failure to report.
    EXPECT_TRUE(hotkeys->installGlobal(HotkeyBindings::defaults()).empty());

    // The service goes: every key is grabbed again.
    fired.clear();
    // Nobody installs anything here: the hotkeys take back all the grabs on their own when told
    // that the service is gone.
    service->go();
    EXPECT_EQ(hotkeys->grabOnlyActions(), everyAction);
    type({ kCtrl }, kB);
    type({ kCtrl }, kD);
    EXPECT_EQ(fired, (std::vector<Action> { Action::toggleVisibility, Action::removeLastScreenshot }));
    EXPECT_TRUE(hotkeys->installGlobal(HotkeyBindings::defaults()).empty());

    // New bindings: the grabs follow them, the dropped key is let go.
    const HotkeyBindings withoutListening = HotkeyBindings::defaults().keeping(
        { Action::toggleVisibility, Action::captureFullScreen, Action::removeLastScreenshot });
    EXPECT_TRUE(hotkeys->installGlobal(withoutListening).empty());
    EXPECT_TRUE(isFree(kL));
    EXPECT_FALSE(isFree(kB));

    hotkeys->removeAll();
    EXPECT_TRUE(hotkeys->grabOnlyActions().empty());
    for (const xcb_keycode_t key : { kB, kH, kD, kL })
        EXPECT_TRUE(isFree(key));
}

TEST_F(HotkeysBesideServiceX11Test, aKeyAnotherClientHoldsFailsAsItsGrabWouldOnceTheServiceFailedIt)
{
    ASSERT_TRUE(senderGrabs(XCB_MOD_MASK_CONTROL, kH));
    // While the answer is awaited the service may still bind it: nothing to report yet.
    EXPECT_TRUE(hotkeys->installGlobal(HotkeyBindings::defaults()).empty());
    // The grab was refused by the server, so the action is not listed as held by one, even though
    // no failure is reported yet.
    EXPECT_FALSE(hotkeys->grabOnlyActions().contains(Action::captureFullScreen));

    service->answer({ { Action::captureFullScreen,
        OverlayHotkeyError::registrationFailed(Action::captureFullScreen, -2) } });
    // The failure reported is the one from the grab, a system conflict, and not the service's own
    // with its code -2.
    const auto failures = hotkeys->installGlobal(HotkeyBindings::defaults());
    EXPECT_EQ(failures,
        (OverlayHotkeys::Failures {
            { Action::captureFullScreen, OverlayHotkeyError::systemConflict(Action::captureFullScreen) } }));
    // The service bound the other three, so their grabs are gone, and Ctrl+H could not be grabbed:
    // none is left.
    EXPECT_TRUE(hotkeys->grabOnlyActions().empty());
    xcb_ungrab_key(sender, kH, root, XCB_MOD_MASK_CONTROL);
    settle();

    // Destroying the registrar lets go of every grab.
    service->go();
    // Held again because the service went. That makes the next check meaningful: the key is free
    // only because the reset let it go.
    EXPECT_FALSE(isFree(kB));
    hotkeys.reset();
    EXPECT_TRUE(isFree(kB));
}

} // namespace
} // namespace tessary
