#include "TessaryUI/Screens/ConfigProblemView.h"

#include "Config/BundledBackend.h"
#include "Localization/Localizer.h"
#include "TessaryUI/Screens/Branding.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QJsonValue>
#include <QLabel>
#include <QVBoxLayout>

namespace tessary {

std::optional<QString> ConfigProblemView::productSite(const QJsonObject& info)
{
    const QJsonValue value = info.value(productSiteKey);
    if (!value.isString())
        return std::nullopt;
    const QString site = value.toString().trimmed();
    if (site.isEmpty() || site.startsWith(QLatin1String("$(")))
        return std::nullopt;
    return site;
}

ConfigProblemView::ConfigProblemView(const ConfigError& error, QWidget* parent)
    : ConfigProblemView(error, productSite(BundledBackend::mainInfo()), parent)
{
}

ConfigProblemView::ConfigProblemView(const ConfigError& error, std::optional<QString> site, QWidget* parent)
    : QWidget(parent)
    , error_(error)
{
    setPalette(OverlayTheme::appPalette(palette()));
    setAutoFillBackground(true);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(32, 32, 32, 32);
    stack->setSpacing(14);
    stack->addStretch(1);

    const int symbolSize = 28;
    auto* symbol = new QLabel(this);
    symbol->setTextFormat(Qt::PlainText);
    symbol->setPixmap(ViewStyle::symbolPixmap(QStringLiteral("exclamationmark.triangle"), symbolSize,
        OverlayTheme::textPrimary, devicePixelRatioF()));
    symbol->setFixedSize(symbolSize, symbolSize);
    stack->addWidget(symbol, 0, Qt::AlignHCenter);

    stack->addWidget(new LogoView(26, this), 0, Qt::AlignHCenter);

    auto addText = [&](const QString& text, const QFont& font, const QColor& color) {
        auto* label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        label->setFont(font);
        ViewStyle::setTextColor(label, color);
        stack->addWidget(label);
        return label;
    };

    title_ = addText(Localizer::string(QStringLiteral("The app is installed incorrectly")),
        OverlayTheme::sansFont(20, QFont::Bold), OverlayTheme::textPrimary);
    message_ = addText(
        error_.message(), ViewStyle::font(ViewStyle::TextStyle::body), OverlayTheme::appSecondaryText);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (site) {
        site_ = addText(
            Localizer::string(QStringLiteral("Download the app again from ")) + *site + QLatin1Char('.'),
            ViewStyle::font(ViewStyle::TextStyle::callout), OverlayTheme::textPrimary);
    }
    stack->addStretch(1);
}

} // namespace tessary
