/*
 * Checks that the card's note follows GNOME's shortcuts as the hotkey settings add and remove
 * them, without a call on the card.
 */
#include "TessaryUI/Hints/HotkeysHintCard.h"
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Model/GnomeSettingsTestSupport.h"
#include "TessaryUI/Model/HotkeyDesktop.h"
#include "TessaryUI/Model/HotkeyDesktopTestSupport.h"
#include "TessaryUI/Model/HotkeySettingsTestSupport.h"

#include <QLabel>
#include <QString>

#include <memory>
#include <optional>

namespace tessary::test {
namespace {

// The reminder card on GNOME under Wayland, with the hotkey settings as the application wires them.
class HotkeysHintCardGnome : public HotkeySettingsFixture, public GnomeSettingsFixture {
protected:
    void SetUp() override
    {
        // This override replaces the inherited set-up, so the base's has to be called by name, and
        // before the rest.
        HotkeySettingsFixture::SetUp();
        // A fatal failure here also keeps the test body from running.
        ASSERT_TRUE(useGnomeSettings());
        attachInstalled(make(), *defaults);
        settings->refresh();
    }

    std::unique_ptr<HotkeysHintCard> makeCard() const
    {
        // No model, no parent and no bindings: the note needs none of them. The caller is the only
        // owner.
        return std::make_unique<HotkeysHintCard>(
            nullptr, [](OverlayHotkeyAction) { return std::optional<QString>(); }, nullptr, gnome);
    }

    const HotkeyDesktop gnome = desktop().wayland().gnome();
};

TEST_F(HotkeysHintCardGnome, ItsLineFollowsAddAndRemoveAsTheyHappen)
{
    // Made before the add, so a note that was read just once would show up as stale below.
    const std::unique_ptr<HotkeysHintCard> card = makeCard();
    EXPECT_EQ(card->focusNote()->text(), HotkeysHintCard::desktopNote(gnome, false));

    settings->addGnomeShortcuts();
    EXPECT_EQ(card->focusNote()->text(),
        QStringLiteral("In GNOME's keyboard shortcuts: they work in every window."));
    // A card made now starts with it.
    EXPECT_EQ(makeCard()->focusNote()->text(), HotkeysHintCard::desktopNote(gnome, true));

    settings->removeGnomeShortcuts();
    // The wording is spelled out here, so a change of the text itself fails too, which a
    // comparison with desktopNote would let through.
    EXPECT_EQ(card->focusNote()->text(),
        QStringLiteral(
            "Only while an X11 window has focus; Hotkeys settings can add them to GNOME for every window."));
}

} // namespace
} // namespace tessary::test
