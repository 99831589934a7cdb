// The hints panel on a real X server with a window manager (openbox): window states as the manager
// keeps them, frames as X reports them, moves and clicks typed through XTest on a second connection.
#include "Localization/UserDefaults.h"
#include "Overlay/HotkeyKeyCodes.h"
#include "Overlay/OverlayGeometry.h"
#include "Overlay/OverlayPanel.h"
#include "Overlay/OverlayPreferences.h"
#include "Overlay/OverlayResizeGrip.h"
#include "Overlay/OverlaySettingsState.h"
#include "Overlay/OverlayWindowController.h"
#include "RectPrinting.h"
#include "support/TempDir.h"
#include "support/X11Input.h"
#include "support/X11Sentinel.h"
#include "support/X11WindowManager.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <xcb/shape.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace tessary {
namespace {

using test::Freed;
using test::Sentinel;
using test::X11WindowManager;
using test::xKey;

const xcb_keycode_t kCtrl = xKey(KEY_LEFTCTRL);
const xcb_keycode_t kAlt = xKey(KEY_LEFTALT);
const xcb_keycode_t kShift = xKey(KEY_LEFTSHIFT);

// Stands in for the hints view: takes every press and remembers its modifiers.
class PressRecorder : public QWidget {
public:
    std::vector<Qt::KeyboardModifiers> presses;

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        presses.push_back(event->modifiers());
        event->accept();
    }
};

// The test's own X connection: reads what the server and the window manager hold, and types.
class Probe {
public:
    Probe()
        : c(xcb_connect(nullptr, nullptr))
    {
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
    ~Probe() { xcb_disconnect(c); }

    bool ok() const { return xcb_connection_has_error(c) == 0; }

    xcb_atom_t atom(const char* name) const
    {
        Freed<xcb_intern_atom_reply_t> reply { xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr) };
        return reply ? reply->atom : xcb_atom_t { XCB_ATOM_NONE };
    }

    std::string atomName(xcb_atom_t a) const
    {
        Freed<xcb_get_atom_name_reply_t> reply { xcb_get_atom_name_reply(
            c, xcb_get_atom_name(c, a), nullptr) };
        if (!reply)
            return {};
        return std::string(xcb_get_atom_name_name(reply.p), xcb_get_atom_name_name_length(reply.p));
    }

    std::vector<std::uint32_t> property32(xcb_window_t window, const char* name, xcb_atom_t type) const
    {
        Freed<xcb_get_property_reply_t> reply { xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, atom(name), type, 0, 1024), nullptr) };
        if (!reply || reply->format != 32)
            return {};
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.p));
        return { data, data + xcb_get_property_value_length(reply.p) / 4 };
    }

    // The _NET_WM_STATE names without their prefix: "ABOVE", "STICKY", ...
    std::set<std::string> states(xcb_window_t window) const
    {
        std::set<std::string> names;
        for (const std::uint32_t a : property32(window, "_NET_WM_STATE", XCB_ATOM_ATOM))
            names.insert(atomName(a).substr(std::strlen("_NET_WM_STATE_")));
        return names;
    }

    bool managerSupports(const char* name) const
    {
        const auto supported = property32(root, "_NET_SUPPORTED", XCB_ATOM_ATOM);
        return std::find(supported.begin(), supported.end(), atom(name)) != supported.end();
    }

    // On every desktop: the all-desktops value, and STICKY where the window manager has that state
    // (openbox has not: it is missing from its _NET_SUPPORTED).
    bool isSticky(xcb_window_t window) const
    {
        const bool everyDesktop = property32(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL)
            == std::vector<std::uint32_t> { 0xFFFFFFFF };
        return everyDesktop && (!managerSupports("_NET_WM_STATE_STICKY") || states(window).count("STICKY"));
    }

    std::optional<double> opacity(xcb_window_t window) const
    {
        const auto value = property32(window, "_NET_WM_WINDOW_OPACITY", XCB_ATOM_CARDINAL);
        if (value.size() != 1)
            return std::nullopt;
        return value[0] / double(0xffffffffu);
    }

    // left, right, top, bottom of the decoration.
    std::vector<std::uint32_t> frameExtents(xcb_window_t window) const
    {
        return property32(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
    }

    // The client area on the screen as the server has it.
    QRect geometry(xcb_window_t window) const
    {
        Freed<xcb_get_geometry_reply_t> size { xcb_get_geometry_reply(
            c, xcb_get_geometry(c, window), nullptr) };
        Freed<xcb_translate_coordinates_reply_t> origin { xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr) };
        if (!size || !origin)
            return {};
        return { origin->dst_x, origin->dst_y, size->width, size->height };
    }

    // The input shape's rectangles, in the window's own coordinates; without one, the whole window.
    std::vector<QRect> inputShape(xcb_window_t window) const
    {
        Freed<xcb_shape_get_rectangles_reply_t> reply { xcb_shape_get_rectangles_reply(
            c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_INPUT), nullptr) };
        if (!reply)
            return {};
        const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(reply.p);
        std::vector<QRect> rects;
        for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply.p); ++i)
            rects.emplace_back(r[i].x, r[i].y, r[i].width, r[i].height);
        return rects;
    }

    bool isViewable(xcb_window_t window) const
    {
        Freed<xcb_get_window_attributes_reply_t> reply { xcb_get_window_attributes_reply(
            c, xcb_get_window_attributes(c, window), nullptr) };
        return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    void key(xcb_keycode_t key, bool press)
    {
        test::fakeKey(c, key, press);
        if (press)
            keysDown.insert(key);
        else
            keysDown.erase(key);
    }

    void moveTo(QPoint p)
    {
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<std::int16_t>(p.x()),
            static_cast<std::int16_t>(p.y()), 0);
        xcb_flush(c);
    }

    void button(bool press)
    {
        xcb_test_fake_input(
            c, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c);
        buttonDown = press;
    }

    // The window manager's own close action on a window, as its close button does.
    void closeThroughManager(xcb_window_t window)
    {
        constexpr std::uint32_t fromPagerOrTool = 2; // the user's own request
        test::sendClientMessage(
            c, root, managerMask, window, atom("_NET_CLOSE_WINDOW"), { XCB_CURRENT_TIME, fromPagerOrTool });
    }

    // Returns once the window manager has handled everything the server sent it before now: it answers
    // a frame-extents request in turn, also for a window it does not manage.
    bool managerRoundTrip()
    {
        if (!asker) {
            asker = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, asker, root, 0, 0, 1, 1, 0,
                XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        }
        const xcb_atom_t extents = atom("_NET_FRAME_EXTENTS");
        xcb_delete_property(c, asker, extents);
        test::sendClientMessage(c, root, managerMask, asker, atom("_NET_REQUEST_FRAME_EXTENTS"));
        return QTest::qWaitFor([&] { return !frameExtents(asker).empty(); }, 10000);
    }

    void releaseAll()
    {
        if (buttonDown)
            button(false);
        for (const xcb_keycode_t k : std::set<xcb_keycode_t>(keysDown))
            key(k, false);
    }

    // What a client message to the window manager is sent with.
    static constexpr std::uint32_t managerMask
        = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;

    xcb_connection_t* c;
    xcb_window_t root = 0;
    xcb_window_t asker = 0;
    std::set<xcb_keycode_t> keysDown;
    bool buttonDown = false;
};

class OverlayPanelX11Test : public test::TempDirTest {
protected:
    static void SetUpTestSuite() { manager = X11WindowManager::start(); }
    static void TearDownTestSuite() { manager.reset(); }

    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_TRUE(manager) << "openbox did not start";
        ASSERT_TRUE(probe.ok());
        defaults = std::make_unique<UserDefaults>(path("preferences.json"));
    }

    void TearDown() override
    {
        probe.releaseAll();
        controller.reset();
        QCoreApplication::processEvents();
    }

    // A controller with the product's window settings and a placeholder content.
    OverlayWindowController& make(OverlayWindowController::VisibleFrames frames = {})
    {
        auto content = std::make_unique<PressRecorder>();
        recorder = content.get();
        controller = std::make_unique<OverlayWindowController>(
            WindowConfig { true, true }, *defaults, std::move(content), std::move(frames));
        controller->onVisibilityChange = [this](bool v) { log.push_back(v ? "visible" : "hidden"); };
        controller->onShownByUser = [this] { log.push_back("shownByUser"); };
        controller->onCaptureFullScreen = [this] { log.push_back("capture"); };
        controller->onAction = [this](OverlayHotkeyAction a) {
            log.push_back("action " + OverlayHotkeyActions::caseName(a).toStdString());
        };
        QObject::connect(
            controller.get(), &OverlayWindowController::settingsChanged, [this] { ++settingsChanges; });
        return *controller;
    }

    xcb_window_t window() const { return static_cast<xcb_window_t>(controller->panel()->xWindowId()); }

    static bool waitFor(const std::function<bool()>& done)
    {
        return QTest::qWaitFor([&] { return done(); }, 10000);
    }

    // Until the server shows the panel where Qt has it, and Qt has handled everything the server sent
    // before.
    void settle()
    {
        // Qt's requests out, the window manager's answers back, and Qt has handled them.
        xcb_flush(sentinel.qt);
        EXPECT_TRUE(probe.managerRoundTrip()) << "the window manager did not answer";
        sentinel.sync(probe.c);
        OverlayPanel* panel = controller ? controller->panel() : nullptr;
        if (panel && panel->isVisible()) {
            EXPECT_TRUE(waitFor([&] { return probe.isViewable(window()); })) << "the panel was never mapped";
            EXPECT_TRUE(waitFor([&] { return probe.geometry(window()) == panel->geometry(); }))
                << "X has " << ::testing::PrintToString(probe.geometry(window())) << ", Qt "
                << ::testing::PrintToString(panel->geometry());
        }
        sentinel.sync(probe.c);
    }

    void showAndSettle()
    {
        controller->show();
        settle();
    }

    std::optional<QRectF> storedFrame() const
    {
        return OverlayPreferences(WindowConfig {}, *defaults).frame();
    }
    void storeFrame(const QRectF& frame) const
    {
        OverlayPreferences(WindowConfig {}, *defaults).setFrame(frame);
    }

    // Alt held, the left button pressed at `from`, the pointer taken to `to` until the window manager
    // has moved the panel there.
    void altDrag(QPoint from, QPoint to, const QRect& expected)
    {
        probe.key(kAlt, true);
        probe.moveTo(from);
        settle();
        probe.button(true);
        settle();
        const bool moved = waitFor([&] {
            // The manager starts the move when it gets the panel's request: keep showing it the pointer.
            probe.moveTo(to - QPoint(1, 1));
            probe.moveTo(to);
            QTest::qWait(20);
            return probe.geometry(window()) == expected;
        });
        probe.button(false);
        probe.key(kAlt, false);
        EXPECT_TRUE(moved) << "X has " << ::testing::PrintToString(probe.geometry(window())) << ", wanted "
                           << ::testing::PrintToString(expected);
        settle();
    }

    void click(QPoint at, std::initializer_list<xcb_keycode_t> modifiers = {})
    {
        for (const xcb_keycode_t m : modifiers)
            probe.key(m, true);
        probe.moveTo(at);
        settle();
        probe.button(true);
        probe.button(false);
        for (const xcb_keycode_t m : modifiers)
            probe.key(m, false);
        settle();
    }

    void type(xcb_keycode_t modifier, xcb_keycode_t key)
    {
        probe.key(modifier, true);
        probe.key(key, true);
        probe.key(key, false);
        probe.key(modifier, false);
        settle();
    }

    static inline std::unique_ptr<X11WindowManager> manager;
    Probe probe;
    Sentinel sentinel;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<OverlayWindowController> controller;
    QPointer<PressRecorder> recorder;
    std::vector<std::string> log;
    int settingsChanges = 0;
};

TEST_F(OverlayPanelX11Test, firstLaunchIsCentredFramelessOnTopStickyAndOffTheTaskbar)
{
    auto& c = make();
    ASSERT_FALSE(c.isVisible());
    showAndSettle();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect expected(area.x() + (area.width() - 360) / 2, area.y() + (area.height() - 600) / 2, 360, 600);
    // A loaded server may still be working through the manager's placement and property changes.
    EXPECT_TRUE(waitFor([&] { return probe.geometry(window()) == expected; }))
        << ::testing::PrintToString(probe.geometry(window()));
    EXPECT_EQ(c.panel()->windowTitle(), "Hints");
    const std::vector<std::uint32_t> noFrame { 0, 0, 0, 0 };
    EXPECT_TRUE(waitFor([&] { return probe.frameExtents(window()) == noFrame; }))
        << ::testing::PrintToString(probe.frameExtents(window()));
    EXPECT_TRUE(waitFor([&] {
        const auto opacity = probe.opacity(window());
        return opacity && std::abs(*opacity - 0.9) < 1e-6;
    })) << ::testing::PrintToString(probe.opacity(window()));
    const auto hasWanted = [&] {
        const auto s = probe.states(window());
        return s.count("ABOVE") && s.count("SKIP_TASKBAR") && probe.isSticky(window());
    };
    EXPECT_TRUE(waitFor(hasWanted)) << ::testing::PrintToString(probe.states(window()));

    c.hide();
    EXPECT_TRUE(waitFor([&] { return !probe.isViewable(window()); }));
    showAndSettle();
    EXPECT_TRUE(waitFor(hasWanted)) << "after a hide and a show: "
                                    << ::testing::PrintToString(probe.states(window()));
    EXPECT_FALSE(c.isClickThrough());
    EXPECT_TRUE(c.isHiddenFromScreenSharing());
}

TEST_F(OverlayPanelX11Test, notAlwaysOnTopDropsAboveAndStickyAndIsWrittenOnce)
{
    auto& c = make();
    showAndSettle();
    const auto onTop = [&] {
        const auto s = probe.states(window());
        return s.count("ABOVE") && probe.isSticky(window());
    };
    ASSERT_TRUE(waitFor(onTop));

    c.setAlwaysOnTop(false);
    EXPECT_EQ(settingsChanges, 1);
    EXPECT_FALSE(c.alwaysOnTop());
    EXPECT_EQ(defaults->boolValue(OverlayPreferences::alwaysOnTopKey), false);
    const auto neither = [&] {
        const auto s = probe.states(window());
        return !s.count("ABOVE") && !s.count("STICKY") && s.count("SKIP_TASKBAR")
            && probe.property32(window(), "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL)
            != std::vector<std::uint32_t> { 0xFFFFFFFF };
    };
    EXPECT_TRUE(waitFor(neither)) << ::testing::PrintToString(probe.states(window()));
    EXPECT_TRUE(c.isVisible()) << "the live window stays mapped";

    defaults->remove(OverlayPreferences::alwaysOnTopKey);
    c.setAlwaysOnTop(false);
    EXPECT_FALSE(defaults->contains(OverlayPreferences::alwaysOnTopKey));
    EXPECT_EQ(settingsChanges, 1);

    // Still so after the window went away and came back.
    c.hide();
    EXPECT_TRUE(waitFor([&] { return !probe.isViewable(window()); }));
    showAndSettle();
    EXPECT_TRUE(waitFor(neither)) << ::testing::PrintToString(probe.states(window()));
    ASSERT_TRUE(probe.opacity(window()));
    EXPECT_NEAR(*probe.opacity(window()), 0.9, 1e-6);

    c.setAlwaysOnTop(true);
    EXPECT_TRUE(waitFor(onTop)) << ::testing::PrintToString(probe.states(window()));
    EXPECT_EQ(defaults->boolValue(OverlayPreferences::alwaysOnTopKey), true);
}

TEST_F(OverlayPanelX11Test, aLowStoredFrameOpensThreeHundredHighWithItsTopEdgeKept)
{
    storeFrame(QRectF(100, 200, 400, 250));
    make();
    showAndSettle();
    EXPECT_EQ(probe.geometry(window()), QRect(100, 200, 400, 300));
}

TEST_F(OverlayPanelX11Test, aFrameOnADetachedScreenComesBackCentredOnThePrimaryWithItsSize)
{
    storeFrame(QRectF(1400, 100, 400, 500));
    make([] { return QList<QRectF> { QRectF(0, 0, 1280, 800) }; });
    showAndSettle();
    EXPECT_EQ(probe.geometry(window()), QRect(440, 150, 400, 500));
}

class OverlayPanelStyleX11Test : public OverlayPanelX11Test, public ::testing::WithParamInterface<bool> { };

TEST_P(OverlayPanelStyleX11Test, collapsingKeepsTheTopLeftCornerAndExpandingHangsFromTheStrip)
{
    const bool bordered = GetParam();
    defaults->setValue(OverlayPreferences::borderedKey, bordered);
    const QRect full(200, 100, 360, 600);
    storeFrame(full);
    auto& c = make();
    showAndSettle();
    ASSERT_EQ(probe.geometry(window()), full);
    if (bordered) {
        ASSERT_TRUE(waitFor([&] { return probe.frameExtents(window()).size() == 4; }));
        EXPECT_GT(probe.frameExtents(window())[2], 0u) << "a title bar";
    }

    c.collapseToPill();
    settle();
    EXPECT_TRUE(c.collapseState()->isCollapsed());
    EXPECT_EQ(probe.geometry(window()), QRect(200, 100, 360, 52));
    EXPECT_EQ(storedFrame(), QRectF(full));
    EXPECT_EQ(c.panel()->maximumHeight(), 52);

    // Collapsing again, or a hidden panel, changes and stores nothing.
    defaults->remove(OverlayPreferences::frameKey);
    c.collapseToPill();
    settle();
    EXPECT_EQ(probe.geometry(window()), QRect(200, 100, 360, 52));
    EXPECT_FALSE(storedFrame()) << ::testing::PrintToString(storedFrame());

    c.toggleCollapsed();
    settle();
    EXPECT_FALSE(c.collapseState()->isCollapsed());
    EXPECT_EQ(probe.geometry(window()), full) << "the client frame comes back exactly";
    EXPECT_FALSE(storedFrame()) << "an applied frame is never stored";
    EXPECT_EQ(c.collapse(), OverlayCollapse {});

    c.hide();
    c.collapseToPill();
    EXPECT_FALSE(c.collapseState()->isCollapsed());
    EXPECT_FALSE(storedFrame()) << ::testing::PrintToString(storedFrame());
}

INSTANTIATE_TEST_SUITE_P(Styles, OverlayPanelStyleX11Test, ::testing::Values(false, true),
    [](const auto& info) { return info.param ? "bordered" : "frameless"; });

TEST_F(OverlayPanelX11Test, onlyUserMovesAndResizesOfTheExpandedPanelAreStored)
{
    QList<QRectF> screens { QRectF(0, 0, 1280, 800) };
    storeFrame(QRectF(200, 100, 360, 600));
    auto& c = make([&screens] { return screens; });
    showAndSettle();

    // A move of the strip stores nothing, and the expanded panel hangs from where the strip went.
    c.collapseToPill();
    settle();
    defaults->remove(OverlayPreferences::frameKey);
    altDrag(QPoint(300, 120), QPoint(200, 170), QRect(100, 150, 360, 52));
    EXPECT_FALSE(storedFrame()) << ::testing::PrintToString(storedFrame());
    c.toggleCollapsed();
    settle();
    EXPECT_EQ(probe.geometry(window()), QRect(100, 150, 360, 600));
    EXPECT_FALSE(storedFrame()) << ::testing::PrintToString(storedFrame());

    // A smaller screen: the panel is put back on it, and that is not stored either.
    screens = { QRectF(0, 0, 1000, 700) };
    c.screenParametersDidChange();
    settle();
    EXPECT_EQ(probe.geometry(window()), QRect(100, 100, 360, 600));
    EXPECT_FALSE(storedFrame()) << ::testing::PrintToString(storedFrame());

    // A grip's resize is the user's, also right after a frame the controller set at the same corner.
    auto* grip = new OverlayResizeGrip(OverlayResizeGrip::Axis::both, true, c.panel());
    grip->setGeometry(360 - 16, 600 - 16, 16, 16);
    grip->show();
    settle();
    const QPoint corner = c.panel()->geometry().topLeft() + QPoint(360 - 8, 600 - 8);
    probe.moveTo(corner);
    settle();
    probe.button(true);
    settle();
    probe.moveTo(corner - QPoint(0, 100));
    settle();
    probe.button(false);
    settle();
    EXPECT_EQ(probe.geometry(window()), QRect(100, 100, 360, 500));
    EXPECT_EQ(storedFrame(), QRectF(100, 100, 360, 500));

    // So is an Alt-drag; the press never reached the content.
    altDrag(QPoint(200, 300), QPoint(260, 330), QRect(160, 130, 360, 500));
    EXPECT_EQ(storedFrame(), QRectF(160, 130, 360, 500));
    EXPECT_TRUE(recorder->presses.empty());
}

TEST_F(OverlayPanelX11Test, altShiftClickReachesTheContent)
{
    auto& c = make();
    showAndSettle();
    const QPoint inside = c.panel()->geometry().center();
    click(inside, { kAlt, kShift });
    ASSERT_EQ(recorder->presses.size(), 1u);
    EXPECT_EQ(recorder->presses[0], Qt::AltModifier | Qt::ShiftModifier);
    click(inside);
    EXPECT_EQ(recorder->presses.size(), 2u);
    EXPECT_EQ(probe.geometry(window()), c.panel()->geometry());
}

TEST_F(OverlayPanelX11Test, clickThroughLetsClicksReachTheWindowBeneathUntilTurnedOff)
{
    PressRecorder beneath;
    beneath.setGeometry(0, 0, 1280, 800);
    beneath.show();
    ASSERT_TRUE(waitFor([&] { return probe.isViewable(static_cast<xcb_window_t>(beneath.winId())); }));
    storeFrame(QRectF(200, 100, 360, 600));
    auto& c = make();
    showAndSettle();

    c.setClickThrough(true);
    EXPECT_TRUE(c.isClickThrough());
    EXPECT_TRUE(c.clickThroughState()->isEnabled());
    EXPECT_EQ(settingsChanges, 2) << "the settings and the click-through state";
    click(QPoint(380, 400));
    EXPECT_EQ(beneath.presses.size(), 1u);
    EXPECT_TRUE(recorder->presses.empty());

    c.setClickThrough(false);
    EXPECT_FALSE(c.clickThroughState()->isEnabled());
    c.panel()->setGeometry(200, 100, 600, 680);
    settle();
    click(QPoint(200 + 600 - 3, 100 + 680 - 3));
    EXPECT_EQ(recorder->presses.size(), 1u) << "the new corner takes clicks";
    EXPECT_EQ(beneath.presses.size(), 1u);

    // Nothing of it is kept for the next launch.
    c.setClickThrough(true);
    make();
    EXPECT_FALSE(controller->isClickThrough());
    EXPECT_FALSE(controller->panel()->isClickThrough());
}

// The server has each change when its setter returns: this connection reads it at once, with no wait, and
// the window manager answers it only after it has handled the panel's state requests.
TEST_F(OverlayPanelX11Test, anotherClientSeesEachChangeTheMomentItsSetterReturns)
{
    auto& c = make();
    showAndSettle();
    OverlayPanel* panel = c.panel();
    const std::vector<QRect> whole { QRect(QPoint(0, 0), panel->size() * panel->devicePixelRatio()) };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const bool on = round % 2 == 0;
        const double opacity = on ? 0.5 : 0.75;
        panel->setOpacity(opacity);
        const auto seen = probe.opacity(window());
        ASSERT_TRUE(seen);
        EXPECT_NEAR(*seen, opacity, 1e-6);

        c.setClickThrough(on);
        EXPECT_EQ(probe.inputShape(window()), on ? std::vector<QRect> {} : whole);

        c.setAlwaysOnTop(!on);
        ASSERT_TRUE(probe.managerRoundTrip()) << "the window manager did not answer";
        EXPECT_EQ(probe.states(window()).count("ABOVE"), on ? 0u : 1u)
            << ::testing::PrintToString(probe.states(window()));
        EXPECT_EQ(probe.isSticky(window()), !on);
    }
}

TEST_F(OverlayPanelX11Test, theToggleHotkeyShowsAHiddenPanelExpandedAndOnlyCollapsesAVisibleOne)
{
    auto& c = make();
    showAndSettle();
    c.collapseToPill();
    c.hide();
    settle();
    log.clear();

    c.toggleCollapsed();
    settle();
    EXPECT_TRUE(c.isVisible());
    EXPECT_FALSE(c.collapseState()->isCollapsed());
    EXPECT_EQ(probe.geometry(window()).size(), QSize(360, 600));
    EXPECT_EQ(log, (std::vector<std::string> { "visible", "shownByUser" }));

    log.clear();
    c.toggleCollapsed();
    settle();
    EXPECT_TRUE(c.collapseState()->isCollapsed());
    c.toggleCollapsed();
    settle();
    EXPECT_FALSE(c.collapseState()->isCollapsed());
    EXPECT_TRUE(log.empty());
}

TEST_F(OverlayPanelX11Test, showHideAndTheCaptureHideReportAsThePanelControllerSays)
{
    auto& c = make();
    EXPECT_FALSE(c.hideForCapture()) << "a hidden panel gives nothing";
    showAndSettle();
    c.show();
    EXPECT_EQ(log, (std::vector<std::string> { "visible", "visible" }));

    log.clear();
    auto hidden = c.hideForCapture();
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->windowNumber, static_cast<qint64>(window()));
    EXPECT_TRUE(waitFor([&] { return !probe.isViewable(window()); }));
    hidden->restore();
    EXPECT_TRUE(c.isVisible());
    EXPECT_TRUE(waitFor([&] { return probe.isViewable(window()); }));
    EXPECT_TRUE(log.empty()) << "a capture hide and its restore call nothing";

    hidden = c.hideForCapture();
    ASSERT_TRUE(hidden);
    c.hide();
    hidden->restore();
    EXPECT_FALSE(c.isVisible()) << "the user's hide holds";
    EXPECT_EQ(log, (std::vector<std::string> { "hidden" }));

    showAndSettle();
    hidden = c.hideForCapture();
    ASSERT_TRUE(hidden);
    controller.reset();
    hidden->restore(); // the controller is gone: nothing happens
}

TEST_F(OverlayPanelX11Test, theBorderedPanelsCloseButtonHidesItWithItsContent)
{
    defaults->setValue(OverlayPreferences::borderedKey, true);
    auto& c = make();
    showAndSettle();
    QWidget* content = c.panel()->content();
    log.clear();
    probe.closeThroughManager(window());
    EXPECT_TRUE(waitFor([&] { return !c.isVisible(); }));
    EXPECT_EQ(log, (std::vector<std::string> { "hidden" }));
    ASSERT_TRUE(recorder);
    EXPECT_EQ(c.panel()->content(), content);
    showAndSettle();
    EXPECT_TRUE(recorder->isVisible());
}

TEST_F(OverlayPanelX11Test, settingsChangedFollowsEachChangeOfTheThreeStates)
{
    auto& c = make();
    showAndSettle();
    c.setAlwaysOnTop(true);
    c.setHideFromScreenSharing(true);
    EXPECT_EQ(settingsChanges, 0) << "the current values";
    c.setHideFromScreenSharing(false);
    EXPECT_EQ(settingsChanges, 1);
    EXPECT_FALSE(c.isHiddenFromScreenSharing());
    EXPECT_EQ(defaults->boolValue(OverlayPreferences::hideFromScreenShareKey), false);
    c.collapseToPill();
    EXPECT_EQ(settingsChanges, 2);
    c.toggleCollapsed();
    EXPECT_EQ(settingsChanges, 3);
    c.setClickThrough(true);
    EXPECT_EQ(settingsChanges, 5);
}

TEST_F(OverlayPanelX11Test, theStoredScreenSharePreferenceIsWhatThePanelReports)
{
    defaults->setValue(OverlayPreferences::hideFromScreenShareKey, false);
    make();
    EXPECT_FALSE(controller->isHiddenFromScreenSharing());
    EXPECT_FALSE(controller->settings()->hideFromScreenShare());
    defaults->setValue(OverlayPreferences::hideFromScreenShareKey, true);
    make();
    EXPECT_TRUE(controller->isHiddenFromScreenSharing());
}

TEST_F(OverlayPanelX11Test, theFourHotkeysCollapseCaptureAndCallTheirActions)
{
    auto& c = make();
    const auto failures = c.applyHotkeys(HotkeyBindings::defaults());
    ASSERT_TRUE(failures.empty()) << failures.begin()->second.what();
    showAndSettle();
    log.clear();

    type(kCtrl, *HotkeyKeyCodes::xKeyCode(11)); // B
    EXPECT_TRUE(c.collapseState()->isCollapsed());
    type(kCtrl, *HotkeyKeyCodes::xKeyCode(11));
    EXPECT_FALSE(c.collapseState()->isCollapsed());
    type(kCtrl, *HotkeyKeyCodes::xKeyCode(4)); // H
    type(kCtrl, *HotkeyKeyCodes::xKeyCode(2)); // D
    type(kCtrl, *HotkeyKeyCodes::xKeyCode(37)); // L
    EXPECT_EQ(log,
        (std::vector<std::string> { "capture", "action removeLastScreenshot", "action toggleListening" }));
    EXPECT_TRUE(c.isVisible());

    // Gone with the controller: the keys are free again.
    controller.reset();
    type(kCtrl, *HotkeyKeyCodes::xKeyCode(4));
    EXPECT_EQ(log.size(), 3u);
}

} // namespace
} // namespace tessary
