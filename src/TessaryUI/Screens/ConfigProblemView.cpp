/*
 * Builds the screen shown in place of the app when its configuration does not load, in one of two
 * forms. For a broken installation it shows the brand mark, the error and, where a site is known,
 * where to get the app again; for the user's own file it shows the path, the error and a button
 * for each action the caller supplied. Both constructors start from the same column, which opens
 * with a stretch, and both must close it with another. Labels and buttons that a form does not
 * create stay null, so users of the accessors have to check them.
 */
#include "TessaryUI/Screens/ConfigProblemView.h"

#include "Config/BundledBackend.h"
#include "Localization/Localizer.h"
#include "TessaryUI/Screens/Branding.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include "TessaryUI/Style/AppButtons.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QJsonValue>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tessary {

namespace {

// The screen's column, its palette and the warning symbol at its top.
QVBoxLayout* problemColumn(QWidget* screen)
{
    screen->setPalette(OverlayTheme::appPalette(screen->palette()));
    screen->setAutoFillBackground(true);
    auto* stack = new QVBoxLayout(screen);
    stack->setContentsMargins(32, 32, 32, 32);
    stack->setSpacing(14);
    // Half of the vertical centring: the constructor adds the matching stretch after its last
    // widget.
    stack->addStretch(1);

    const int symbolSize = 28;
    auto* symbol = new QLabel(screen);
    symbol->setTextFormat(Qt::PlainText);
    symbol->setPixmap(ViewStyle::symbolPixmap(QStringLiteral("exclamationmark.triangle"), symbolSize,
        OverlayTheme::textPrimary, screen->devicePixelRatioF()));
    symbol->setFixedSize(symbolSize, symbolSize);
    stack->addWidget(symbol, 0, Qt::AlignHCenter);
    return stack;
}

// A centred line of plain text that wraps, added to `stack`.
QLabel* centredText(QVBoxLayout* stack, QWidget* screen, const QString& text, const QFont& font, const QColor& color)
{
    auto* label = new QLabel(text, screen);
    // Error messages and file paths can hold characters such as "<"; plain text keeps QLabel from
    // taking them for markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(font);
    ViewStyle::setTextColor(label, color);
    stack->addWidget(label);
    return label;
}

} // namespace

std::optional<QString> ConfigProblemView::productSite(const QJsonObject& info)
{
    // A missing key gives an undefined value, which is not a string either, so the one test below
    // covers both a missing key and one of another type.
    const QJsonValue value = info.value(productSiteKey);
    if (!value.isString())
        return std::nullopt;
    const QString site = value.toString().trimmed();
    // Tested after the trimming, so "  $(SITE)" is turned down as well as "$(SITE)", and a text of
    // blanks alone counts as empty.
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
    QVBoxLayout* stack = problemColumn(this);
    stack->addWidget(new LogoView(26, this), 0, Qt::AlignHCenter);
    // Captures by reference, which holds because the lambda is used within this constructor and
    // not kept.
    auto addText = [&](const QString& text, const QFont& font, const QColor& color) {
        return centredText(stack, this, text, font, color);
    };

    title_ = addText(Localizer::string(QStringLiteral("The app is installed incorrectly")),
        OverlayTheme::sansFont(20, QFont::Bold), OverlayTheme::textPrimary);
    message_ = addText(
        error_.message(), ViewStyle::font(ViewStyle::TextStyle::body), OverlayTheme::appSecondaryText);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Without a site there is no line at all and site_ stays null, rather than a sentence with its
    // end missing.
    if (site) {
        site_ = addText(
            Localizer::string(QStringLiteral("Download the app again from ")) + *site + QLatin1Char('.'),
            ViewStyle::font(ViewStyle::TextStyle::callout), OverlayTheme::textPrimary);
    }
    stack->addStretch(1);
}

bool ConfigProblemView::openInEditor(const QString& file)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(file));
}

ConfigProblemView::ConfigProblemView(
    const ConfigError& error, const QString& file, FileActions actions, QWidget* parent)
    : QWidget(parent)
    , error_(error)
{
    QVBoxLayout* stack = problemColumn(this);
    // Unlike the form above, this one makes its texts selectable by default, so the path and the
    // reason can be copied; the title takes that back below.
    auto addText = [&](const QString& text, const QFont& font, const QColor& color) {
        QLabel* label = centredText(stack, this, text, font, color);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        return label;
    };
    // A size below the other problem screen's: the longer title keeps to one line in the window's default width.
    title_ = addText(Localizer::string(QStringLiteral("Your configuration file does not load")),
        OverlayTheme::sansFont(18, QFont::Bold), OverlayTheme::textPrimary);
    title_->setTextInteractionFlags(Qt::NoTextInteraction);
    file_ = addText(file, ViewStyle::font(ViewStyle::TextStyle::callout), OverlayTheme::appSecondaryText);
    file_->setObjectName(QStringLiteral("config-problem-file"));
    message_ = addText(error_.message(), ViewStyle::font(ViewStyle::TextStyle::body), OverlayTheme::textPrimary);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    auto addButton = [&](const QString& title, const char* name, std::function<void()> action, bool prominent) {
        // Returning before the button is made leaves the member null and the row without a gap for
        // it.
        if (!action)
            return static_cast<QPushButton*>(nullptr);
        auto* button = new QPushButton(title, this);
        button->setObjectName(QLatin1String(name));
        if (prominent)
            AppButtons::styleProminent(button, AppButtons::Size::regular);
        else
            AppButtons::styleBordered(button, AppButtons::Size::regular);
        // With this screen as the receiver, Qt drops the connection when the screen is destroyed.
        // The action is moved only here, after the test for an empty one.
        connect(button, &QPushButton::clicked, this, std::move(action));
        buttons->addWidget(button);
        return button;
    };
    // Stays empty when the caller gave no openFile, so addButton makes no button. Wrapping it
    // unconditionally would produce a callable that always passes that test.
    std::function<void()> open;
    if (actions.openFile) {
        // openFile is copied into the lambda because `actions` is gone once the constructor
        // returns. note_ is reached through `this` at the click, so it does not matter that the
        // label is created further down.
        open = [this, openFile = actions.openFile] {
            const bool opened = openFile();
            // A successful attempt also clears and hides the note that an earlier failed one left.
            note_->setText(opened ? QString()
                                  : Localizer::string(QStringLiteral(
                                      "No program on this desktop opens the file: open it in a text editor.")));
            note_->setVisible(!opened);
        };
    }
    open_ = addButton(Localizer::string(QStringLiteral("Open in editor")), "config-problem-open", open, false);
    readAgain_ = addButton(
        Localizer::string(QStringLiteral("Read again")), "config-problem-read-again", actions.readAgain, true);
    buttons->addStretch(1);
    stack->addLayout(buttons);
    // Right under the buttons, in the colour of a failure: it answers the click on "Open in editor".
    note_ = addText(QString(), ViewStyle::font(ViewStyle::TextStyle::callout), ViewStyle::orange());
    note_->setObjectName(QStringLiteral("config-problem-note"));
    // Hidden, the note takes no room in the column until an attempt to open the file fails.
    note_->hide();
    if (actions.useBuiltIn) {
        builtIn_ = new QPushButton(Localizer::string(QStringLiteral("Go on with the built-in services")), this);
        builtIn_->setObjectName(QStringLiteral("config-problem-built-in"));
        builtIn_->setFlat(true);
        builtIn_->setCursor(Qt::PointingHandCursor);
        builtIn_->setFont(ViewStyle::font(ViewStyle::TextStyle::callout));
        // A way out rather than a fix: a link, as the sign-in screen's ways elsewhere are.
        builtIn_->setStyleSheet(QStringLiteral(
            "QPushButton { color: #409cff; background: transparent; border: none; padding: 2px 0; }"
            "QPushButton:pressed { color: #2f80d8; }"));
        connect(builtIn_, &QPushButton::clicked, this, actions.useBuiltIn);
        stack->addWidget(builtIn_, 0, Qt::AlignHCenter);
    }
    // Closes the stretch that problemColumn opened; without it the content would sink to the
    // bottom of the window.
    stack->addStretch(1);
}

} // namespace tessary
