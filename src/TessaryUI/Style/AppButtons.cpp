#include "TessaryUI/Style/AppButtons.h"

#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QPushButton>

namespace tessary::AppButtons {

namespace {

struct Metrics {
    int radius;
    const char* padding;
};

Metrics metrics(Size size)
{
    switch (size) {
    case Size::small:
        return { 5, "3px 10px" };
    case Size::regular:
        return { 6, "4px 8px" };
    case Size::large:
        break;
    }
    return { 7, "6px 18px" };
}

void setUp(QPushButton* button, Size size, const QString& sheet)
{
    switch (size) {
    case Size::small:
        button->setFont(OverlayTheme::sansFont(11, QFont::Normal));
        break;
    case Size::regular:
        button->setFont(ViewStyle::font(ViewStyle::TextStyle::body));
        break;
    case Size::large:
        button->setFont(OverlayTheme::sansFont(14, QFont::Medium));
        button->setMinimumHeight(32);
        break;
    }
    button->setCursor(Qt::PointingHandCursor);
    const Metrics m = metrics(size);
    button->setStyleSheet(sheet.arg(m.radius).arg(QLatin1String(m.padding)));
}

} // namespace

// Both kinds keep a 1 px border, so that side by side they are the same height.
void styleProminent(QPushButton* button, Size size)
{
    setUp(button, size,
        QStringLiteral("QPushButton { background: #0a84ff; color: white; border: 1px solid #0a84ff;"
                       " border-radius: %1px; padding: %2; }"
                       "QPushButton:pressed { background: #0971d9; border-color: #0971d9; }"
                       "QPushButton:disabled { background: rgba(255, 255, 255, 30);"
                       " border-color: rgba(255, 255, 255, 30); color: rgba(255, 255, 255, 90); }"));
}

void styleBordered(QPushButton* button, Size size)
{
    setUp(button, size,
        QStringLiteral(
            "QPushButton { background: rgba(255, 255, 255, 24); color: white;"
            " border: 1px solid rgba(255, 255, 255, 38); border-radius: %1px; padding: %2; }"
            "QPushButton:pressed { background: rgba(255, 255, 255, 48); }"
            "QPushButton:disabled { color: rgba(255, 255, 255, 80); background: rgba(255, 255, 255, 10); }"));
}

} // namespace tessary::AppButtons
