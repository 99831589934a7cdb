#include "Overlay/DesktopAppId.h"
#include "TessaryUI/Model/DesktopQuestion.h"
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Model/GnomeSettingsTestSupport.h"
#include "TessaryUI/Model/HotkeyDesktop.h"
#include "TessaryUI/Model/HotkeyDesktopTestSupport.h"
#include "TessaryUI/Model/HotkeySettingsTestSupport.h"
#include "TessaryUI/Screens/HotkeysSettingsView.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>

namespace tessary::test {
namespace {

class HotkeysSettingsViewGnome : public HotkeySettingsFixture, public GnomeSettingsFixture {
protected:
    void SetUp() override
    {
        HotkeySettingsFixture::SetUp();
        ASSERT_TRUE(useGnomeSettings());
        attachInstalled(make(), *defaults);
        view = std::make_unique<HotkeysSettingsView>(
            settings.get(), desktop().wayland().gnome());
    }
    void TearDown() override
    {
        // Process-wide: no test leaves the question open for the next.
        DesktopQuestionState::shared().setOpen(false);
        view.reset();
        HotkeySettingsFixture::TearDown();
    }

    std::unique_ptr<HotkeysSettingsView> view;
};

TEST_F(HotkeysSettingsViewGnome, TheButtonAddsAndRemovesGnomesShortcuts)
{
    HotkeysSettingsView& p = *view;
    EXPECT_FALSE(p.waylandLabel()->isHidden());
    EXPECT_EQ(p.desktopLabel()->text(),
        QStringLiteral("GNOME can run them from its own keyboard shortcuts, which work whatever window has focus."));
    EXPECT_EQ(p.gnomeButton()->text(), QStringLiteral("Add to GNOME's keyboard shortcuts"));
    EXPECT_TRUE(p.configurationLabel()->parentWidget()->isHidden());

    p.gnomeButton()->click();
    EXPECT_EQ(GnomeCustomShortcuts::paths().size(), 4);
    EXPECT_TRUE(p.waylandLabel()->isHidden()) << "no longer only while an X11 window has focus";
    EXPECT_EQ(p.desktopLabel()->text(),
        QStringLiteral("They are in GNOME's keyboard shortcuts (Settings, Keyboard, Custom Shortcuts) and work "
                       "whatever window has focus."));
    EXPECT_EQ(p.gnomeButton()->text(), QStringLiteral("Remove from GNOME's keyboard shortcuts"));
    EXPECT_TRUE(p.gnomeErrorLabel()->isHidden());

    p.gnomeButton()->click();
    EXPECT_EQ(GnomeCustomShortcuts::paths(), QStringList {});
    EXPECT_FALSE(p.waylandLabel()->isHidden());
    EXPECT_EQ(p.gnomeButton()->text(), QStringLiteral("Add to GNOME's keyboard shortcuts"));
}

// Run from the temporary folder: the Add writes nothing, and the page says why under the button.
TEST_F(HotkeysSettingsViewGnome, AnAddThatCannotRunThisProgramSaysWhy)
{
    const CommandProgram temporary = HotkeyDesktop::commandProgram(
        QFile::encodeName(QDir::tempPath() + QStringLiteral("/b/interview-tessary")));
    settings->attachGnomeShortcuts(std::make_shared<GnomeCustomShortcuts>(temporary), *defaults);
    view->gnomeButton()->click();
    EXPECT_EQ(GnomeCustomShortcuts::paths(), QStringList {});
    EXPECT_FALSE(view->gnomeErrorLabel()->isHidden());
    EXPECT_EQ(view->gnomeErrorLabel()->text(), *temporary.problem);
    EXPECT_EQ(view->gnomeButton()->text(), QStringLiteral("Add to GNOME's keyboard shortcuts"));
    EXPECT_FALSE(view->waylandLabel()->isHidden());
}

TEST_F(HotkeysSettingsViewGnome, AKeyGnomeGivesAwayShowsOnItsRow)
{
    setStrings("org.gnome.shell.keybindings", "some-action", { QStringLiteral("<Control>l") });
    settings->setWindowVisible(true);
    view->gnomeButton()->click();
    EXPECT_EQ(view->statusLabel(OverlayHotkeyAction::toggleListening)->text(),
        QStringLiteral("Error: The combination for the action \"Pause / start listening\" is already taken. The "
                       "combination may be taken by the system or another app; choose another."));
    EXPECT_TRUE(view->statusLabel(OverlayHotkeyAction::captureFullScreen)->isHidden());
}

// GNOME's portal has not taken the keys: the grabs hold them, and GNOME's own shortcuts are offered as without
// the portal.
TEST_F(HotkeysSettingsViewGnome, WhereThePortalDidNotTakeTheKeysGnomesShortcutsAreOffered)
{
    controller.state->grabOnly = { ctrl(keyB), ctrl(keyH), ctrl(keyD), ctrl(keyL) };
    settings->setWindowVisible(true);
    settings->refresh();
    HotkeysSettingsView page(settings.get(), desktop().service(HotkeyService::globalShortcutsPortal).wayland().gnome());
    EXPECT_EQ(page.desktopLabel()->text(),
        QStringLiteral("The desktop's shortcut service has not taken these hotkeys, so they work only while an X11 "
                       "window has focus. GNOME can run them from its own keyboard shortcuts, which work whatever "
                       "window has focus."));
    ASSERT_FALSE(page.gnomeButton()->isHidden());
    page.gnomeButton()->click();
    EXPECT_EQ(GnomeCustomShortcuts::paths().size(), 4);
    EXPECT_EQ(page.desktopLabel()->text(),
        QStringLiteral("They are in GNOME's keyboard shortcuts (Settings, Keyboard, Custom Shortcuts) and work "
                       "whatever window has focus."));
    EXPECT_EQ(page.gnomeButton()->text(), QStringLiteral("Remove from GNOME's keyboard shortcuts"));

    // Once the portal binds them, its note is back; the entries added can still be removed, and once they are,
    // nothing offers what is not needed.
    controller.state->grabOnly.clear();
    settings->refresh();
    EXPECT_EQ(page.desktopLabel()->text(),
        QStringLiteral("These hotkeys are registered with the desktop and work whatever window has focus."));
    ASSERT_FALSE(page.gnomeButton()->isHidden());
    page.gnomeButton()->click();
    EXPECT_EQ(GnomeCustomShortcuts::paths(), QStringList {});
    EXPECT_TRUE(page.gnomeButton()->isHidden());
}

// While GNOME's window asks to add the keys the grabs hold them all: the page says that GNOME is asking, not
// that they need an X11 window's focus, and offers no custom shortcuts for them; once the user has answered
// Add, the portal's note.
TEST_F(HotkeysSettingsViewGnome, WhileGnomeAsksThePageSaysSo)
{
    controller.state->grabOnly = { ctrl(keyB), ctrl(keyH), ctrl(keyD), ctrl(keyL) };
    settings->setWindowVisible(true);
    settings->refresh();
    HotkeysSettingsView page(settings.get(), desktop().service(HotkeyService::globalShortcutsPortal).wayland().gnome());
    page.show();
    const QString before = page.desktopLabel()->text();

    DesktopQuestionState::shared().setOpen(true);
    EXPECT_EQ(page.desktopLabel()->text(),
        QStringLiteral("GNOME is asking in a window of its own to add these hotkeys: choose Add there, and they work "
                       "whatever window has focus."));
    EXPECT_TRUE(page.desktopLabel()->isVisible());
    EXPECT_TRUE(page.waylandLabel()->isHidden());
    EXPECT_TRUE(page.gnomeButton()->isHidden());
    EXPECT_EQ(page.statusLabel(OverlayHotkeyAction::toggleVisibility)->text(),
        QStringLiteral("Works only while an X11 window has focus until the desktop's question about it is answered."));

    // Declined: what holds without the portal comes back, with its offer.
    DesktopQuestionState::shared().setOpen(false);
    EXPECT_EQ(page.desktopLabel()->text(), before);
    EXPECT_FALSE(page.gnomeButton()->isHidden());
    EXPECT_EQ(page.statusLabel(OverlayHotkeyAction::toggleVisibility)->text(),
        QStringLiteral("Works only while an X11 window has focus: the desktop's shortcut service has not taken it."));

    DesktopQuestionState::shared().setOpen(true);
    controller.state->grabOnly.clear();
    settings->refresh();
    DesktopQuestionState::shared().setOpen(false);
    EXPECT_EQ(page.desktopLabel()->text(),
        QStringLiteral("These hotkeys are registered with the desktop and work whatever window has focus."));
}

// GNOME's portal was passed over, the program not being installed: the page says what it would take.
TEST_F(HotkeysSettingsViewGnome, WithoutTheInstalledProgramThePageSaysTheHotkeysNeedIt)
{
    HotkeysSettingsView page(settings.get(), desktop().wayland().gnome().notInstalled());
    EXPECT_FALSE(page.waylandLabel()->isHidden());
    EXPECT_EQ(page.desktopLabel()->text(),
        QStringLiteral("GNOME can run them from its own keyboard shortcuts, which work whatever window has focus. "
                       "To register them with GNOME itself for every window, this program must be installed (with "
                       "\"cmake --install\") and started from there."));
    EXPECT_FALSE(page.gnomeButton()->isHidden());
}

// GNOME's portal refused the program's id and took none of the keys: the page says so in one sentence with
// the portal's reason, not that the keys work only while an X11 window has focus; once the portal binds
// them, its own note is back.
TEST_F(HotkeysSettingsViewGnome, WhereThePortalRefusedTheProgramsIdThePageSaysWhy)
{
    DesktopAppId::setRefusal(QStringLiteral("App info not found for 'org.tessary.InterviewTessary'"));
    const auto forget = qScopeGuard([] { DesktopAppId::setRefusal({}); });
    controller.state->grabOnly = { ctrl(keyB), ctrl(keyH), ctrl(keyD), ctrl(keyL) };
    settings->setWindowVisible(true);
    settings->refresh();
    HotkeysSettingsView page(settings.get(), desktop().service(HotkeyService::globalShortcutsPortal).wayland().gnome());
    EXPECT_EQ(page.desktopLabel()->text(),
        QStringLiteral("GNOME's portal refused this program's id (\"App info not found for "
                       "'org.tessary.InterviewTessary'\"), so it registered none of these hotkeys. GNOME can run "
                       "them from its own keyboard shortcuts, which work whatever window has focus."));

    controller.state->grabOnly.clear();
    settings->refresh();
    EXPECT_EQ(page.desktopLabel()->text(),
        QStringLiteral("These hotkeys are registered with the desktop and work whatever window has focus."));
}

} // namespace
} // namespace tessary::test
