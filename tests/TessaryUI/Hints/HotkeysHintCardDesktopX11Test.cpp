#include "TessaryUI/Hints/HotkeysHintCard.h"
#include "TessaryUI/Model/HotkeyDesktopTestSupport.h"
#include "TessaryUI/Style/ReviewPngTestSupport.h"

#include <QLabel>
#include <QPalette>

namespace tessary::test {
namespace {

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
    host.setAutoFillBackground(true);
    QPalette dark = host.palette();
    dark.setColor(QPalette::Window, QColor(30, 30, 32));
    host.setPalette(dark);
    host.resize(340, 380);
    auto* card = new HotkeysHintCard(nullptr,
        [](OverlayHotkeyAction action) -> std::optional<QString> {
            return HotkeyBindings::defaults().shortcut(action)->displayString();
        },
        &host, shot.desktop);
    card->setGnomeShortcutsAdded(shot.gnomeShortcutsAdded);
    const int width = std::min(card->sizeHint().width(), host.width() - 24);
    card->setGeometry((host.width() - width) / 2, 12, width, card->heightForWidth(width));
    saveReviewPng(host, QStringLiteral("hotkeys-card-%1.png").arg(QLatin1String(shot.name)));

    QLabel* note = card->focusNote();
    if (note->isVisible()) {
        EXPECT_GE(note->height(), note->heightForWidth(note->width())) << "cut off";
        EXPECT_LE(note->geometry().right(), card->width());
    }
    EXPECT_LE(card->geometry().bottom(), host.height());
}

const HotkeyDesktop gnome = desktop().wayland().gnome();

INSTANTIATE_TEST_SUITE_P(Shots, HotkeysHintCardDesktopX11,
    ::testing::Values(CardShot { "x11", desktop(), false },
        CardShot { "kde", desktop().service(HotkeyService::kGlobalAccel).wayland(),
            false },
        CardShot { "gnome", gnome, false }, CardShot { "gnome_added", gnome, true },
        CardShot { "sway", desktop().wayland().sway(), false }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessary::test
