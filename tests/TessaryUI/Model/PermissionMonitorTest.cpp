#include "TessaryUI/Model/PermissionMonitor.h"
#include "TessaryUI/Model/HintsCommands.h"

#include <QSignalSpy>
#include <QUrl>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tessary {
namespace {

using State = PermissionMonitor::State;
using Audio = PermissionMonitor::AudioAuthorization;
using Pane = PermissionMonitor::Pane;

TEST(PermissionMonitor, ReportsNotRequestedUntilTheFirstRefresh)
{
    PermissionMonitor monitor([] { return true; }, [] { return Audio::authorized; });
    EXPECT_EQ(monitor.screen(), State::notDetermined);
    EXPECT_EQ(monitor.microphone(), State::notDetermined);
}

TEST(PermissionMonitor, DesktopDefaultsCountAsGranted)
{
    EXPECT_TRUE(screenCapturePreflight());
    PermissionMonitor monitor;
    monitor.refresh();
    EXPECT_EQ(monitor.screen(), State::authorized);
    EXPECT_EQ(monitor.microphone(), State::authorized);
}

struct RefreshCase {
    bool preflight;
    Audio microphone;
    State expectedScreen;
    State expectedMicrophone;
};

class PermissionMonitorRefresh : public ::testing::TestWithParam<RefreshCase> { };

TEST_P(PermissionMonitorRefresh, MapsThePreflightAndTheMicrophoneStatus)
{
    const RefreshCase c = GetParam();
    PermissionMonitor monitor([c] { return c.preflight; }, [c] { return c.microphone; });
    monitor.refresh();
    EXPECT_EQ(monitor.screen(), c.expectedScreen);
    EXPECT_EQ(monitor.microphone(), c.expectedMicrophone);
}

INSTANTIATE_TEST_SUITE_P(Cases, PermissionMonitorRefresh,
    ::testing::Values(RefreshCase { true, Audio::authorized, State::authorized, State::authorized },
        RefreshCase { false, Audio::denied, State::denied, State::denied },
        RefreshCase { false, Audio::notDetermined, State::denied, State::notDetermined },
        RefreshCase { true, Audio::restricted, State::authorized, State::restricted },
        // A status the mapping does not know reads as not requested.
        RefreshCase { true, static_cast<Audio>(42), State::authorized, State::notDetermined }));

// Observers must hear of every refresh, and must read the new values from inside their slots.
TEST(PermissionMonitor, EveryRefreshSignalsBothAfterStoringThem)
{
    bool allowed = true;
    Audio microphone = Audio::authorized;
    PermissionMonitor monitor([&allowed] { return allowed; }, [&microphone] { return microphone; });

    std::vector<QString> log;
    QObject::connect(&monitor, &PermissionMonitor::screenChanged, [&](State value) {
        EXPECT_EQ(monitor.screen(), value);
        log.push_back(QStringLiteral("screen %1").arg(PermissionMonitor::title(value)));
    });
    QObject::connect(&monitor, &PermissionMonitor::microphoneChanged, [&](State value) {
        EXPECT_EQ(monitor.microphone(), value);
        log.push_back(QStringLiteral("microphone %1").arg(PermissionMonitor::title(value)));
    });
    QObject::connect(&monitor, &PermissionMonitor::changed, [&] {
        log.push_back(QStringLiteral("changed %1/%2")
                          .arg(PermissionMonitor::title(monitor.screen()),
                              PermissionMonitor::title(monitor.microphone())));
    });

    monitor.refresh();
    monitor.refresh(); // nothing changed: still announced
    allowed = false;
    microphone = Audio::denied;
    monitor.refresh();

    const std::vector<QString> expected {
        "screen granted",
        "microphone granted",
        "changed granted/granted",
        "screen granted",
        "microphone granted",
        "changed granted/granted",
        "screen not granted",
        "microphone not granted",
        "changed not granted/not granted",
    };
    EXPECT_EQ(log, expected);
}

TEST(PermissionMonitor, TitlesOfTheStates)
{
    EXPECT_EQ(PermissionMonitor::title(State::authorized), "granted");
    EXPECT_EQ(PermissionMonitor::title(State::denied), "not granted");
    EXPECT_EQ(PermissionMonitor::title(State::notDetermined), "not requested yet");
    EXPECT_EQ(PermissionMonitor::title(State::restricted), "restricted by policy");
}

struct PaneCase {
    Pane pane;
    const char* anchor;
};

class PermissionMonitorPane : public ::testing::TestWithParam<PaneCase> { };

TEST_P(PermissionMonitorPane, OpenSettingsHandsOverTheAddressEndingInTheAnchor)
{
    const PaneCase c = GetParam();
    std::vector<QUrl> opened;
    PermissionMonitor monitor({}, {}, [&opened](const QUrl& url) { opened.push_back(url); });
    monitor.openSettings(c.pane);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].isValid());
    EXPECT_EQ(opened[0].toString(),
        QStringLiteral("x-apple.systempreferences:com.apple.preference.security?") + QLatin1String(c.anchor));
    EXPECT_TRUE(opened[0].toString().endsWith(QLatin1String(c.anchor)));
    EXPECT_EQ(PermissionMonitor::anchor(c.pane), QLatin1String(c.anchor));
}

INSTANTIATE_TEST_SUITE_P(Panes, PermissionMonitorPane,
    ::testing::Values(PaneCase { Pane::screenCapture, "Privacy_ScreenCapture" },
        PaneCase { Pane::audioCapture, "Privacy_AudioCapture" },
        PaneCase { Pane::microphone, "Privacy_Microphone" }));

TEST(PermissionMonitor, OpenSettingsChangesNoState)
{
    PermissionMonitor monitor;
    QSignalSpy changed(&monitor, &PermissionMonitor::changed);
    monitor.openSettings(Pane::microphone); // no opener on this desktop: nothing happens
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(monitor.microphone(), State::notDetermined);
}

// The hints window closes its popover on each raise; a slot must see the raised value.
TEST(HintsCommands, TokenStartsAtZeroAndGrowsByOneAfterTheStore)
{
    HintsCommands commands;
    EXPECT_EQ(commands.dismissToken(), 0);
    std::vector<qint64> seen;
    QObject::connect(&commands, &HintsCommands::dismissTokenChanged, [&](qint64 token) {
        EXPECT_EQ(commands.dismissToken(), token);
        seen.push_back(token);
    });
    commands.raise();
    commands.raise();
    commands.raise();
    EXPECT_EQ(seen, (std::vector<qint64> { 1, 2, 3 }));
    EXPECT_EQ(commands.dismissToken(), 3);
}

} // namespace
} // namespace tessary
