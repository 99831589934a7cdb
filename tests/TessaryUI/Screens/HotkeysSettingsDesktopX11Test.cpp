/*
 * Renders the hotkeys page once for each desktop setup in a table, saves each as a PNG and checks
 * that its text fits. Each table row picks the desktop, whether GNOME's shortcuts are added first
 * and whether the shortcut service is gone. The test puts the settings into that state, builds the
 * page over them, saves the picture and then measures the labels as laid out. The order matters:
 * the page is measured at the size and with the fonts it was drawn with.
 */
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Model/GnomeSettingsTestSupport.h"
#include "TessaryUI/Model/HotkeyDesktop.h"
#include "TessaryUI/Model/HotkeyDesktopTestSupport.h"
#include "TessaryUI/Model/HotkeySettingsTestSupport.h"
#include "TessaryUI/Screens/HotkeysSettingsView.h"
#include "TessaryUI/Style/ReviewPngTestSupport.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QLabel>
#include <QPushButton>

namespace tessary::test {
namespace {

struct PageShot {
    const char* name;
    HotkeyDesktop desktop;
    // Calls addGnomeShortcuts before the page is built; the rows that set it are GNOME desktops,
    // where the shortcuts have been attached.
    bool addGnome;
    bool serviceGone = false; // the desktop's shortcut service has stopped
};

// WithParamInterface supplies only GetParam(); the ::testing::Test base comes through the settings
// fixture.
class HotkeysSettingsDesktopX11 : public HotkeySettingsFixture,
                                  public GnomeSettingsFixture,
                                  public ::testing::WithParamInterface<PageShot> { };

// The hotkeys page of each desktop as a user sees it, on a real X server, for review; and what must hold
// in it whatever the fonts: the desktop's lines whole and inside the page.
TEST_P(HotkeysSettingsDesktopX11, RendersForReview)
{
    const PageShot& shot = GetParam();
    ASSERT_TRUE(useGnomeSettings());
    ViewStyle::useDefaultIconTheme();
    // Set ahead of the refresh below, so that the refresh already meets the stopped service.
    controller.state->serviceGone = shot.serviceGone;
    HotkeySettings& s = make();
    // The shortcuts get the same executable and problem as the page's desktop, so both speak of
    // one program.
    if (shot.desktop.kind.isGnome)
        s.attachGnomeShortcuts(std::make_shared<GnomeCustomShortcuts>(CommandProgram {
                                   shot.desktop.executable, shot.desktop.executableProblem }),
            *defaults);
    s.setWindowVisible(true);
    s.refresh();
    if (shot.addGnome)
        s.addGnomeShortcuts();

    HotkeysSettingsView page(&s, shot.desktop);
    page.resize(560, 1040);
    saveReviewPng(page, QStringLiteral("hotkeys-settings-%1.png").arg(QLatin1String(shot.name)));

    for (QLabel* line : { page.waylandLabel(), page.desktopLabel(), page.configurationLabel(),
             page.configurationProblemLabel(), page.gnomeErrorLabel() }) {
        // Which lines show depends on the desktop, and a hidden label's geometry says nothing
        // about the layout.
        if (!line->isVisible())
            continue;
        SCOPED_TRACE(line->text().toStdString());
        // A wrapped label needs more height as it gets narrower, so the height is compared with
        // what the text needs at the label's actual width.
        EXPECT_GE(line->height(), line->heightForWidth(line->width())) << "cut off";
        // The right edge is mapped into page coordinates because labels may sit in nested widgets:
        // one starting at 20 and 530 wide ends at 550, inside a page 560 wide.
        EXPECT_LE(line->mapTo(&page, QPoint(line->width(), 0)).x(), page.width()) << "past the page's edge";
    }
    if (page.copyButton()->isVisible()) {
        EXPECT_LE(page.copyButton()->mapTo(&page, QPoint(page.copyButton()->width(), 0)).x(), page.width());
    }
}

const QString executable = QStringLiteral("/usr/local/bin/interview-tessary");

// Test names allow no dashes, so "kde-service-gone" becomes kde_service_gone, while its picture
// stays hotkeys-settings-kde-service-gone.png. Each name must be unique, or tests would clash and
// pictures overwrite each other.
INSTANTIATE_TEST_SUITE_P(Shots, HotkeysSettingsDesktopX11,
    ::testing::Values(PageShot { "x11", desktop().executable(executable), false },
        PageShot { "kde",
            desktop().service(HotkeyService::kGlobalAccel).wayland().executable(executable),
            false },
        PageShot { "portal",
            desktop().service(HotkeyService::globalShortcutsPortal).wayland().executable(executable),
            false },
        PageShot { "kde-service-gone",
            desktop().service(HotkeyService::kGlobalAccel).wayland().executable(executable), false, true },
        PageShot { "gnome",
            desktop().wayland().gnome().executable(executable),
            false },
        PageShot { "gnome-added",
            desktop().wayland().gnome().executable(executable),
            true },
        PageShot { "sway",
            desktop().wayland().sway().compositor(QStringLiteral("sway")).executable(QStringLiteral("/home/candidate/Applications/Interview Tessary/bin/interview-tessary")),
            false },
        // Where no command can be written: the reason in place of the lines, or under GNOME's button.
        PageShot { "sway-line-break",
            desktop().wayland().sway().compositor(QStringLiteral("sway")).executable(QStringLiteral("/home/candidate/x\nexec rm -rf ~/interview-tessary")),
            false },
        PageShot { "gnome-temporary",
            desktop().wayland().gnome().program(HotkeyDesktop::commandProgram("/tmp/build/bin/interview-tessary")),
            true }),
    [](const auto& info) { return QString::fromLatin1(info.param.name).replace(QLatin1Char('-'), QLatin1Char('_')).toStdString(); });

} // namespace
} // namespace tessary::test
