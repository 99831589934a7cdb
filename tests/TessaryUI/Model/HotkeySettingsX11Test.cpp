// Recording a shortcut from real key presses on an X server: the keys are typed through XTest by
// xdotool into the focused window of this process.
#include "Overlay/OverlayWindowController.h"
#include "TessaryUI/Model/HotkeySettingsTestSupport.h"

#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QWidget>

namespace tessary::test {
namespace {

using namespace std::chrono_literals;

bool type(const QString& keys)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), { QStringLiteral("key"), keys });
    return xdotool.waitForFinished(10000) && xdotool.exitStatus() == QProcess::NormalExit
        && xdotool.exitCode() == 0;
}

class HotkeySettingsX11 : public HotkeySettingsFixture {
protected:
    void SetUp() override
    {
        HotkeySettingsFixture::SetUp();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        window.resize(240, 160);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    QWidget window;
};

TEST_F(HotkeySettingsX11, ARealKeyPressIsRecordedByItsPhysicalKey)
{
    HotkeySettings& s = make();
    s.startRecording(OverlayHotkeyAction::toggleListening);
    ASSERT_TRUE(type(QStringLiteral("ctrl+alt+k")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.recording(); }, 5000));

    EXPECT_EQ(s.shortcut(OverlayHotkeyAction::toggleListening),
        (HotkeyShortcut { 40, HotkeyModifiers::command | HotkeyModifiers::option }));
    EXPECT_EQ(s.message(), std::nullopt);
    EXPECT_EQ(store().overrides().at(OverlayHotkeyAction::toggleListening),
        HotkeyBindings::Override::to(
            HotkeyShortcut { 40, HotkeyModifiers::command | HotkeyModifiers::option }));
}

TEST_F(HotkeySettingsX11, ModifierPressesAloneAndEscapeOnTheServer)
{
    HotkeySettings& s = make();
    s.startRecording(OverlayHotkeyAction::captureFullScreen);
    // The modifier's own key event is ignored, the plain letter after it asks for a modifier.
    ASSERT_TRUE(type(QStringLiteral("super")));
    ASSERT_TRUE(type(QStringLiteral("j")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.message().has_value(); }, 5000));
    EXPECT_EQ(s.message(), QStringLiteral("At least one of the modifiers Ctrl, Alt or Super is required."));
    EXPECT_EQ(s.recording(), OverlayHotkeyAction::captureFullScreen);

    ASSERT_TRUE(type(QStringLiteral("Escape")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.recording(); }, 5000));
    EXPECT_EQ(s.bindings(), HotkeyBindings::defaults());
}

TEST_F(HotkeySettingsX11, WhileRecordingTheGlobalGrabsAreReleased)
{
    auto panel = std::make_unique<OverlayWindowController>(WindowConfig {}, *defaults);
    int toggles = 0;
    panel->onVisibilityChange = [&](bool) { ++toggles; };
    HotkeySettings s(HotkeySettings::through(panel.get()), store());
    s.refresh();
    ASSERT_EQ(s.systemError(), std::nullopt);
    ASSERT_EQ(s.registered(), toggleOnly);

    // Ctrl+B is the toggle's grab on the root window; while recording it reaches the recorder instead.
    s.startRecording(OverlayHotkeyAction::captureFullScreen);
    ASSERT_TRUE(type(QStringLiteral("ctrl+b")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.recording(); }, 5000));
    EXPECT_EQ(s.pendingSwap(),
        (PendingSwap {
            OverlayHotkeyAction::captureFullScreen, OverlayHotkeyAction::toggleVisibility, ctrl(keyB) }));
    QTest::qWait(50);
    EXPECT_EQ(toggles, 0);
    EXPECT_FALSE(panel->isVisible());

    // The grab is back once the recording ended: the same keys show the panel.
    ASSERT_EQ(s.registered(), toggleOnly);
    ASSERT_TRUE(type(QStringLiteral("ctrl+b")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return toggles > 0; }, 5000));
    EXPECT_TRUE(panel->isVisible());
}

} // namespace
} // namespace tessary::test
