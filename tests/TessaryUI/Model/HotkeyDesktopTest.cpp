#include "TessaryUI/Model/HotkeyDesktop.h"
#include "TessaryUI/Model/HotkeyDesktopTestSupport.h"

#include <QStringList>
#include <gtest/gtest.h>

#pragma push_macro("signals")
#undef signals
#include <glib.h>
#pragma pop_macro("signals")

namespace tessary::test {
namespace {

using Action = OverlayHotkeyAction;
using Reach = HotkeyDesktop::Reach;

// --- how far the hotkeys reach ------------------------------------------------------------------------

struct ReachCase {
    const char* name;
    HotkeyDesktop desktop;
    Reach reach;
    bool needsX11Focus;
};

class HotkeyDesktopReach : public ::testing::TestWithParam<ReachCase> { };

TEST_P(HotkeyDesktopReach, FollowsTheServiceAndTheSession)
{
    EXPECT_EQ(GetParam().desktop.reach(), GetParam().reach);
    EXPECT_EQ(GetParam().desktop.keysNeedX11Focus(), GetParam().needsX11Focus);
}

INSTANTIATE_TEST_SUITE_P(Cases, HotkeyDesktopReach,
    ::testing::Values(ReachCase { "x11", desktop(), Reach::x11Session, false },
        ReachCase { "portalOnWayland",
            desktop().service(HotkeyService::globalShortcutsPortal).wayland().gnome(),
            Reach::desktopService, false },
        ReachCase { "portalWithoutX",
            desktop().noXServer().service(HotkeyService::globalShortcutsPortal).wayland(),
            Reach::desktopService, false },
        ReachCase { "kde", desktop().service(HotkeyService::kGlobalAccel).wayland(),
            Reach::desktopService, false },
        ReachCase { "gnomeWayland", desktop().wayland().gnome(),
            Reach::gnomeWayland, true },
        ReachCase { "gnomeOnX11", desktop().gnome(), Reach::x11Session, false },
        ReachCase { "sway", desktop().wayland().sway(),
            Reach::otherWayland, true },
        ReachCase { "noXServer", desktop().noXServer().wayland(), Reach::unavailable, false },
        ReachCase { "nothing", desktop().service(HotkeyService::none), Reach::unavailable,
            false }),
    [](const auto& info) { return std::string(info.param.name); });

// --- the lines for a compositor's configuration -------------------------------------------------------

const QString path = QStringLiteral("/home/ann/my apps/interview-tessary");

HotkeyBindings someBindings()
{
    // One disabled, one with every modifier on a named key.
    return HotkeyBindings::defaults().merging({
        { Action::removeLastScreenshot, HotkeyBindings::Override::disabled() },
        { Action::toggleListening,
            HotkeyBindings::Override::to({ 0x60,
                HotkeyModifiers::command | HotkeyModifiers::option | HotkeyModifiers::shift
                    | HotkeyModifiers::control }) },
    });
}

struct LinesCase {
    const char* name;
    HotkeyDesktop desktop;
    QStringList lines;
};

class HotkeyDesktopLines : public ::testing::TestWithParam<LinesCase> { };

TEST_P(HotkeyDesktopLines, OnePerBoundActionInTheCompositorsSyntax)
{
    HotkeyDesktop desktop = GetParam().desktop;
    desktop.executable = path;
    EXPECT_EQ(desktop.configurationLines(someBindings()), GetParam().lines);
    EXPECT_EQ(desktop.configurationLines(HotkeyBindings::empty()), QStringList {});
}

INSTANTIATE_TEST_SUITE_P(Cases, HotkeyDesktopLines,
    ::testing::Values(
        LinesCase { "sway", desktop().wayland().sway().compositor(QStringLiteral("sway")),
            { QStringLiteral("bindsym Ctrl+b exec '/home/ann/my apps/interview-tessary' --action toggle-visibility"),
                QStringLiteral(
                    "bindsym Ctrl+h exec '/home/ann/my apps/interview-tessary' --action capture-full-screen"),
                QStringLiteral("bindsym Ctrl+Alt+Shift+Mod4+F5 exec '/home/ann/my apps/interview-tessary' "
                               "--action toggle-listening") } },
        LinesCase { "hyprland", desktop().wayland().compositor(QStringLiteral("Hyprland")),
            { QStringLiteral("bind = CTRL, b, exec, '/home/ann/my apps/interview-tessary' --action toggle-visibility"),
                QStringLiteral(
                    "bind = CTRL, h, exec, '/home/ann/my apps/interview-tessary' --action capture-full-screen"),
                QStringLiteral("bind = CTRL ALT SHIFT SUPER, F5, exec, '/home/ann/my apps/interview-tessary' "
                               "--action toggle-listening") } },
        LinesCase { "other", desktop().wayland().compositor(QStringLiteral("labwc")),
            { QStringLiteral("Ctrl+B: '/home/ann/my apps/interview-tessary' --action toggle-visibility"),
                QStringLiteral("Ctrl+H: '/home/ann/my apps/interview-tessary' --action capture-full-screen"),
                QStringLiteral("Ctrl+Alt+Shift+Super+F5: '/home/ann/my apps/interview-tessary' "
                               "--action toggle-listening") } }),
    [](const auto& info) { return std::string(info.param.name); });

// --- the command ---------------------------------------------------------------------------------------

TEST(HotkeyDesktopCommand, RunsThisExactFileWhateverItsPathHoldsAndTakesNothingFromIt)
{
    for (const QString& executable : { QStringLiteral("/usr/bin/interview-tessary"),
             QStringLiteral("/home/o'neil/it's/interview tessary"), QStringLiteral("/tmp/$(rm -rf ~)/`x`;\"y\"\\z") }) {
        SCOPED_TRACE(executable.toStdString());
        const QString command = HotkeyDesktop::actionCommand(executable, Action::removeLastScreenshot);
        gint argc = 0;
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(command.toUtf8().constData(), &argc, &argv, nullptr));
        QStringList words;
        for (gint i = 0; i < argc; ++i)
            words << QString::fromUtf8(argv[i]);
        g_strfreev(argv);
        EXPECT_EQ(words,
            (QStringList { executable, QStringLiteral("--action"), QStringLiteral("remove-last-screenshot") }));
    }
}

TEST(HotkeyDesktopCommand, KeysymNamesAreTheOnesLayoutsUse)
{
    EXPECT_EQ(HotkeyDesktop::keysymName(11), QStringLiteral("b"));
    EXPECT_EQ(HotkeyDesktop::keysymName(0x24), QStringLiteral("Return"));
    EXPECT_EQ(HotkeyDesktop::keysymName(0x31), QStringLiteral("space"));
    EXPECT_EQ(HotkeyDesktop::keysymName(0x7B), QStringLiteral("Left"));
    EXPECT_EQ(HotkeyDesktop::keysymName(0x52), QStringLiteral("KP_0"));
    EXPECT_EQ(HotkeyDesktop::keysymName(0x38), std::nullopt) << "Shift itself";
    // Every key the page shows by name has one here too.
    for (const std::uint16_t code : HotkeyShortcut::keyNames().keys())
        EXPECT_TRUE(HotkeyDesktop::keysymName(code).has_value()) << code;
}

} // namespace
} // namespace tessary::test
