#include "TessaryUI/Style/ViewStyle.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPalette>
#include <QStandardPaths>
#include <QWidget>

namespace tessary::ViewStyle {

void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

int pixelSize(TextStyle style)
{
    switch (style) {
    case TextStyle::body:
    case TextStyle::headline:
        return 13;
    case TextStyle::callout:
        return 12;
    case TextStyle::caption:
        return 10;
    case TextStyle::title2:
        return 17;
    }
    return 13;
}

QFont font(TextStyle style)
{
    return font(style, style == TextStyle::headline ? QFont::DemiBold : QFont::Normal);
}

QFont font(TextStyle style, QFont::Weight weight)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPixelSize(pixelSize(style));
    f.setWeight(weight);
    return f;
}

QColor primaryLabel()
{
    return QColor(255, 255, 255);
}

QColor secondaryLabel()
{
    return QColor::fromRgbF(1, 1, 1, 0.55f);
}

QColor orange()
{
    return QColor(255, 159, 10);
}

QColor red()
{
    return QColor(255, 69, 58);
}

QColor green()
{
    return QColor(50, 215, 75);
}

QColor yellow()
{
    return QColor(255, 214, 10);
}

QColor gray()
{
    return QColor(152, 152, 157);
}

QColor materialFill(Material material)
{
    // Dark translucent fills: the window beneath shows through, less so as the material thickens.
    switch (material) {
    case Material::ultraThin:
        return QColor(58, 58, 60, 150);
    case Material::thin:
        return QColor(52, 52, 54, 200);
    case Material::regular:
        return QColor(44, 44, 46, 242);
    case Material::thick:
        return QColor(36, 36, 38, 246);
    }
    return QColor(44, 44, 46, 242);
}

namespace {

struct SymbolIcon {
    const char* symbol;
    const char* icon; // a freedesktop icon name
    const char* otherIcon = nullptr; // the one to look for where a theme has no `icon`
};

// Symbol names of the views and the freedesktop names standing in for them; views add what they draw.
constexpr SymbolIcon symbolIcons[] = {
    { "exclamationmark.triangle.fill", "dialog-warning" },
    { "xmark", "window-close" },
    { "camera", "camera-photo" },
    { "camera.badge.ellipsis", "camera-photo" },
    // Adwaita 48 has no emblem-ok in any form; its check mark is object-select.
    { "checkmark.circle", "emblem-ok", "object-select" },
    { "exclamationmark.triangle", "dialog-warning" },
    { "sparkles", "star-new" },
    { "chevron.up", "pan-up" },
    { "chevron.down", "pan-down" },
    { "chevron.left", "pan-start" },
    { "play.fill", "media-playback-start" },
    { "pause.fill", "media-playback-pause" },
    { "slider.horizontal.3", "emblem-system" },
    { "info.circle", "dialog-information" },
    { "camera.viewfinder", "camera-photo" },
    { "display", "video-display" },
    { "arrow.counterclockwise", "edit-undo" },
    { "cursorarrow.click", "input-mouse" },
    { "macwindow", "window-new" },
    { "gearshape", "emblem-system" },
    { "stop.fill", "media-playback-stop" },
    { "arrow.down.circle", "folder-download" },
    { "person.crop.circle", "avatar-default" },
    { "checkmark.circle.fill", "emblem-ok", "object-select" },
    { "exclamationmark.circle", "emblem-important" },
    { "testtube.2", "applications-science" },
    { "waveform", "audio-volume-high" },
    { "rectangle.dashed.badge.record", "media-record" },
};

QIcon themed(const QString& name)
{
    // Without this guard Qt's lookup falls back to shorter names ("dialog" for "dialog-x"), which would
    // show an unrelated icon.
    return QIcon::hasThemeIcon(name) ? QIcon::fromTheme(name) : QIcon();
}

const SymbolIcon* symbolEntry(const QString& symbol)
{
    for (const auto& entry : symbolIcons) {
        if (symbol == QLatin1String(entry.symbol))
            return &entry;
    }
    return nullptr;
}

// The names to look for, in order.
QStringList iconNames(const QString& symbol)
{
    const SymbolIcon* entry = symbolEntry(symbol);
    if (!entry)
        return {};
    QStringList names { QString::fromLatin1(entry->icon) };
    if (entry->otherIcon)
        names.append(QString::fromLatin1(entry->otherIcon));
    return names;
}

} // namespace

QString iconName(const QString& symbol)
{
    const SymbolIcon* entry = symbolEntry(symbol);
    return entry ? QString::fromLatin1(entry->icon) : QString();
}

QIcon icon(const QString& symbol)
{
    for (const QString& name : iconNames(symbol)) {
        if (QIcon found = themed(name); !found.isNull())
            return found;
    }
    return {};
}

QPixmap symbolPixmap(const QString& symbol, int pixelSize, const QColor& color, qreal devicePixelRatio)
{
    if (pixelSize <= 0)
        return {};
    // Symbolic icons are single-colour shapes made for recolouring; full-colour ones lose their inner
    // marks when tinted, so they are the second choice.
    QIcon source;
    for (const QString& name : iconNames(symbol)) {
        source = themed(name + QStringLiteral("-symbolic"));
        if (source.isNull())
            source = themed(name);
        if (!source.isNull())
            break;
    }
    if (source.isNull())
        return {};
    QPixmap pixmap = source.pixmap(QSize(pixelSize, pixelSize), devicePixelRatio);
    if (pixmap.isNull())
        return {};
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(QPointF(0, 0), pixmap.deviceIndependentSize()), color);
    painter.end();
    return pixmap;
}

void useDefaultIconTheme()
{
    // Platforms without a desktop theme (offscreen, some window managers) search only the resources;
    // the icon folders of the XDG data directories hold the installed themes.
    QStringList paths = QIcon::themeSearchPaths();
    const QStringList installed = QStandardPaths::locateAll(
        QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory);
    bool added = false;
    for (const QString& dir : installed) {
        if (!paths.contains(dir)) {
            paths << dir;
            added = true;
        }
    }
    if (added)
        QIcon::setThemeSearchPaths(paths);
    // "hicolor" is the fallback every theme inherits, not a choice of the desktop.
    const QString current = QIcon::themeName();
    if (current.isEmpty() || current == QLatin1String("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));
}

} // namespace tessary::ViewStyle
