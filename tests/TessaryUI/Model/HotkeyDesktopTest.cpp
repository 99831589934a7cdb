#include "TessaryUI/Model/HotkeyDesktop.h"
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Model/HotkeyDesktopTestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <gtest/gtest.h>

#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <string>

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

// --- the command GNOME runs ---------------------------------------------------------------------------

QStringList expectedWords(const QString& executable, Action action)
{
    return { executable, QStringLiteral("--action"), HotkeyDesktop::actionName(action) };
}


// What GNOME's settings daemon does with a custom shortcut's command: GLib's desktop-entry launcher, which
// applies the % field codes and then splits the line as a shell would.
class HotkeyDesktopGnomeLaunch : public ::testing::TestWithParam<const char*> { };

TEST_P(HotkeyDesktopGnomeLaunch, GlibsLauncherRunsThisExactFileWithTheAction)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_FALSE(root.path().contains(QLatin1Char('\''))) << "the record's path is quoted below";
    const QString folder = root.filePath(QString::fromUtf8(GetParam()));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + QStringLiteral("/interview tessary");
    const QString record = root.filePath(QStringLiteral("argv"));
    {
        // The stand-in program writes the path it was started as and its arguments, one a line.
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(
            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '%1.part' && mv '%1.part' '%1'\n")
                .arg(record)
                .toUtf8());
        ASSERT_TRUE(
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    const QString command = GnomeCustomShortcuts(program).command(Action::toggleListening);
    GError* error = nullptr;
    GAppInfo* info = g_app_info_create_from_commandline(
        command.toUtf8().constData(), nullptr, G_APP_INFO_CREATE_NONE, &error);
    ASSERT_NE(info, nullptr) << error->message;
    const bool launched = g_app_info_launch(info, nullptr, nullptr, &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << command.toStdString() << ": " << error->message;

    QFile arrived(record);
    const QDeadlineTimer deadline(10000);
    while (!arrived.exists() && !deadline.hasExpired())
        QThread::msleep(10);
    ASSERT_TRUE(arrived.open(QIODevice::ReadOnly)) << "nothing ran for " << command.toStdString();
    QStringList argv = QString::fromUtf8(arrived.readAll()).split(QLatin1Char('\n'));
    argv.removeLast();
    EXPECT_EQ(argv, expectedWords(program, Action::toggleListening)) << command.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Folders, HotkeyDesktopGnomeLaunch,
    ::testing::Values("100%done/o'neil $HOME", "%f %u %c %k %i %%/x", "it's/$(id)/`id`/a  b", "%/%%%"));

// --- the file the commands run -------------------------------------------------------------------------

struct ProgramCase {
    const char* name;
    QByteArray file;
    CommandProgram program;
};

class HotkeyDesktopProgram : public ::testing::TestWithParam<ProgramCase> { };

TEST_P(HotkeyDesktopProgram, IsTheFileOrWhyNoCommandCanRunIt)
{
    EXPECT_EQ(HotkeyDesktop::commandProgram(GetParam().file), GetParam().program);
}

const QString temporaryReason
    = QStringLiteral("This copy runs from the temporary folder, which does not last: "
                     "start an installed copy to get these commands.");

INSTANTIATE_TEST_SUITE_P(Cases, HotkeyDesktopProgram,
    ::testing::Values(ProgramCase { "installed", "/home/ann/bin/interview-tessary",
                          { QStringLiteral("/home/ann/bin/interview-tessary"), std::nullopt } },
        ProgramCase { "unicode",
            "/opt/\xc3\x9c"
            "bung/interview-tessary",
            { QStringLiteral("/opt/Übung/interview-tessary"), std::nullopt } },
        ProgramCase { "besideTheTemporaryFolder", "/tmpfiles/interview-tessary",
            { QStringLiteral("/tmpfiles/interview-tessary"), std::nullopt } },
        // Qt gives no path for a running file that was replaced or removed.
        ProgramCase { "replaced", "",
            { {},
                QStringLiteral("This program's file was replaced or removed while it runs, so no command "
                               "can start it: start the program again.") } },
        ProgramCase { "notUtf8", "/opt/caf\xe9/interview-tessary",
            { {},
                QStringLiteral("This program's path is not UTF-8 text, so no command can name it: move the "
                               "program to another folder.") } },
        ProgramCase { "buildTreeInTmp", "/tmp/build/bin/interview-tessary", { {}, temporaryReason } },
        ProgramCase {
            "appImageMount", "/tmp/.mount_Interv1a2b3c/usr/bin/interview-tessary", { {}, temporaryReason } },
        ProgramCase { "temporaryFolder",
            QFile::encodeName(QDir::tempPath() + QStringLiteral("/x/interview-tessary")),
            { {}, temporaryReason } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HotkeyDesktopProgram, AnAppImageRunsAsItsOwnFileNotFromItsMount)
{
    const QByteArray running = "/tmp/.mount_Interv1a2b3c/usr/bin/interview-tessary";
    QTemporaryFile image;
    ASSERT_TRUE(image.open());
    const QByteArray imageFile = QFile::encodeName(image.fileName());
    EXPECT_EQ(HotkeyDesktop::commandFile(imageFile, running), imageFile);
    // Anything else is not the image: the running file stays.
    EXPECT_EQ(HotkeyDesktop::commandFile({}, running), running);
    EXPECT_EQ(HotkeyDesktop::commandFile("Interview.AppImage", running), running) << "relative";
    EXPECT_EQ(HotkeyDesktop::commandFile(imageFile + ".gone", running), running) << "missing";
    EXPECT_EQ(HotkeyDesktop::commandFile(QFile::encodeName(QDir::tempPath()), running), running)
        << "a folder";
}

} // namespace
} // namespace tessary::test
