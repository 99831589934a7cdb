// What the panel reads back of its always-on-top states once it is mapped, under window managers that keep
// some of them or none (a fake one on a thread of the test's own) and under openbox, which keeps them.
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

} // namespace
} // namespace tessary
