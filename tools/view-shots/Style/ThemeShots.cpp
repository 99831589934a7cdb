// The overlay theme: every colour over a checkerboard (so the translucent ones show), and the four fonts.
#include "ViewShots.h"

#include "TessaryUI/Style/OverlayTheme.h"

#include <QFontInfo>
#include <QPainter>

namespace {

using namespace tessary;

// Draws one tall image with a painter alone, no widgets: a row for each colour in one table, then
// a panel for each font in another. A running y coordinate carries the layout from row to row, and
// the image height is worked out beforehand from the sizes of both tables, so an added entry gets
// its space without further edits. Drawing waits until main() calls the registered lambda, because
// fonts need the application object.
struct Swatch {
    const char* name;
    QColor colour;
};

const Swatch swatches[] = {
    { "panel", OverlayTheme::panel },
    { "pill", OverlayTheme::pill },
    { "pillButton", OverlayTheme::pillButton },
    { "codeBlock", OverlayTheme::codeBlock },
    { "section", OverlayTheme::section },
    { "textPrimary", OverlayTheme::textPrimary },
    { "textSecondary", OverlayTheme::textSecondary },
    { "appBackground", OverlayTheme::appBackground },
    { "card", OverlayTheme::card },
    { "cardBorder", OverlayTheme::cardBorder },
    { "primaryButton", OverlayTheme::primaryButton },
    { "primaryButtonText", OverlayTheme::primaryButtonText },
    { "appSecondaryText", OverlayTheme::appSecondaryText },
};

struct FontSample {
    const char* name;
    // Kept as a function so that no font is asked for during static initialisation; its address
    // also tells the code font from the others when drawing.
    const QFont& (*font)();
    // Only printed in the caption; it doesn't set the size, so it has to be kept in step with the
    // theme by hand.
    const char* size;
};

const FontSample fonts[] = {
    { "answerFont", OverlayTheme::answerFont, "12.5 px regular" },
    { "headingFont", OverlayTheme::headingFont, "12.5 px bold" },
    { "codeFont", OverlayTheme::codeFont, "11 px monospaced" },
    { "captionFont", OverlayTheme::captionFont, "10.5 px regular" },
};

// Parity is counted from the area's own corner, so the pattern starts with a light cell wherever
// the area lies. The clip trims cells that overhang: a chip 26 px high gets three full rows and 2
// px of a fourth.
void checkerboard(QPainter& p, const QRect& area)
{
    p.save();
    p.setClipRect(area);
    const int cell = 8;
    for (int y = area.top(); y < area.bottom(); y += cell) {
        for (int x = area.left(); x < area.right(); x += cell) {
            const bool light = ((x - area.left()) / cell + (y - area.top()) / cell) % 2 == 0;
            p.fillRect(QRect(x, y, cell, cell), light ? QColor(200, 200, 200) : QColor(120, 120, 120));
        }
    }
    p.restore();
}

// Opacity is added only for translucent colours: white with alpha 60 reads "255, 255, 255  opacity
// 0.24".
QString describe(const QColor& c)
{
    QString text = QStringLiteral("%1, %2, %3").arg(c.red()).arg(c.green()).arg(c.blue());
    if (c.alpha() != 255)
        text += QStringLiteral("  opacity %1").arg(c.alphaF(), 0, 'f', 2);
    return text;
}

QImage renderSwatch()
{
    const int width = 720;
    const int rowHeight = 34;
    const int fontRowHeight = 64;
    const int margin = 20;
    // Three margins (top, between the sections, bottom), two 24 px titles and the rows: 60 + 48 +
    // 13 * 34 + 4 * 64 = 806. Any new step in y below must be added here too, or the last rows run
    // off the image.
    const int height
        = margin * 3 + 24 * 2 + rowHeight * int(std::size(swatches)) + fontRowHeight * int(std::size(fonts));
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(OverlayTheme::appBackground);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    QFont label = OverlayTheme::answerFont();
    QFont title = OverlayTheme::headingFont();
    int y = margin;
    p.setFont(title);
    p.setPen(OverlayTheme::textPrimary);
    p.drawText(QRect(margin, y, width - 2 * margin, 24), Qt::AlignLeft | Qt::AlignVCenter,
        QStringLiteral("Colours"));
    y += 24;
    for (const Swatch& s : swatches) {
        const QRect chip(margin, y + 4, 160, rowHeight - 8);
        // The checkerboard goes down first, so a translucent fill lets it show through.
        checkerboard(p, chip);
        p.fillRect(chip, s.colour);
        p.setPen(QColor(255, 255, 255, 60));
        p.drawRect(chip.adjusted(0, 0, -1, -1));
        p.setFont(label);
        p.setPen(OverlayTheme::textPrimary);
        p.drawText(QRect(chip.right() + 16, y, 200, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
            QString::fromLatin1(s.name));
        p.setPen(OverlayTheme::appSecondaryText);
        // The columns follow from chip.right() = 179: the name starts at 195, this text at 395,
        // and its width of 305 ends it at 700, the right margin.
        p.drawText(QRect(chip.right() + 216, y, width - chip.right() - 216 - margin, rowHeight),
            Qt::AlignLeft | Qt::AlignVCenter, describe(s.colour));
        y += rowHeight;
    }

    y += margin;
    p.setFont(title);
    p.setPen(OverlayTheme::textPrimary);
    p.drawText(
        QRect(margin, y, width - 2 * margin, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Fonts"));
    y += 24;
    for (const FontSample& f : fonts) {
        const QRect panel(margin, y + 4, width - 2 * margin, fontRowHeight - 8);
        p.fillRect(panel, f.font == OverlayTheme::codeFont ? OverlayTheme::codeBlock : OverlayTheme::pill);
        p.setFont(OverlayTheme::captionFont());
        p.setPen(OverlayTheme::textSecondary);
        // QFontInfo reports the font actually matched, not the one requested, so a substituted
        // family shows up in the caption. Its pixel size is a whole number.
        const QFontInfo info(f.font());
        p.drawText(panel.adjusted(10, 4, -10, 0), Qt::AlignLeft | Qt::AlignTop,
            QStringLiteral("%1 · %2 · %3, drawn at %4 px")
                .arg(QString::fromLatin1(f.name), QString::fromLatin1(f.size), info.family())
                .arg(info.pixelSize()));
        p.setFont(f.font());
        p.setPen(OverlayTheme::textPrimary);
        const QString sample = f.font == OverlayTheme::codeFont
            ? QStringLiteral("for (int i = 0; i < n; ++i) sum += a[i]; // сумма")
            : QStringLiteral("I would start with a hash map — Я бы начал с хеш-таблицы 0123");
        // Caption and sample share the 56 px panel, one aligned to the top and the other to the
        // bottom.
        p.drawText(panel.adjusted(10, 0, -10, -6), Qt::AlignLeft | Qt::AlignBottom, sample);
        y += fontRowHeight;
    }
    // Painting has to be finished before the image is handed back, while the painter is still in
    // scope.
    p.end();
    return image;
}

viewshots::Register swatch { "theme-swatch.png", [] { return renderSwatch(); } };

} // namespace
