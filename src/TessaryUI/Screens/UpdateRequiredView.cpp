/*
 * Shows the two update notices, a full screen that blocks an unsupported version and a one-line
 * banner that merely recommends a newer one. Both keep an optional download address, hide their
 * button when there is none, and open it through the same web-address check. Their setters compare
 * before they store, so passing an unchanged value repeatedly does not touch the widgets.
 */
#include "TessaryUI/Screens/UpdateRequiredView.h"

#include "Localization/Localizer.h"
#include "TessaryUI/Screens/Branding.h"
#include "TessaryUI/Style/AppButtons.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessary {

bool openWebAddress(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    // The result is not used: an address the desktop cannot open changes nothing here.
    QDesktopServices::openUrl(url);
    return true;
}

UpdateRequiredView::UpdateRequiredView(UpdateRequirement requirement, QString version, QWidget* parent)
    : QWidget(parent)
    , requirement_(std::move(requirement))
    , version_(std::move(version))
{
    // Lets the screen itself hold the keyboard focus, which showEvent() gives it so that
    // keyPressEvent() receives Return.
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(14);
    // This spacer and its twin below the button share the spare height, which keeps the content
    // centred vertically.
    layout->addSpacerItem(new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Expanding));

    auto* logo = new LogoView(40, this);
    layout->addWidget(logo, 0, Qt::AlignHCenter);

    title_ = new QLabel(Localizer::string("Update required"), this);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(OverlayTheme::sansFont(22, QFont::Bold));
    title_->setAlignment(Qt::AlignCenter);
    ViewStyle::setTextColor(title_, ViewStyle::primaryLabel());
    layout->addWidget(title_);

    message_ = new QLabel(this);
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignCenter);
    message_->setFont(ViewStyle::font(ViewStyle::TextStyle::body));
    ViewStyle::setTextColor(message_, OverlayTheme::appSecondaryText);
    layout->addWidget(message_);

    update_ = new QPushButton(Localizer::string("Update"), this);
    AppButtons::styleProminent(update_, AppButtons::Size::large);
    connect(update_, &QPushButton::clicked, this, &UpdateRequiredView::openUpdate);
    layout->addWidget(update_, 0, Qt::AlignHCenter);

    layout->addSpacerItem(new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Expanding));
    // Comes last because sync() writes to the message label and the button, which must exist by
    // then.
    sync();
}

void UpdateRequiredView::setRequirement(UpdateRequirement requirement)
{
    if (requirement == requirement_)
        return;
    requirement_ = std::move(requirement);
    sync();
}

void UpdateRequiredView::sync()
{
    // The version takes the place of %1$@, so 2.4 reads as "(2.4)". The text is plain, so markup
    // in a version or translation would appear literally.
    message_->setText(
        Localizer::tr(QStringLiteral("This version of the app (%1$@) is no longer supported. Download "
                                     "and install the latest version to continue."),
            version_));
    update_->setVisible(requirement_.updateURL.has_value());
}

void UpdateRequiredView::openUpdate()
{
    if (requirement_.updateURL)
        openWebAddress(*requirement_.updateURL);
}

void UpdateRequiredView::keyPressEvent(QKeyEvent* event)
{
    // "Update" is the default action of the screen; buttons outside dialogs pass Return on to here.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Return and the keypad's Enter are accepted even without an address, when openUpdate()
        // does nothing, so the key does not travel on to a parent widget.
        openUpdate();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void UpdateRequiredView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The screen replaces every other one: Return must reach it even when the focus was on the one before.
    QWidget* focused = QApplication::focusWidget();
    // Focus already on a child, such as the button, is left where it is. isAncestorOf() is false
    // for the widget itself, in which case setting the focus again changes nothing.
    if (!focused || !isAncestorOf(focused))
        setFocus(Qt::OtherFocusReason);
}

UpdateRecommendedBanner::UpdateRecommendedBanner(std::optional<QUrl> url, QWidget* parent)
    : QWidget(parent)
    , url_(std::move(url))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 0);
    row->setSpacing(8);

    const QFont caption = ViewStyle::font(ViewStyle::TextStyle::caption);
    auto* icon = new QLabel(this);
    const int iconSize = 12;
    // The device pixel ratio is read once, here, so the symbol is drawn for the screen the banner
    // has at construction.
    icon->setPixmap(ViewStyle::symbolPixmap(
        QStringLiteral("arrow.down.circle"), iconSize, OverlayTheme::appSecondaryText, devicePixelRatioF()));
    icon->setFixedSize(iconSize, iconSize);
    row->addWidget(icon, 0, Qt::AlignVCenter);

    text_ = new QLabel(Localizer::string("A new version of the app is available."), this);
    text_->setTextFormat(Qt::PlainText);
    text_->setFont(caption);
    ViewStyle::setTextColor(text_, OverlayTheme::appSecondaryText);
    row->addWidget(text_, 0, Qt::AlignVCenter);

    update_ = new QPushButton(Localizer::string("Update"), this);
    update_->setFont(caption);
    update_->setCursor(Qt::PointingHandCursor);
    update_->setStyleSheet(QStringLiteral("QPushButton { background: rgba(255, 255, 255, 28); color: white; "
                                          "border: 1px solid rgba(255, 255, 255, 40);"
                                          " border-radius: 5px; padding: 2px 8px; }"
                                          "QPushButton:pressed { background: rgba(255, 255, 255, 50); }"));
    connect(update_, &QPushButton::clicked, this, &UpdateRecommendedBanner::openUpdate);
    row->addWidget(update_, 0, Qt::AlignVCenter);
    // The stretch takes the remaining width and keeps icon, text and button together at the
    // leading edge.
    row->addStretch(1);
    sync();
}

void UpdateRecommendedBanner::setUrl(std::optional<QUrl> url)
{
    if (url == url_)
        return;
    url_ = std::move(url);
    sync();
}

void UpdateRecommendedBanner::sync()
{
    // Without an address the banner still announces the new version, just with no button.
    update_->setVisible(url_.has_value());
}

void UpdateRecommendedBanner::openUpdate()
{
    // The button is hidden without an address, but the optional is tested anyway because
    // dereferencing an empty one is undefined.
    if (url_)
        openWebAddress(*url_);
}

} // namespace tessary
