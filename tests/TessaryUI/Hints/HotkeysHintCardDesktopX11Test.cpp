/*
 * Renders the hotkeys reminder card on a dark host window, saves each picture for a person to look
 * at, and checks that the card and its note fit. One suite walks a table of desktops, each with a
 * card of its own. The other takes a single card through an add and a removal of GNOME's shortcuts
 * and places it again after each, since the note's text changes and with it the height the card
 * needs. Both get the card from the same helper, which makes the host its parent.
 */
#include "TessaryUI/Hints/HotkeysHintCard.h"
#include "TessaryUI/Model/GnomeSettingsTestSupport.h"
#include "TessaryUI/Model/HotkeyDesktopTestSupport.h"
#include "TessaryUI/Model/HotkeySettingsTestSupport.h"
#include "TessaryUI/Style/ReviewPngTestSupport.h"

#include <QLabel>
#include <QPalette>

#include <algorithm>

namespace tessary::test {
namespace {

// The panel's dark surface, 340 by 380, with the card of `desktop` on it (the default bindings).
HotkeysHintCard* cardOnThePanel(QWidget& host, const HotkeyDesktop& desktop)
{
    host.setAutoFillBackground(true);
    QPalette dark = host.palette();
    dark.setColor(QPalette::Window, QColor(30, 30, 32));
    host.setPalette(dark);
    host.resize(340, 380);
    // The host owns the card, so the returned pointer is good only as long as the host lives.
    // There is no model behind it.
    return new HotkeysHintCard(
        nullptr,
        [](OverlayHotkeyAction action) -> std::optional<QString> {
            // Dereferenced without a test, so the defaults must have a binding for each action the
            // card asks about.
            return HotkeyBindings::defaults().shortcut(action)->displayString();
        },
        &host, desktop);
}

struct CardShot {
    const char* name;
    HotkeyDesktop desktop;
    bool gnomeShortcutsAdded;
};

class HotkeysHintCardDesktopX11 : public ::testing::TestWithParam<CardShot> { };

// The reminder card of each desktop over the panel's dark surface, as wide as the hints window gives it.
TEST_P(HotkeysHintCardDesktopX11, RendersForReview)
{
    const CardShot& shot = GetParam();
    QWidget host;
    HotkeysHintCard* card = cardOnThePanel(host, shot.desktop);
    card->setGnomeShortcutsAdded(shot.gnomeShortcutsAdded);
    // Leaves at least 12 pixels on each side: the host is 340 wide, so the card gets its size hint
    // or 316, whichever is less.
    const int width = std::min(card->sizeHint().width(), host.width() - 24);
    card->setGeometry((host.width() - width) / 2, 12, width, card->heightForWidth(width));
    saveReviewPng(host, QStringLiteral("hotkeys-card-%1.png").arg(QLatin1String(shot.name)));

    QLabel* note = card->focusNote();
    // A desktop with nothing to say hides the label, and the geometry of a hidden label proves
    // nothing.
    if (note->isVisible()) {
        // A wrapping label lower than its own heightForWidth loses its last line.
        EXPECT_GE(note->height(), note->heightForWidth(note->width())) << "cut off";
        EXPECT_LE(note->geometry().right(), card->width());
    }
    EXPECT_LE(card->geometry().bottom(), host.height());
}

const HotkeyDesktop gnome = desktop().wayland().gnome();

// The two GNOME rows differ only in the flag, so the pictures show both of its notes. The names
// end up in the file names as well as the test names, so they have to stay unique.
INSTANTIATE_TEST_SUITE_P(Shots, HotkeysHintCardDesktopX11,
    ::testing::Values(CardShot { "x11", desktop(), false },
        CardShot { "kde", desktop().service(HotkeyService::kGlobalAccel).wayland(),
            false },
        CardShot { "gnome", gnome, false }, CardShot { "gnome_added", gnome, true },
        CardShot { "sway", desktop().wayland().sway(), false }),
    [](const auto& info) { return std::string(info.param.name); });

class HotkeysHintCardGnomeX11 : public HotkeySettingsFixture, public GnomeSettingsFixture { };

// The card as it stands right after "Add to GNOME's keyboard shortcuts" and right after "Remove", placed
// again at its new height as the hints window places it.
TEST_F(HotkeysHintCardGnomeX11, RendersAfterAddAndAfterRemove)
{
    ASSERT_TRUE(useGnomeSettings());
    attachInstalled(make(), *defaults);
    settings->refresh();
    QWidget host;
    HotkeysHintCard* card = cardOnThePanel(host, gnome);
    // The add comes first so that the removal has something to take away.
    for (const bool add : { true, false }) {
        if (add)
            settings->addGnomeShortcuts();
        else
            settings->removeGnomeShortcuts();
        const int width = std::min(300, host.width() - 24);
        // The height is asked for again in each round, because the note may wrap to another number
        // of lines. With a width of 300 the card starts at (340 - 300) / 2 = 20.
        card->setGeometry((host.width() - width) / 2, 12, width, card->heightForWidth(width));
        saveReviewPng(host,
            add ? QStringLiteral("hotkeys-card-gnome-after-add.png")
                : QStringLiteral("hotkeys-card-gnome-after-remove.png"));
        QLabel* note = card->focusNote();
        // Nothing in this test passes the change on to the card; the note has to follow the
        // settings by itself.
        EXPECT_EQ(note->text(), HotkeysHintCard::desktopNote(gnome, add));
        EXPECT_GE(note->height(), note->heightForWidth(note->width())) << "cut off";
        EXPECT_LE(card->geometry().bottom(), host.height());
    }
}

} // namespace
} // namespace tessary::test
