// What the panel reads back of its always-on-top states once it is mapped, under window managers that keep
// some of them or none (a fake one on a thread of the test's own) and under openbox, which keeps them; and
// how it comes above another window when shown, also where the manager refuses an application's raise.
#include "Localization/UserDefaults.h"
#include "Overlay/OverlayPanel.h"
#include "Overlay/OverlayPreferences.h"
#include "Overlay/OverlaySettingsState.h"
#include "Overlay/OverlayWindowController.h"
#include "support/FakeWindowManager.h"
#include "support/TempDir.h"
#include "support/X11Input.h"
#include "support/X11Sentinel.h"
#include "support/X11WindowManager.h"

#include <QGuiApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tessary {
namespace {

using test::FakeWindowManager;
using test::Freed;

using Published = std::vector<std::optional<bool>>;

class PanelStatesX11Test : public test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_EQ(xcb_connection_has_error(own), 0);
        defaults = std::make_unique<UserDefaults>(path("preferences.json"));
    }

    void TearDown() override
    {
        controller.reset();
        QCoreApplication::processEvents();
        xcb_disconnect(own);
    }

    OverlayWindowController& make()
    {
        controller = std::make_unique<OverlayWindowController>(
            WindowConfig { true, true }, *defaults, std::make_unique<QWidget>());
        OverlaySettingsState* settings = controller->settings();
        QObject::connect(settings, &OverlaySettingsState::desktopKeepsOnTopChanged,
            [this, settings] { published.push_back(settings->desktopKeepsOnTop()); });
        return *controller;
    }

    xcb_window_t window() const { return static_cast<xcb_window_t>(controller->panel()->xWindowId()); }

    bool isViewable() const
    {
        Freed<xcb_get_window_attributes_reply_t> reply { xcb_get_window_attributes_reply(
            own, xcb_get_window_attributes(own, window()), nullptr) };
        return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    static bool waitFor(const std::function<bool()>& done)
    {
        return QTest::qWaitFor([&] { return done(); }, 10000);
    }

    // Until Qt has handled what the server sent it, the manager has answered Qt's requests that followed,
    // and Qt has handled those answers.
    void settle(FakeWindowManager& manager)
    {
        sentinel.sync(own);
        std::free(xcb_get_input_focus_reply(sentinel.qt, xcb_get_input_focus(sentinel.qt), nullptr));
        EXPECT_TRUE(manager.sync()) << "the window manager did not answer";
        sentinel.sync(own);
    }

    void showAndSettle(FakeWindowManager& manager)
    {
        controller->show();
        ASSERT_TRUE(waitFor([&] { return isViewable(); })) << "the panel was never mapped";
        settle(manager);
    }

    xcb_connection_t* own = xcb_connect(nullptr, nullptr);
    test::Sentinel sentinel;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<OverlayWindowController> controller;
    Published published;
};

struct ManagerCase {
    const char* name;
    FakeWindowManager::Keeps keeps;
    bool keptOnTop;
};

void PrintTo(const ManagerCase& c, std::ostream* os)
{
    *os << c.name;
}

class PanelStatesManagerX11Test : public PanelStatesX11Test,
                                  public ::testing::WithParamInterface<ManagerCase> { };

TEST_P(PanelStatesManagerX11Test, theMappedPanelReadsWhetherTheManagerKeepsItOnTopOnce)
{
    const ManagerCase& c = GetParam();
    const std::unique_ptr<FakeWindowManager> manager = FakeWindowManager::start(c.keeps);
    ASSERT_TRUE(manager) << "the fake window manager could not take the screen";
    auto& panel = make();
    ASSERT_TRUE(panel.alwaysOnTop());
    EXPECT_EQ(panel.desktopKeepsOnTop(), std::nullopt) << "nothing is known before the panel is mapped";

    showAndSettle(*manager);
    EXPECT_EQ(panel.desktopKeepsOnTop(), c.keptOnTop);
    EXPECT_EQ(published, Published { c.keptOnTop }) << "one answer, never the other one first";
    EXPECT_TRUE(panel.alwaysOnTop()) << "the wish stays the user's";

    // Shown again after a hide: the same answer, nothing new to publish.
    panel.hide();
    ASSERT_TRUE(waitFor([&] { return !isViewable(); }));
    settle(*manager);
    showAndSettle(*manager);
    EXPECT_EQ(published, Published { c.keptOnTop });

    // Off and on again on the live window: the manager's answer to the new requests.
    panel.setAlwaysOnTop(false);
    settle(*manager);
    panel.setAlwaysOnTop(true);
    settle(*manager);
    EXPECT_EQ(panel.desktopKeepsOnTop(), c.keptOnTop);
    EXPECT_EQ(published, Published { c.keptOnTop });
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelStatesManagerX11Test,
    ::testing::Values(
        // XWayland's manager under wlroots (sway): neither state, no desktops.
        ManagerCase { "keepsNeither", {}, false },
        ManagerCase { "keepsAboveAndSticky", { .above = true, .sticky = true }, true },
        ManagerCase { "keepsAboveOnOneDesktop", { .above = true }, false },
        ManagerCase { "keepsAboveOnEveryDesktop", { .above = true, .desktops = true }, true },
        ManagerCase { "listsBothAndSetsNeither", { .above = true, .sticky = true, .refuses = true }, false }),
    [](const auto& info) { return std::string(info.param.name); });

// openbox keeps both: the answer comes also when always-on-top is first turned on with the panel on
// screen, from the manager's change of the live window's states.
TEST_F(PanelStatesX11Test, underOpenboxTheWishTurnedOnLaterIsReadBackAsKept)
{
    const std::unique_ptr<test::X11WindowManager> openbox = test::X11WindowManager::start();
    ASSERT_TRUE(openbox) << "openbox did not start";
    OverlayPreferences(WindowConfig {}, *defaults).setAlwaysOnTop(false);
    auto& panel = make();
    panel.show();
    ASSERT_TRUE(waitFor([&] { return isViewable(); }));
    sentinel.sync(own);
    EXPECT_EQ(panel.desktopKeepsOnTop(), std::nullopt) << "nothing was asked, nothing is read";

    panel.setAlwaysOnTop(true);
    EXPECT_TRUE(waitFor([&] { return panel.desktopKeepsOnTop() == true; }))
        << ::testing::PrintToString(published);
    EXPECT_EQ(published, Published { true });
}

// ---- the raise that comes with a show

struct RaiseCase {
    const char* name;
    FakeWindowManager::Keeps keeps;
    bool shownBefore; // the panel was on screen already, below the other window
};

void PrintTo(const RaiseCase& c, std::ostream* os)
{
    *os << c.name;
}

// The panel's window as another client reads it: its place in the stack, its states and types.
class PanelWindowX11Test : public PanelStatesX11Test {
protected:
    // The root's children from the bottom of the stack to its top (the fake manager makes no frames).
    std::vector<xcb_window_t> stacking()
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(own)).data->root;
        Freed<xcb_query_tree_reply_t> tree { xcb_query_tree_reply(own, xcb_query_tree(own, root), nullptr) };
        if (!tree)
            return {};
        const xcb_window_t* children = xcb_query_tree_children(tree.p);
        return { children, children + xcb_query_tree_children_length(tree.p) };
    }

    // Where `w` is in the stack, counted from the bottom; -1 when it is not a child of the root.
    long position(xcb_window_t w)
    {
        const std::vector<xcb_window_t> order = stacking();
        const auto found = std::find(order.begin(), order.end(), w);
        return found == order.end() ? -1 : static_cast<long>(found - order.begin());
    }

    bool demandsAttention()
    {
        const xcb_atom_t state = atom("_NET_WM_STATE");
        const xcb_atom_t attention = atom("_NET_WM_STATE_DEMANDS_ATTENTION");
        Freed<xcb_get_property_reply_t> reply { xcb_get_property_reply(
            own, xcb_get_property(own, 0, window(), state, XCB_ATOM_ATOM, 0, 64), nullptr) };
        if (!reply || reply->format != 32)
            return false;
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.p));
        const int count = xcb_get_property_value_length(reply.p) / 4;
        return std::find(atoms, atoms + count, attention) != atoms + count;
    }

    std::vector<xcb_atom_t> windowTypes()
    {
        Freed<xcb_get_property_reply_t> reply { xcb_get_property_reply(own,
            xcb_get_property(own, 0, window(), atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 0, 16), nullptr) };
        if (!reply || reply->format != 32)
            return {};
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.p));
        return { atoms, atoms + xcb_get_property_value_length(reply.p) / 4 };
    }

    // KWin's critical notification first, Qt's utility type after it for every other manager.
    ::testing::AssertionResult isCriticalNotification(bool expected)
    {
        const std::vector<xcb_atom_t> types = windowTypes();
        const bool critical
            = !types.empty() && types.front() == atom("_KDE_NET_WM_WINDOW_TYPE_CRITICAL_NOTIFICATION");
        const bool utility
            = std::find(types.begin(), types.end(), atom("_NET_WM_WINDOW_TYPE_UTILITY")) != types.end();
        if (critical == expected && utility && critical == controller->panel()->isKWinCriticalNotification())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
            << types.size() << " types, critical notification first: " << critical
            << ", utility among them: " << utility;
    }

    xcb_atom_t atom(const char* name)
    {
        Freed<xcb_intern_atom_reply_t> reply { xcb_intern_atom_reply(
            own, xcb_intern_atom(own, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr) };
        return reply ? reply->atom : xcb_atom_t { XCB_ATOM_NONE };
    }
};

class PanelRaiseX11Test : public PanelWindowX11Test, public ::testing::WithParamInterface<RaiseCase> { };

TEST_P(PanelRaiseX11Test, aShownPanelComesAboveTheOtherWindowWithoutAskingForAttention)
{
    const RaiseCase& c = GetParam();
    const std::unique_ptr<FakeWindowManager> manager = FakeWindowManager::start(c.keeps);
    ASSERT_TRUE(manager) << "the fake window manager could not take the screen";
    // Not always on top: a manager's layers would put it above anyway.
    OverlayPreferences(WindowConfig {}, *defaults).setAlwaysOnTop(false);
    auto& panel = make();
    if (c.shownBefore)
        showAndSettle(*manager);

    // Another program's window, mapped last: on top of the stack.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(own)).data->root;
    const xcb_window_t other = xcb_generate_id(own);
    xcb_create_window(own, XCB_COPY_FROM_PARENT, other, root, 0, 0, 400, 300, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(own, other);
    xcb_flush(own);
    settle(*manager);
    ASSERT_GT(position(other), position(window())) << "the other window is not above the panel to begin with";

    panel.show();
    ASSERT_TRUE(waitFor([&] { return isViewable(); })) << "the panel was never mapped";
    settle(*manager);
    settle(*manager);
    EXPECT_GT(position(window()), position(other)) << "the shown panel is not above the other window";
    EXPECT_FALSE(demandsAttention())
        << "the manager refused the panel's raise and marks it as asking for attention";
    xcb_destroy_window(own, other);
    xcb_flush(own);
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelRaiseX11Test,
    ::testing::Values(RaiseCase { "grantsRaisesShownFromHidden", {}, false },
        RaiseCase { "grantsRaisesShownAgain", {}, true },
        // KWin's focus stealing prevention, for a panel that never takes the focus.
        RaiseCase { "refusesApplicationRaisesShownFromHidden", { .refusesApplicationRaise = true }, false },
        RaiseCase { "refusesApplicationRaisesShownAgain", { .refusesApplicationRaise = true }, true }),
    [](const auto& info) { return std::string(info.param.name); });

// ---- KWin's layer above a focused full-screen window

struct TypeCase {
    const char* name;
    const char* manager; // the window manager's name
    bool alwaysOnTop;
    bool critical; // the panel's first window type is KWin's critical notification
};

void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << c.name;
}

class PanelTypeCaseX11Test : public PanelWindowX11Test, public ::testing::WithParamInterface<TypeCase> { };

TEST_P(PanelTypeCaseX11Test, theMappedPanelIsACriticalNotificationOnlyAlwaysOnTopUnderKWin)
{
    const TypeCase& c = GetParam();
    const std::unique_ptr<FakeWindowManager> manager
        = FakeWindowManager::start({ .above = true, .sticky = true, .name = c.manager });
    ASSERT_TRUE(manager) << "the fake window manager could not take the screen";
    OverlayPreferences(WindowConfig {}, *defaults).setAlwaysOnTop(c.alwaysOnTop);
    make();
    showAndSettle(*manager);
    EXPECT_TRUE(isCriticalNotification(c.critical));
}

INSTANTIATE_TEST_SUITE_P(Managers, PanelTypeCaseX11Test,
    ::testing::Values(TypeCase { "kwinAlwaysOnTop", "KWin", true, true },
        TypeCase { "kwinNotAlwaysOnTop", "KWin", false, false },
        TypeCase { "otherManagerAlwaysOnTop", "Openbox", true, false }),
    [](const auto& info) { return std::string(info.param.name); });

// KWin reads a window's type at its map only: a change of the wish on the shown panel maps it again, and it
// stays on screen where it was.
using PanelTypeX11Test = PanelWindowX11Test;

TEST_F(PanelTypeX11Test, underKWinTheWishChangedOnTheShownPanelMapsItAgainWithTheNewType)
{
    const std::unique_ptr<FakeWindowManager> manager
        = FakeWindowManager::start({ .above = true, .sticky = true, .name = "KWin" });
    ASSERT_TRUE(manager) << "the fake window manager could not take the screen";
    auto& panel = make();
    showAndSettle(*manager);
    ASSERT_TRUE(isCriticalNotification(true));
    const QRect frame = panel.panel()->geometry();
    for (const bool on : { false, true }) {
        panel.setAlwaysOnTop(on);
        ASSERT_TRUE(waitFor([&] { return isViewable(); })) << "the panel is not back on screen";
        settle(*manager);
        EXPECT_TRUE(isCriticalNotification(on)) << "always on top " << on;
        EXPECT_EQ(panel.panel()->geometry(), frame);
    }
}

} // namespace
} // namespace tessary
