/*
 * Shows the start screen: a header with the brand mark and a menu, one large start/stop button and
 * the lines that explain the current state. State flows one way: the model's change signal calls
 * refresh, which gathers plain inputs, passes them to functions that decide texts, enabling and
 * menu entries from those inputs, and applies the outcome to the widgets where it differs from
 * what is shown. Clicks go to the model, the overlay or the callbacks given at construction. The
 * card background and the capsule button used for such screens are painted here by hand.
 */
#include "TessaryUI/Screens/HomeView.h"
#include "TessaryUI/Screens/ServicesEntry.h"

#include "Account/AccountController.h"
#include "Async/Async.h"
#include "InterviewPipeline/InterviewPipeline.h"
#include "Localization/Localizer.h"
#include "Overlay/OverlayWindowController.h"
#include "Persistence/PersistentSessionStore.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Screens/Branding.h"
#include "TessaryUI/Style/MainWindow.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QAction>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tessary {

namespace {

// Opens the menu with its right edge under the button's: the button ends the header at the window's right
// edge, and a menu hanging past the window covers whatever is beside it.
class MenuUnderRightEdge : public QObject {
public:
    // The menu is the parent, so the filter lives as long as the menu it watches and nobody has to
    // keep a pointer to it.
    MenuUnderRightEdge(QToolButton* button, QMenu* menu)
        : QObject(menu)
        , button_(button)
    {
        menu->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The button placed it before showing it, so the menu has its size and its row by now.
        if (event->type() == QEvent::Show && button_) {
            // The filter is installed on the menu alone, which is what makes the static cast
            // valid.
            auto* menu = static_cast<QMenu*>(watched);
            // Global coordinates: with the button's right edge at 1200 and a menu 260 wide, the
            // menu starts at 940. The limit below keeps it from starting left of the screen's
            // usable area.
            int x = button_->mapToGlobal(QPoint(button_->width(), 0)).x() - menu->width();
            if (const QScreen* screen = button_->screen())
                x = std::max(x, screen->availableGeometry().left());
            menu->move(x, menu->y());
        }
        // False lets the menu handle the event itself; true would swallow it.
        return false;
    }

private:
    QPointer<QToolButton> button_;
};

// A menu entry shows an outside text whole: "&" would otherwise mark a shortcut letter.
QString menuText(const QString& outside)
{
    // QString::replace works in place, so it is done on a copy: "R&D" becomes "R&&D", which the
    // menu shows as "R&D".
    QString escaped = outside;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QLabel* captionLabel(const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setFont(ViewStyle::font(ViewStyle::TextStyle::caption));
    ViewStyle::setTextColor(label, color);
    return label;
}

// A wrapping label that asks for its text's one-line width: beside an icon in a centred row it takes the
// width it needs and wraps only when the row is narrower (a plain wrapping label asks for a narrow block).
class LineLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize sizeHint() const override
    {
        const QSize wrapped = QLabel::sizeHint();
        const QMargins m = contentsMargins();
        // The text's advance plus margins on both sides and one pixel to spare: a text of 200
        // without margins asks for 201. The height remains the one QLabel computes for wrapped
        // text.
        const int line = fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 2 * margin() + 1;
        return QSize(line, wrapped.height());
    }
};

void showLine(QLabel* label, const std::optional<QString>& line)
{
    // A line without a value is hidden and keeps its old text, so the label's visibility, not its
    // text, tells whether the line applies.
    if (line)
        label->setText(*line);
    label->setVisible(line.has_value());
}

QCoro::Task<> signOutOf(QPointer<AccountController> account)
{
    // The guarded pointer is a parameter by value and so lives in the coroutine's frame; it is
    // null here if the controller was destroyed before the body ran.
    if (!account)
        co_return;
    co_await account->signOut();
}

} // namespace

// MARK: - CardBackground

CardBackground::CardBackground(QWidget* parent)
    : QWidget(parent)
{
    // The area outside the rounded corners is left unpainted, so what lies behind the card has to
    // show through.
    setAttribute(Qt::WA_TranslucentBackground);
}

void CardBackground::setBordered(bool bordered)
{
    if (bordered_ == bordered)
        return;
    bordered_ = bordered;
    update();
}

QPainterPath CardBackground::shape(const QRectF& rect)
{
    QPainterPath path;
    path.addRoundedRect(rect, cornerRadius, cornerRadius);
    return path;
}

void CardBackground::paint(QPainter& painter, const QRectF& rect, bool bordered)
{
    // Saved and restored so that a caller painting its own content with the same painter gets its
    // pen, brush and hints back.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(shape(rect), OverlayTheme::card);
    if (bordered) {
        // A stroke is centred on its path: the path goes half the line inside the edge, so the whole line
        // stays within the card's rectangle.
        const qreal inset = borderWidth / 2;
        const QRectF inner = rect.adjusted(inset, inset, -inset, -inset);
        QPainterPath border;
        // The radius shrinks by the same inset as the rectangle, which keeps the line parallel to
        // the card's edge around the corners.
        border.addRoundedRect(inner, cornerRadius - inset, cornerRadius - inset);
        painter.setPen(QPen(OverlayTheme::cardBorder, borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(border);
    }
    painter.restore();
}

void CardBackground::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, QRectF(rect()), bordered_);
}

// MARK: - CapsuleButton

CapsuleButton::CapsuleButton(QWidget* parent)
    : QAbstractButton(parent)
    , animation_(new QPropertyAnimation(this, "opacity", this))
{
    // The animation finds its property by the name "opacity": renaming the property without that
    // string still compiles but ends the easing.
    animation_->setDuration(animationMilliseconds);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    setFont(OverlayTheme::sansFont(15, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void CapsuleButton::setSymbol(const QString& symbol)
{
    if (symbol_ == symbol)
        return;
    symbol_ = symbol;
    update();
}

void CapsuleButton::setOpacity(qreal opacity)
{
    // Sets the drawn value at once and leaves the target and a running animation as they are;
    // animateOpacity is the way to change the target.
    opacity_ = opacity;
    update();
}

void CapsuleButton::animateOpacity(qreal opacity)
{
    // Nothing to do only when the value is both aimed at and reached, with no animation running. A
    // call during a fade starts a new one from the value on screen.
    if (opacity == targetOpacity_ && animation_->state() != QAbstractAnimation::Running
        && opacity_ == opacity)
        return;
    targetOpacity_ = opacity;
    // Stopped before the value is set directly below, or the running animation would overwrite it
    // at its next step.
    animation_->stop();
    if (!isVisible()) {
        // Nothing on screen to ease: the next paint shows the value.
        setOpacity(opacity);
        return;
    }
    // Starting from the current value avoids a jump: a fade from 1.0 to 0.5 that is turned back at
    // 0.8 goes from 0.8 up to the new target.
    animation_->setStartValue(opacity_);
    animation_->setEndValue(opacity);
    animation_->start();
}

QSize CapsuleButton::sizeHint() const
{
    const QFontMetricsF metrics(font());
    const qreal icon = metrics.height();
    // The added buttonHeight is room for the two round ends, each half the height wide. The symbol
    // is counted at the font's full height, more than the 0.8 of it that is painted, and also when
    // there is no symbol.
    const qreal width = icon + 6 + metrics.horizontalAdvance(text()) + buttonHeight;
    return QSize(static_cast<int>(std::ceil(width)), buttonHeight);
}

QSize CapsuleButton::minimumSizeHint() const
{
    // Width equal to height is the least at which the two half-circle ends still fit; the capsule
    // is then a circle.
    return QSize(buttonHeight, buttonHeight);
}

void CapsuleButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity_);

    const QRectF area(rect());
    const qreal radius = area.height() / 2;
    QPainterPath capsule;
    capsule.addRoundedRect(area, radius, radius);
    painter.fillPath(capsule, OverlayTheme::primaryButton);
    // Pressed, the same shape gets a thin black wash over its fill, so the button darkens without
    // a second colour.
    if (isDown()) {
        painter.fillPath(capsule, QColor(0, 0, 0, 30));
    }

    // The symbol and the title, centred together.
    const QFontMetricsF metrics(font());
    const int iconSize = static_cast<int>(std::round(metrics.height() * 0.8));
    const QPixmap icon
        = ViewStyle::symbolPixmap(symbol_, iconSize, OverlayTheme::primaryButtonText, devicePixelRatioF());
    // Without a symbol both the gap and its width drop to zero, so the title is centred alone.
    const qreal gap = icon.isNull() ? 0 : 6;
    const qreal iconWidth = icon.isNull() ? 0 : iconSize;
    const qreal textWidth = metrics.horizontalAdvance(text());
    // In an area 300 wide, a 16 wide symbol, a gap of 6 and a title of 38 make 60: the symbol
    // starts at 150 - 30 = 120 and the title at 142.
    qreal left = area.center().x() - (iconWidth + gap + textWidth) / 2;
    if (!icon.isNull()) {
        painter.drawPixmap(QPointF(left, area.center().y() - iconSize / 2.0), icon);
        left += iconWidth + gap;
    }
    painter.setFont(font());
    painter.setPen(OverlayTheme::primaryButtonText);
    // drawText at a point takes the baseline, not the top: half the line's height up from the
    // middle gives the top of the text, and the ascent leads down to the baseline.
    const qreal baseline = area.center().y() - metrics.height() / 2 + metrics.ascent();
    painter.drawText(QPointF(left, baseline), text());

    // The ring marks keyboard focus only; a click or the window's first focus draws none.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        // Back to full opacity, so the focus ring stays clear on a button that is faded.
        painter.setOpacity(1);
        QPen ring(QColor(10, 132, 255), 2);
        painter.setPen(ring);
        painter.setBrush(Qt::NoBrush);
        // The line is 2 wide and centred on its path, so going 1 inside keeps the whole ring
        // within the widget, where it is not clipped.
        painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    }
}

// MARK: - HomeView: decisions

HomeView::Presentation HomeView::present(const Inputs& in)
{
    // Decides from the inputs alone and touches no widget, so each state can be checked without a
    // screen. Lines left without a value are hidden by refresh.
    Presentation out;
    // Stopping still counts as active even if the pipeline no longer reports listening, so the
    // button does not flip to "Start" before the stop has finished.
    out.active = in.isListening || in.phase == ListeningPhase::stopping;
    out.buttonTitle = out.active ? Localizer::string("Stop") : Localizer::string("Start");
    out.buttonSymbol = out.active ? QStringLiteral("stop.fill") : QStringLiteral("play.fill");
    out.buttonObjectName = out.active ? QStringLiteral("stop-listening") : QStringLiteral("start-listening");
    // Stopping disables the button whatever else holds. While listening it is enabled even when a
    // new start would not be possible, since the user must be able to stop; otherwise it needs
    // canStartListening.
    out.buttonEnabled = in.phase != ListeningPhase::stopping && (in.isListening || in.canStartListening);
    // Three levels: 0.7 while stopping, 0.5 when idle with no start possible, 1.0 otherwise.
    if (in.phase == ListeningPhase::stopping)
        out.buttonOpacity = 0.7;
    else
        out.buttonOpacity = (out.active || in.canStartListening) ? 1.0 : 0.5;
    if (in.phase == ListeningPhase::starting)
        out.startingLine = Localizer::string("Starting capture… the system may be asking for permission.");
    out.reasonLine = in.unavailableReason;
    if (!in.notice.isEmpty())
        out.noticeLine = in.notice;
    // While active, an empty status becomes a single space: the label stays visible and keeps its
    // room, so the layout does not jump when a status arrives. When idle, an empty status hides
    // it.
    if (out.active || !in.status.isEmpty())
        out.statusLine = in.status.isEmpty() ? QStringLiteral(" ") : in.status;
    out.recoveryLine = recoveryLine(in.recovery);
    // Either sign means something was left behind; refresh then shows the recovery line in the
    // warning colour.
    out.recoveryIncomplete = in.recovery.unreadableCount > 0 || in.recovery.error.has_value();
    return out;
}

// Turns the outcome of the recovery into one line, most serious case first: an error hides the
// counts. With 1 event recovered and 3 unreadable lines it joins two sentences, the first in the
// singular and the second in the plural with the path. With no error and both counts zero there is
// no line.
std::optional<QString> HomeView::recoveryLine(const UnsavedEventsRecovery& r)
{
    if (r.error)
        return Localizer::tr(
            QStringLiteral("Events of earlier sessions that could not be saved at quit are kept in "
                           "%1$@; they could not be recovered now (%2$@) and are tried again at "
                           "the next start."),
            r.keptPath, *r.error);
    const qint64 n = r.recoveredCount;
    const qint64 m = r.unreadableCount;
    if (n > 0 && m > 0)
        return Localizer::tr(n == 1
                       ? QStringLiteral("Recovered %1$@ event of an earlier session that could not "
                                        "be saved at quit.")
                       : QStringLiteral("Recovered %1$@ events of earlier sessions that could not be "
                                        "saved at quit."),
                   n)
            + QLatin1Char(' ')
            + Localizer::tr(m == 1 ? QStringLiteral("%1$@ line that could not be read is kept in %2$@.")
                                   : QStringLiteral("%1$@ lines that could not be read are kept in %2$@."),
                m, r.unreadablePath);
    if (n > 0)
        return Localizer::tr(n == 1
                ? QStringLiteral("Recovered %1$@ event of an earlier session that could not "
                                 "be saved at quit.")
                : QStringLiteral("Recovered %1$@ events of earlier sessions that could not be "
                                 "saved at quit."),
            n);
    if (m > 0)
        return Localizer::tr(m == 1
                ? QStringLiteral("%1$@ line kept at quit from an earlier session could not be "
                                 "read; it is kept in %2$@.")
                : QStringLiteral("%1$@ lines kept at quit from earlier sessions could not be "
                                 "read; they are kept in %2$@."),
            m, r.unreadablePath);
    return std::nullopt;
}

std::optional<QString> HomeView::signedInAddress(
    const AccountState& state, const std::optional<AccountInfo>& info)
{
    // An empty address is no address: the menu would show a blank entry.
    if (info && info->email && !info->email->isEmpty())
        return info->email;
    // The record comes first and is used without a look at the state; the state's own address
    // counts only while it says signed in. menuEntries asks for the address after checking the
    // sign-in itself.
    if (state.isSignedIn() && state.email && !state.email->isEmpty())
        return state.email;
    return std::nullopt;
}

QList<HomeView::MenuEntry> HomeView::menuEntries(const MenuInputs& in)
{
    // The order here is the order in the menu. Since refresh rebuilds the menu only when this list
    // differs, whatever affects an entry's look must be part of the entry.
    QList<MenuEntry> entries;
    entries.append({ MenuEntry::Kind::workspace,
        Localizer::string("Workspace (screenshots, question, answer)"), true, {} });
    if (in.hasOverlay)
        entries.append({ MenuEntry::Kind::showHints, Localizer::string("Show hints window"), true, {} });
    entries.append(
        { MenuEntry::Kind::settings, Localizer::string("Settings (account, hotkeys, language)…"), true, {} });
    // Each optional group brings its own separator, so an absent group leaves no stray line in the
    // menu.
    if (in.ownServices) {
        entries.append({ MenuEntry::Kind::separator, {}, true, {} });
        entries.append({ MenuEntry::Kind::ownServices, Localizer::string("Your own services…"), true,
            Localizer::string("The answer model and the speech service this computer uses, and their keys") });
    }
    if (in.hasAccount && in.state.isSignedIn()) {
        entries.append({ MenuEntry::Kind::separator, {}, true, {} });
        // The address is a disabled entry, there to be read; when none is known it is left out,
        // while "Sign out" remains.
        if (const auto address = signedInAddress(in.state, in.info))
            entries.append({ MenuEntry::Kind::address, *address, false, {} });
        // The tip names recording as the obstacle. Signing out is also disabled while the account
        // is busy, but then the usual text stays.
        const QString tip = in.isListening ? Localizer::string("Stop recording first")
                                           : Localizer::string("Sign out of the account on this computer");
        entries.append(
            { MenuEntry::Kind::signOut, Localizer::string("Sign out"), !in.isListening && !in.isBusy, tip });
    }
    return entries;
}

// MARK: - HomeView: the screen

HomeView::HomeView(TessaryModel& model, OverlayWindowController* overlay, std::function<void()> openHotkeys,
    std::function<void()> openWorkspace, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , overlay_(overlay)
    , openHotkeys_(std::move(openHotkeys))
    , openWorkspace_(std::move(openWorkspace))
{
    setObjectName(QStringLiteral("home"));
    // The main window's content is always dark, whatever the desktop's theme; the brand mark reads it.
    QPalette dark = palette();
    // Set on the screen itself so that child widgets inherit it; the menu, a popup, gets a palette
    // of its own further down.
    dark.setColor(QPalette::Window, OverlayTheme::appBackground);
    dark.setColor(QPalette::WindowText, OverlayTheme::textPrimary);
    dark.setColor(QPalette::Base, OverlayTheme::appBackground);
    dark.setColor(QPalette::Text, OverlayTheme::textPrimary);
    dark.setColor(QPalette::ToolTipBase, OverlayTheme::card);
    dark.setColor(QPalette::ToolTipText, OverlayTheme::textPrimary);
    setPalette(dark);
    setAutoFillBackground(true);

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The viewport and the content leave their background unfilled, so the screen's own colour
    // shows behind them.
    scroll->viewport()->setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    // Created without a parent: the scroll area takes ownership at setWidget, once the content is
    // built.
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(40, 20, 40, 20);
    stack->setSpacing(14);

    // The header row.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    logo_ = new LogoView(30, content);
    header->addWidget(logo_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    menuButton_ = new QToolButton(content);
    menuButton_->setObjectName(QStringLiteral("home-menu"));
    menuButton_->setAutoRaise(true);
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    menuButton_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    menuButton_->setIcon(QIcon(ViewStyle::symbolPixmap(
        QStringLiteral("gearshape"), 17, OverlayTheme::textPrimary, devicePixelRatioF())));
    menuButton_->setIconSize(QSize(17, 17));
    menuButton_->setStyleSheet(
        QStringLiteral("QToolButton { border: none; padding: 2px; background: transparent; }"
                       "QToolButton::menu-indicator { image: none; width: 0px; }"));
    menuButton_->setToolTip(Localizer::string("Menu: workspace, hints window, settings, account"));
    menuButton_->setCursor(Qt::PointingHandCursor);
    // The button owns the menu as its parent, because QToolButton::setMenu does not take
    // ownership.
    menu_ = new QMenu(menuButton_);
    menu_->setObjectName(QStringLiteral("home-menu-list"));
    menu_->setToolTipsVisible(true);
    // A popup does not take its parent's palette: the menu gets the screen's dark colours itself.
    QPalette menuPalette = menu_->palette();
    menuPalette.setColor(QPalette::Window, OverlayTheme::card);
    menuPalette.setColor(QPalette::Base, OverlayTheme::card);
    for (const auto role :
        { QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText })
        menuPalette.setColor(role, OverlayTheme::textPrimary);
    // Must come after the loop above: setColor without a group sets the disabled colours too and
    // would overwrite these.
    for (const auto role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
        menuPalette.setColor(QPalette::Disabled, role, OverlayTheme::appSecondaryText);
    menuPalette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    menuPalette.setColor(QPalette::Light, OverlayTheme::cardBorder);
    menuPalette.setColor(QPalette::Mid, OverlayTheme::cardBorder);
    menuPalette.setColor(QPalette::Dark, OverlayTheme::cardBorder);
    menuPalette.setColor(QPalette::ToolTipBase, OverlayTheme::card);
    menuPalette.setColor(QPalette::ToolTipText, OverlayTheme::textPrimary);
    menu_->setPalette(menuPalette);
    menuButton_->setMenu(menu_);
    new MenuUnderRightEdge(menuButton_, menu_);
    header->addWidget(menuButton_, 0, Qt::AlignVCenter);
    stack->addLayout(header);

    // The centre block.
    auto* centre = new QVBoxLayout;
    centre->setContentsMargins(0, 18, 0, 18);
    centre->setSpacing(18);
    title_ = new QLabel(Localizer::string("Ready when you are"), content);
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignHCenter);
    title_->setWordWrap(true);
    title_->setFont(OverlayTheme::sansFont(22, QFont::Bold));
    ViewStyle::setTextColor(title_, OverlayTheme::textPrimary);
    centre->addWidget(title_);

    button_ = new CapsuleButton(content);
    // One button serves both purposes; the slot asks the pipeline at the click which of the two
    // applies.
    connect(button_, &QAbstractButton::clicked, this, &HomeView::startOrStop);
    centre->addWidget(button_);

    starting_ = captionLabel(OverlayTheme::appSecondaryText, content);
    starting_->setObjectName(QStringLiteral("starting-label"));
    centre->addWidget(starting_);
    reason_ = captionLabel(OverlayTheme::appSecondaryText, content);
    reason_->setObjectName(QStringLiteral("unavailable-label"));
    centre->addWidget(reason_);

    noticeRow_ = new QWidget(content);
    noticeRow_->setObjectName(QStringLiteral("notice-row"));
    auto* noticeLayout = new QHBoxLayout(noticeRow_);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    noticeLayout->setSpacing(6);
    noticeIcon_ = new QLabel(noticeRow_);
    const int iconPixels = ViewStyle::pixelSize(ViewStyle::TextStyle::caption) + 2;
    noticeIcon_->setPixmap(ViewStyle::symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"),
        iconPixels, ViewStyle::orange(), devicePixelRatioF()));
    noticeIcon_->setAlignment(Qt::AlignTop);
    notice_ = new LineLabel(noticeRow_);
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    notice_->setFont(ViewStyle::font(ViewStyle::TextStyle::caption));
    ViewStyle::setTextColor(notice_, ViewStyle::orange());
    notice_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // With an equal stretch at the other end, the icon and the text stay centred together;
    // LineLabel's one-line width hint keeps the text from wrapping early.
    noticeLayout->addStretch(1);
    noticeLayout->addWidget(noticeIcon_, 0, Qt::AlignTop);
    noticeLayout->addWidget(notice_, 0);
    noticeLayout->addStretch(1);
    centre->addWidget(noticeRow_);

    status_ = captionLabel(OverlayTheme::appSecondaryText, content);
    status_->setObjectName(QStringLiteral("status-label"));
    // The minimum height keeps the widgets below in place when the status changes between a blank
    // and a short text.
    status_->setMinimumHeight(statusMinimumHeight);
    centre->addWidget(status_);

    // Selectable: the file it names is one to open or copy.
    recovery_ = captionLabel(OverlayTheme::appSecondaryText, content);
    recovery_->setObjectName(QStringLiteral("recovery-label"));
    recovery_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    centre->addWidget(recovery_);

    stack->addLayout(centre);
    stack->addStretch(1);
    scroll->setWidget(content);

    // The signal only says that something changed, and refresh reads everything again, so signals
    // that come several at a time do no harm.
    connect(&model_, &TessaryModel::changed, this, &HomeView::refresh);
    // The hints entry in the menu depends on the overlay, so its destruction calls for a refresh
    // even if the model stays unchanged.
    if (overlay_)
        connect(overlay_, &QObject::destroyed, this, &HomeView::refresh);
    // Fills the widgets before the first show; until now the button has no title and the optional
    // lines are not hidden.
    refresh();
}

HomeView::~HomeView() = default;

HomeView::Inputs HomeView::inputs() const
{
    // The model must have a pipeline: the pointer is used unchecked here, in menuInputs and in
    // startOrStop.
    const InterviewPipeline* pipeline = model_.pipeline();
    Inputs in;
    in.phase = pipeline->phase();
    in.isListening = pipeline->isListening();
    in.canStartListening = pipeline->canStartListening();
    in.unavailableReason = pipeline->listeningUnavailableReason();
    in.notice = pipeline->notice();
    in.status = model_.status();
    // Only a PersistentSessionStore reports a recovery. With another kind of store, or none, the
    // cast gives null and the recovery keeps its default value.
    if (const auto* store = dynamic_cast<const PersistentSessionStore*>(pipeline->store().get()))
        in.recovery = store->recovery();
    return in;
}

HomeView::MenuInputs HomeView::menuInputs() const
{
    MenuInputs in;
    in.hasOverlay = !overlay_.isNull();
    in.isListening = model_.pipeline()->isListening();
    in.ownServices = model_.isOnOwnServices();
    // Without an account controller the account fields keep their defaults.
    if (const AccountController* account = model_.account()) {
        in.hasAccount = true;
        in.state = account->state();
        in.info = account->info();
        in.isBusy = account->isBusy();
    }
    return in;
}

void HomeView::refresh()
{
    // The presentation and the menu are compared separately, so a new status text does not rebuild
    // the menu and a change of account does not touch the button.
    const Presentation shown = present(inputs());
    // hasPresentation_ forces the first pass: a first presentation equal to a default one would
    // otherwise never reach the widgets.
    if (!hasPresentation_ || shown != shown_) {
        button_->setText(shown.buttonTitle);
        button_->setSymbol(shown.buttonSymbol);
        // The name changes with the state, so code that looks the button up by name has to expect
        // either of the two.
        button_->setObjectName(shown.buttonObjectName);
        button_->setEnabled(shown.buttonEnabled);
        button_->animateOpacity(shown.buttonOpacity);
        showLine(starting_, shown.startingLine);
        showLine(reason_, shown.reasonLine);
        if (shown.noticeLine)
            notice_->setText(*shown.noticeLine);
        // The row is hidden as a whole, so the icon does not stay behind without its text.
        noticeRow_->setVisible(shown.noticeLine.has_value());
        showLine(status_, shown.statusLine);
        showLine(recovery_, shown.recoveryLine);
        ViewStyle::setTextColor(
            recovery_, shown.recoveryIncomplete ? ViewStyle::orange() : OverlayTheme::appSecondaryText);
        shown_ = shown;
        hasPresentation_ = true;
    }
    const QList<MenuEntry> entries = menuEntries(menuInputs());
    // Rebuilding deletes the menu's actions, even under a user who has it open, so it is done only
    // for a real change. The second test fills a menu that is still empty.
    if (entries != shownEntries_ || menu_->isEmpty())
        rebuildMenu(entries);
}

void HomeView::rebuildMenu(const QList<MenuEntry>& entries)
{
    // Clearing deletes the actions the menu owns, and their connections with them, so repeated
    // rebuilding does not lead to an entry running twice.
    menu_->clear();
    for (const MenuEntry& entry : entries) {
        if (entry.kind == MenuEntry::Kind::separator) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(menuText(entry.title));
        action->setEnabled(entry.enabled);
        if (!entry.toolTip.isEmpty())
            action->setToolTip(entry.toolTip);
        // Copied because `entry` refers into the caller's list, which is gone by the time the
        // action is triggered.
        const MenuEntry::Kind kind = entry.kind;
        if (kind != MenuEntry::Kind::address)
            connect(action, &QAction::triggered, this, [this, kind] { runMenuEntry(kind); });
    }
    shownEntries_ = entries;
}

void HomeView::runMenuEntry(MenuEntry::Kind kind)
{
    // What an entry needs is tested again here, since the overlay or the account may have gone
    // after the menu was built. A callback that was not given makes its entry do nothing.
    switch (kind) {
    case MenuEntry::Kind::workspace:
        if (openWorkspace_)
            openWorkspace_();
        break;
    case MenuEntry::Kind::showHints:
        if (overlay_) {
            overlay_->show();
            model_.hintsShownByUser(false);
        }
        break;
    case MenuEntry::Kind::settings:
        if (openHotkeys_)
            openHotkeys_();
        break;
    case MenuEntry::Kind::signOut:
        if (AccountController* account = model_.account()) {
            // The lambda carries a guarded pointer by value, not the raw one, so signOutOf can
            // notice a controller destroyed before it runs.
            QPointer<AccountController> target(account);
            async::spawn(account, [target] { return signOutOf(target); });
        }
        break;
    case MenuEntry::Kind::ownServices:
        if (ServicesEntry::open)
            ServicesEntry::open();
        break;
    // Listed instead of a default branch, so compilers can warn when a new kind is added and not
    // handled.
    case MenuEntry::Kind::separator:
    case MenuEntry::Kind::address:
        break;
    }
}

void HomeView::startOrStop()
{
    InterviewPipeline* pipeline = model_.pipeline();
    // Goes by the pipeline's present state rather than the button's title, which is only as fresh
    // as the last refresh.
    if (pipeline->isListening()) {
        model_.stopListening();
        // Stopping also puts the hints window away; one that is already hidden is left alone.
        if (overlay_ && overlay_->isVisible())
            overlay_->hide();
        return;
    }
    // Read before the start, which may itself change the answer. Without an overlay, or when no
    // start is possible, the main window stays, and with it the line that gives the reason.
    const bool hideMainWindow = overlay_ && pipeline->canStartListening();
    // An overlay that is already visible is left as it is, its hotkeys hint included. One shown
    // here gets the hint unless the user chose to hide it: hideHotkeysHint() true gives false.
    if (overlay_ && !overlay_->isVisible()) {
        overlay_->show();
        model_.setHotkeysHintVisible(!model_.hideHotkeysHint());
    }
    // Clears the model's message, then asks the pipeline to start.
    model_.startListening();
    // Comes last, after the hints window is up and the start has been requested, and rests on the
    // decision taken before both.
    if (hideMainWindow)
        MainWindow::hideForStart();
}

} // namespace tessary
