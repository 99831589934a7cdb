#include "TessaryUI/Hints/HintsView.h"

#include "Async/Post.h"
#include "Async/TaskHandle.h"
#include "InterviewPipeline/InterviewPipeline.h"
#include "Localization/Localizer.h"
#include "Overlay/OverlayCollapse.h"
#include "Overlay/OverlayResizeGrip.h"
#include "TessaryUI/Hints/CommandBlock.h"
#include "TessaryUI/Hints/HotkeysHintCard.h"
#include "TessaryUI/Hints/PopoverRow.h"
#include "TessaryUI/Hints/TranscriptList.h"
#include "TessaryUI/Model/HotkeyDesktop.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Model/ToastCenter.h"
#include "TessaryUI/Style/ActivitySpinner.h"
#include "TessaryUI/Style/BandedFill.h"
#include "TessaryUI/Style/CopyMenu.h"
#include "TessaryUI/Style/LineLimitedLabel.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/PlainToolTip.h"
#include "TessaryUI/Style/ViewStyle.h"
#include "TessaryUI/Style/WindowDragHandle.h"

#include <QApplication>
#include <QBuffer>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace tessary {

namespace {

QFont systemFont(qreal pixelSize, QFont::Weight weight = QFont::Normal)
{
    QFont font = QApplication::font();
    font.setPixelSize(static_cast<int>(std::lround(pixelSize)));
    font.setWeight(weight);
    return font;
}

QFont withWeight(QFont font, QFont::Weight weight)
{
    font.setWeight(weight);
    return font;
}

void setForeground(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

// Dark whatever the desktop theme: the panel draws white on its own dark fills.
QPalette darkPalette(QPalette palette)
{
    for (auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled }) {
        const QColor front
            = group == QPalette::Disabled ? OverlayTheme::textSecondary : OverlayTheme::textPrimary;
        palette.setColor(group, QPalette::WindowText, front);
        palette.setColor(group, QPalette::Text, front);
        palette.setColor(group, QPalette::ButtonText, front);
        palette.setColor(group, QPalette::BrightText, front);
        palette.setColor(group, QPalette::PlaceholderText, OverlayTheme::textSecondary);
        palette.setColor(group, QPalette::Window, OverlayTheme::pill);
        palette.setColor(group, QPalette::Base, OverlayTheme::codeBlock);
        palette.setColor(group, QPalette::AlternateBase, OverlayTheme::section);
        palette.setColor(group, QPalette::Button, OverlayTheme::pillButton);
        palette.setColor(group, QPalette::ToolTipBase, OverlayTheme::pill);
        palette.setColor(group, QPalette::ToolTipText, OverlayTheme::textPrimary);
        palette.setColor(group, QPalette::Highlight, QColor(10, 132, 255));
        palette.setColor(group, QPalette::HighlightedText, OverlayTheme::textPrimary);
        palette.setColor(group, QPalette::Link, QColor(100, 170, 255));
    }
    return palette;
}

QPixmap symbolOf(const QString& name, int pixelSize, const QColor& color, const QWidget* on)
{
    return ViewStyle::symbolPixmap(name, pixelSize, color, on ? on->devicePixelRatioF() : 1.0);
}

QString rgba(const QColor& color)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

// A plain button: no bezel, white label.
QToolButton* plainButton(QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; color: %1; "
                                         "padding: 0px; } QToolButton:disabled { color: %2; }")
                              .arg(rgba(OverlayTheme::textPrimary), rgba(OverlayTheme::textSecondary)));
    return button;
}

QLabel* plainLabel(const QFont& font, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    setForeground(label, color);
    return label;
}

// A label of at most `lines` lines; the rest runs on in the last one and ends in an ellipsis.
LineLimitedLabel* limitedLabel(int lines, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* label = new LineLimitedLabel(lines, parent);
    label->setFont(font);
    setForeground(label, color);
    return label;
}

// The pill: a capsule that moves the window when its empty parts are dragged.
class PillBar : public WindowDragHandle {
public:
    explicit PillBar(QWidget* parent)
        : WindowDragHandle(parent)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(OverlayTheme::pill);
        const QRectF r = QRectF(rect());
        painter.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
};

// The main block's backdrop: the panel fill in a rounded rectangle.
class MainBlock : public QWidget {
public:
    explicit MainBlock(QWidget* parent)
        : QWidget(parent)
    {
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(OverlayTheme::panel);
        BandedFill::paint(painter, rect(), 16, OverlayTheme::panel, event->region(),
            [&] { painter.drawRoundedRect(QRectF(rect()), 16, 16); });
    }
};

QPixmap rounded(const QPixmap& source, qreal radius)
{
    QPixmap out(source.size());
    out.setDevicePixelRatio(source.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), source.deviceIndependentSize()), radius, radius);
    painter.setClipPath(path);
    painter.drawPixmap(0, 0, source);
    return out;
}

QCoro::Task<> runCaptureArea(QPointer<TessaryModel> model)
{
    if (!model)
        co_return;
    co_await model->captureScreenshot();
}

QCoro::Task<> runCaptureFull(QPointer<TessaryModel> model)
{
    if (!model)
        co_return;
    co_await model->captureFullScreen(false);
}

QCoro::Task<> runReset(QPointer<TessaryModel> model)
{
    if (!model)
        co_return;
    co_await model->resetContext();
}

constexpr int thumbnailHeight = 44;

} // namespace

// MARK: - The listening toggle

HintsListenToggle::HintsListenToggle(std::chrono::milliseconds fade, QWidget* parent)
    : QWidget(parent)
    , fade_(fade)
{
    setFixedSize(22, 22);
    setCursor(Qt::PointingHandCursor);
    setObjectName(QStringLiteral("pill-toggle-listening"));
    animation_ = new QVariantAnimation(this);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress_ = value.toDouble();
        update();
    });
    connect(animation_, &QVariantAnimation::finished, this, [this] {
        progress_ = 1;
        previous_.clear();
        update();
    });
}

void HintsListenToggle::setSymbol(const QString& symbol)
{
    if (symbol == symbol_)
        return;
    previous_ = symbol_;
    symbol_ = symbol;
    animation_->stop();
    if (fade_.count() <= 0 || previous_.isEmpty() || !isVisible()) {
        previous_.clear();
        progress_ = 1;
    } else {
        progress_ = 0;
        animation_->setDuration(static_cast<int>(fade_.count()));
        animation_->start();
    }
    update();
}

QPixmap HintsListenToggle::pixmapOf(const QString& name) const
{
    const QString key = name + QLatin1Char('@') + QString::number(devicePixelRatioF());
    auto found = pixmaps_.constFind(key);
    if (found == pixmaps_.cend())
        found = pixmaps_.insert(key, symbolOf(name, 14, OverlayTheme::textPrimary, this));
    return *found;
}

void HintsListenToggle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal base = isEnabled() ? 1.0 : 0.35;
    auto draw = [&](const QString& name, qreal opacity) {
        const QPixmap pixmap = pixmapOf(name);
        if (pixmap.isNull() || opacity <= 0)
            return;
        const QSizeF size = pixmap.deviceIndependentSize();
        painter.setOpacity(base * opacity);
        painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), pixmap);
    };
    if (!previous_.isEmpty())
        draw(previous_, 1 - progress_);
    draw(symbol_, progress_);
}

void HintsListenToggle::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    pressed_ = true;
    event->accept();
}

void HintsListenToggle::mouseReleaseEvent(QMouseEvent* event)
{
    const bool was = pressed_;
    pressed_ = false;
    if (event->button() == Qt::LeftButton && was && isEnabled()
        && rect().contains(event->position().toPoint())) {
        event->accept();
        emit clicked();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void HintsListenToggle::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange)
        update();
    QWidget::changeEvent(event);
}

// MARK: - The view

HintsView::HintsView(TessaryModel* model, Callback onToggleCollapse, Callback onClose,
    OverlayCollapseState* collapse, OverlayClickThroughState* clickThrough,
    HintsLayout::ShortcutFor shortcutFor, Callback onShowMainWindow, Callback onToggleClickThrough,
    HintsViewTiming timing, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , onToggleCollapse_(std::move(onToggleCollapse))
    , onClose_(std::move(onClose))
    , collapse_(collapse)
    , clickThrough_(clickThrough)
    , shortcutFor_(std::move(shortcutFor))
    , onShowMainWindow_(std::move(onShowMainWindow))
    , onToggleClickThrough_(std::move(onToggleClickThrough))
    , timing_(timing)
{
    setObjectName(QStringLiteral("hints-view"));
    setPalette(darkPalette(palette()));
    setAutoFillBackground(false);

    root_ = new QVBoxLayout(this);
    root_->setContentsMargins(8, 8, 8, 8);
    root_->setSpacing(8);
    buildPill();
    root_->addWidget(pill_, 0, Qt::AlignHCenter);
    buildMainBlock();
    root_->addWidget(mainBlock_, 1);
    root_->addStretch(0); // keeps the pill at the top while collapsed

    if (model_) {
        connect(model_, &TessaryModel::changed, this, &HintsView::scheduleUpdate);
        if (InterviewPipeline* pipeline = model_->pipeline())
            connect(pipeline, &InterviewPipeline::phaseChanged, this, &HintsView::scheduleUpdate);
    }
    if (collapse_)
        connect(collapse_, &OverlayCollapseState::isCollapsedChanged, this, &HintsView::scheduleUpdate);
    if (clickThrough_)
        connect(clickThrough_, &OverlayClickThroughState::isEnabledChanged, this, &HintsView::scheduleUpdate);
    refresh();
}

HintsView::~HintsView() = default;

QString HintsView::listenButtonHelp(
    const InterviewPipeline& pipeline, const HintsLayout::ShortcutFor& shortcutFor)
{
    const HintsLayout::Listening listening { pipeline.phase(), pipeline.isListening(),
        pipeline.canStartListening(), pipeline.listeningUnavailableReason() };
    std::optional<QString> bound;
    if (shortcutFor)
        bound = shortcutFor(OverlayHotkeyAction::toggleListening);
    return HintsLayout::listenButtonHelp(listening, bound);
}

void HintsView::setSettingsShown(bool shown)
{
    if (settingsShown_ == shown)
        return;
    settingsShown_ = shown;
    emit settingsShownChanged(shown);
    updateAnchor();
}

void HintsView::updateAnchor()
{
    anchoredClickThrough_ = clickThrough_ && clickThrough_->isEnabled();
    anchor_->update({ [self = QPointer<HintsView>(this)] { return self && self->settingsShown_; },
        [self = QPointer<HintsView>(this)](bool shown) {
            if (self)
                self->setSettingsShown(shown);
        } });
}

void HintsView::scheduleUpdate()
{
    if (stale_)
        return;
    stale_ = true;
    async::postToMain([self = QPointer<HintsView>(this)] {
        if (self && self->stale_)
            self->refresh();
    });
}

std::optional<QString> HintsView::shortcut(OverlayHotkeyAction action) const
{
    return shortcutFor_ ? shortcutFor_(action) : std::nullopt;
}

// MARK: Building

void HintsView::buildPill()
{
    pill_ = new PillBar(this);
    pill_->setObjectName(QStringLiteral("hints-pill"));
    auto* row = new QHBoxLayout(pill_);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(10);

    collapseButton_ = new QToolButton(pill_);
    collapseButton_->setObjectName(QStringLiteral("pill-collapse"));
    collapseButton_->setFocusPolicy(Qt::NoFocus);
    collapseButton_->setCursor(Qt::PointingHandCursor);
    collapseButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    collapseButton_->setFont(systemFont(11, QFont::DemiBold));
    collapseButton_->setIconSize(QSize(10, 10));
    const int height = QFontMetrics(collapseButton_->font()).height() + 8;
    collapseButton_->setFixedHeight(height);
    collapseButton_->setStyleSheet(
        QStringLiteral("QToolButton { border: none; background: %1; color: %2; border-radius: %3px; "
                       "padding: 4px 10px; }")
            .arg(rgba(OverlayTheme::pillButton), rgba(OverlayTheme::textPrimary))
            .arg(height / 2));
    connect(collapseButton_, &QToolButton::clicked, this, [this] {
        if (onToggleCollapse_)
            onToggleCollapse_();
    });
    row->addWidget(collapseButton_, 0, Qt::AlignVCenter);

    listenToggle_ = new HintsListenToggle(timing_.iconFade, pill_);
    connect(listenToggle_, &HintsListenToggle::clicked, this, &HintsView::toggleListening);
    row->addWidget(listenToggle_, 0, Qt::AlignVCenter);

    pillSpinner_ = new ActivitySpinner(12, OverlayTheme::textPrimary, pill_);
    pillSpinner_->setObjectName(QStringLiteral("pill-answer-spinner"));
    pillSpinner_->setToolTip(Localizer::string("Generating the answer…"));
    pillSpinner_->setAccessibleName(Localizer::string("Generating the answer…"));
    pillSpinner_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    row->addWidget(pillSpinner_, 0, Qt::AlignVCenter);

    badge_ = plainLabel(systemFont(9, QFont::DemiBold), Qt::black, pill_);
    badge_->setObjectName(QStringLiteral("pill-click-through-badge"));
    badge_->setText(HintsLayout::clickThroughBadge());
    // A narrow panel wraps it rather than cutting the way back out of click-through.
    badge_->setWordWrap(true);
    badge_->setAlignment(Qt::AlignCenter);
    QColor orange = ViewStyle::orange();
    orange.setAlphaF(0.85);
    badge_->setStyleSheet(QStringLiteral("QLabel { color: black; background: %1; border-radius: 7px; "
                                         "padding: 2px 6px; }")
                              .arg(rgba(orange)));
    row->addWidget(badge_, 0, Qt::AlignVCenter);

    settingsButton_ = plainButton(pill_);
    settingsButton_->setObjectName(QStringLiteral("pill-settings"));
    settingsButton_->setIcon(
        symbolOf(QStringLiteral("slider.horizontal.3"), 13, OverlayTheme::textPrimary, this));
    settingsButton_->setIconSize(QSize(13, 13));
    settingsButton_->setToolTip(Localizer::string("Settings"));
    settingsButton_->setAccessibleName(Localizer::string("Settings"));
    connect(settingsButton_, &QToolButton::clicked, this, [this] { setSettingsShown(!settingsShown_); });
    anchor_ = new PopoverAnchor(
        settingsButton_, [this] { return settingsContent(); }, timing_.popoverClock);
    row->addWidget(settingsButton_, 0, Qt::AlignVCenter);

    closeButton_ = plainButton(pill_);
    closeButton_->setObjectName(QStringLiteral("pill-close"));
    closeButton_->setIcon(symbolOf(QStringLiteral("xmark"), 12, OverlayTheme::textPrimary, this));
    closeButton_->setIconSize(QSize(12, 12));
    connect(closeButton_, &QToolButton::clicked, this, [this] {
        if (onClose_)
            onClose_();
    });
    row->addWidget(closeButton_, 0, Qt::AlignVCenter);
}

void HintsView::buildMainBlock()
{
    mainBlock_ = new MainBlock(this);
    mainBlock_->setObjectName(QStringLiteral("hints-main-block"));
    auto* column = new QVBoxLayout(mainBlock_);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);

    column->addWidget(buildNotices());

    questionLabel_ = limitedLabel(2, OverlayTheme::headingFont(), OverlayTheme::textPrimary, mainBlock_);
    questionLabel_->setObjectName(QStringLiteral("last-question"));
    questionLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    installCopyMenu(questionLabel_);
    column->addWidget(questionLabel_);

    feed_ = new TranscriptList(model_ ? model_->chatItems() : QList<ChatItem>(),
        model_ ? model_->followTranscript() : false, mainBlock_);
    feed_->setMinimumHeight(80);
    column->addWidget(feed_, 1);

    column->addWidget(buildStrip());
    column->addWidget(buildActionRow());

    const struct {
        OverlayResizeGrip::Axes axes;
        bool mark;
        const char* help;
        const char* name;
    } grips[] = {
        { OverlayResizeGrip::Axis::horizontal, false, "Drag to change the window width", "grip-width" },
        { OverlayResizeGrip::Axis::vertical, false, "Drag to change the window height", "grip-height" },
        { OverlayResizeGrip::Axis::both, true, "Drag to resize the window", "grip-corner" },
    };
    for (const auto& g : grips) {
        auto* grip = new OverlayResizeGrip(g.axes, g.mark, mainBlock_);
        grip->setObjectName(QString::fromLatin1(g.name));
        grip->setToolTip(Localizer::string(g.help));
        grip->setAccessibleName(Localizer::string(g.help));
        grips_.append(grip);
    }
    mainBlock_->installEventFilter(this);
}

QWidget* HintsView::buildNotices()
{
    auto* group = new QWidget(mainBlock_);
    group->setObjectName(QStringLiteral("hints-notices"));
    auto* column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    const QFont caption = OverlayTheme::captionFont();
    const int iconSize = QFontMetrics(caption).height();

    auto iconRow
        = [&](QLabel*& icon, QLabel*& label, const QFont& font, const QColor& color, const QString& name) {
              auto* rowWidget = new QWidget(group);
              auto* row = new QHBoxLayout(rowWidget);
              row->setContentsMargins(0, 0, 0, 0);
              row->setSpacing(6);
              icon = new QLabel(rowWidget);
              icon->setPixmap(symbolOf(name, iconSize, color, this));
              icon->setFixedWidth(iconSize);
              row->addWidget(icon, 0, Qt::AlignTop);
              label = plainLabel(font, color, rowWidget);
              label->setWordWrap(true);
              row->addWidget(label, 1);
              column->addWidget(rowWidget);
              return rowWidget;
          };
    unavailableRow_ = iconRow(unavailableIcon_, unavailableLabel_, caption, OverlayTheme::textSecondary,
        QStringLiteral("info.circle"));
    unavailableLabel_->setObjectName(QStringLiteral("unavailable-reason"));
    noticeRow_ = iconRow(noticeIcon_, noticeLabel_, withWeight(caption, QFont::Medium), ViewStyle::orange(),
        QStringLiteral("exclamationmark.triangle.fill"));
    noticeLabel_->setObjectName(QStringLiteral("pipeline-notice"));

    auto* statusRow = new QWidget(group);
    auto* status = new QHBoxLayout(statusRow);
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(8);
    statusSpinner_ = new ActivitySpinner(14, OverlayTheme::textPrimary, statusRow);
    statusSpinner_->setObjectName(QStringLiteral("status-spinner"));
    status->addWidget(statusSpinner_, 0, Qt::AlignVCenter);
    statusLabel_ = limitedLabel(2, caption, OverlayTheme::textSecondary, statusRow);
    statusLabel_->setObjectName(QStringLiteral("status-label"));
    installCopyMenu(statusLabel_);
    status->addWidget(statusLabel_, 1);
    column->addWidget(statusRow);
    // A capture's failure may end in a command to run: whole, to be copied, not cut with the line above.
    statusCommand_ = new CommandBlock(group);
    statusCommand_->hide();
    column->addWidget(statusCommand_);

    errorLabel_ = limitedLabel(3, caption, ViewStyle::red(), group);
    errorLabel_->setObjectName(QStringLiteral("answer-error"));
    column->addWidget(errorLabel_);
    return group;
}

QWidget* HintsView::buildStrip()
{
    strip_ = new QWidget(mainBlock_);
    strip_->setObjectName(QStringLiteral("screenshot-strip"));
    auto* column = new QVBoxLayout(strip_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    stripScroll_ = new QScrollArea(strip_);
    stripScroll_->setFrameShape(QFrame::NoFrame);
    stripScroll_->setFixedHeight(48);
    stripScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    stripScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    stripScroll_->setWidgetResizable(true);
    stripScroll_->setStyleSheet(QStringLiteral(
        "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; } "
        "QScrollBar:horizontal { height: 4px; background: transparent; margin: 0px; } "
        "QScrollBar::handle:horizontal { background: rgba(255, 255, 255, 90); border-radius: 2px; min-width: "
        "20px; } "
        "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0px; } "
        "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: transparent; }"));
    auto* row = new QWidget(stripScroll_);
    row->setAutoFillBackground(false);
    thumbnailRow_ = new QHBoxLayout(row);
    thumbnailRow_->setContentsMargins(0, 0, 0, 0);
    thumbnailRow_->setSpacing(8);
    thumbnailRow_->addStretch(1);
    stripScroll_->setWidget(row);
    column->addWidget(stripScroll_);

    caption_ = plainLabel(OverlayTheme::captionFont(), OverlayTheme::textSecondary, strip_);
    caption_->setObjectName(QStringLiteral("screenshot-caption"));
    column->addWidget(caption_);
    return strip_;
}

QWidget* HintsView::buildActionRow()
{
    actionRow_ = new QWidget(mainBlock_);
    actionRow_->setObjectName(QStringLiteral("action-row"));
    auto* row = new QHBoxLayout(actionRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addStretch(1);
    const QFont font = withWeight(OverlayTheme::captionFont(), QFont::Medium);
    bool first = true;
    for (HintsLayout::Action action : HintsLayout::actions) {
        if (!first) {
            auto* separator
                = plainLabel(OverlayTheme::captionFont(), OverlayTheme::textSecondary, actionRow_);
            separator->setText(HintsLayout::actionSeparator());
            separator->setObjectName(QStringLiteral("action-separator"));
            row->addWidget(separator, 0, Qt::AlignVCenter);
        }
        first = false;
        const HintsLayout::ActionButton entry = HintsLayout::actionButton(action, std::nullopt);
        auto* button = plainButton(actionRow_);
        button->setObjectName(entry.objectName);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setFont(font);
        button->setText(entry.title);
        button->setAccessibleName(entry.title);
        const int size = QFontMetrics(font).height();
        button->setIcon(symbolOf(entry.icon, size, OverlayTheme::textPrimary, this));
        button->setIconSize(QSize(size, size));
        connect(button, &QToolButton::clicked, this,
            action == HintsLayout::Action::capture ? &HintsView::captureArea : &HintsView::captureFullScreen);
        actionButtons_.append(button);
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
    row->addStretch(1);
    return actionRow_;
}

QWidget* HintsView::settingsContent()
{
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("hints-settings"));
    content->setFixedWidth(250);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(2);
    const bool clickThrough = clickThrough_ && clickThrough_->isEnabled();
    const QPointer<HintsView> self(this);
    column->addWidget(new PopoverRow(
        Localizer::string("New task (reset context)"), QStringLiteral("arrow.counterclockwise"),
        [self] {
            if (!self)
                return;
            self->setSettingsShown(false);
            self->resetContext();
        },
        content));
    column->addWidget(new PopoverRow(
        HintsLayout::clickThroughRowTitle(clickThrough), QStringLiteral("cursorarrow.click"),
        [self] {
            if (!self)
                return;
            self->setSettingsShown(false);
            if (self->onToggleClickThrough_)
                self->onToggleClickThrough_();
        },
        content));
    column->addSpacing(2);
    auto* divider = new QFrame(content);
    divider->setFrameShape(QFrame::NoFrame);
    divider->setFixedHeight(1);
    divider->setAutoFillBackground(true);
    QPalette palette = divider->palette();
    QColor line = OverlayTheme::textPrimary;
    line.setAlphaF(0.2);
    palette.setColor(QPalette::Window, line);
    divider->setPalette(palette);
    column->addWidget(divider);
    column->addSpacing(2);
    column->addWidget(new PopoverRow(
        Localizer::string("Open main window"), QStringLiteral("macwindow"),
        [self] {
            if (!self)
                return;
            self->setSettingsShown(false);
            if (self->onShowMainWindow_)
                self->onShowMainWindow_();
        },
        content));
    return content;
}

// MARK: Placing the floating parts

bool HintsView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == mainBlock_ && event->type() == QEvent::Resize)
        placeGrips();
    return QWidget::eventFilter(watched, event);
}

void HintsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (shownOnce_ || !model_)
        return;
    shownOnce_ = true;
    // The count at first show is old news: only later raises close the popover.
    if (HintsCommands* commands = model_->hintsCommands())
        connect(commands, &HintsCommands::dismissTokenChanged, this, [this] { setSettingsShown(false); });
}

void HintsView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeHintCard();
}

void HintsView::placeGrips()
{
    const int w = mainBlock_->width();
    const int h = mainBlock_->height();
    grips_[0]->setGeometry(w - 8, 24, 8, std::max(0, h - 48));
    grips_[1]->setGeometry(24, h - 8, std::max(0, w - 48), 8);
    grips_[2]->setGeometry(w - 22, h - 22, 22, 22);
    for (OverlayResizeGrip* grip : grips_)
        grip->raise();
}

void HintsView::placeHintCard()
{
    if (!hintCard_)
        return;
    // Centred, at most 300 wide, 12 from every edge.
    const int margin = 12;
    // The full 300 where the window has it: the action titles are the card's longest lines.
    const int w = std::max(0, std::min(300, width() - 2 * margin));
    const int wanted
        = hintCard_->hasHeightForWidth() ? hintCard_->heightForWidth(w) : hintCard_->sizeHint().height();
    const int h = std::max(0, std::min(wanted, height() - 2 * margin));
    hintCard_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

// MARK: Updating

void HintsView::refresh()
{
    stale_ = false;
    if (!model_)
        return;
    const bool collapsed = collapse_ && collapse_->isCollapsed();
    const bool clickThrough = clickThrough_ && clickThrough_->isEnabled();
    const HintsLayout::Parts parts
        = HintsLayout::parts(collapsed, clickThrough, model_->hotkeysHintVisible());

    refreshPill(collapsed, clickThrough);
    mainBlock_->setVisible(parts.mainBlock);
    if (parts.mainBlock)
        refreshMainBlock();

    if (parts.toasts && !toastStack_ && model_->toasts()) {
        toastStack_ = new ToastStackView(model_->toasts(), this);
        toastStack_->setObjectName(QStringLiteral("hints-toasts"));
        if (hintCard_)
            hintCard_->raise();
    } else if (!parts.toasts && toastStack_) {
        delete toastStack_;
        toastStack_ = nullptr;
    }
    refreshHintCard(parts.hintCard);
    // The popover's content reads only the click-through flag: refreshed when it changes, not per token.
    if (anchoredClickThrough_ != clickThrough)
        updateAnchor();
}

void HintsView::refreshPill(bool collapsed, bool clickThrough)
{
    // Touched only when the flag changes: a streamed token must not re-render icons.
    if (shownCollapsed_ != collapsed) {
        shownCollapsed_ = collapsed;
        collapseButton_->setText(HintsLayout::collapseTitle(collapsed));
        collapseButton_->setIcon(
            symbolOf(HintsLayout::collapseIcon(collapsed), 10, OverlayTheme::textPrimary, this));
        collapseButton_->setToolTip(HintsLayout::collapseHelp(collapsed));
        collapseButton_->setAccessibleName(HintsLayout::collapseTitle(collapsed));
    }

    InterviewPipeline* pipeline = model_->pipeline();
    const HintsLayout::Listening listening { pipeline->phase(), pipeline->isListening(),
        pipeline->canStartListening(), pipeline->listeningUnavailableReason() };
    const QString help
        = HintsLayout::listenButtonHelp(listening, shortcut(OverlayHotkeyAction::toggleListening));
    listenToggle_->setSymbol(HintsLayout::listenIcon(listening.phase));
    listenToggle_->setEnabled(HintsLayout::listenEnabled(listening));
    listenToggle_->setToolTip(help);
    listenToggle_->setAccessibleName(help);

    pillSpinner_->setVisible(pipeline->answer()->isGenerating());
    badge_->setVisible(clickThrough);

    const QString close = HintsLayout::closeHelp(shortcut(OverlayHotkeyAction::toggleVisibility));
    closeButton_->setToolTip(close);
    closeButton_->setAccessibleName(close);
}

void HintsView::refreshMainBlock()
{
    InterviewPipeline* pipeline = model_->pipeline();
    AnswerRunner* runner = pipeline->answer();
    const std::optional<QString> reason = pipeline->listeningUnavailableReason();
    const bool captureFailed = !model_->message().isEmpty() && model_->isMessageAnError();
    QStringList noticeLines;
    if (const std::optional<QString>& own = model_->panelNotice())
        noticeLines << *own;
    if (!pipeline->notice().isEmpty())
        noticeLines << pipeline->notice();
    const QList<HintsLayout::Notice> notices = HintsLayout::notices({ reason, noticeLines.join(u'\n'),
        model_->status(), runner->isGenerating(), runner->errorMessage(), captureFailed });
    bool unavailable = false;
    bool notice = false;
    bool error = false;
    bool command = false;
    for (const HintsLayout::Notice& line : notices) {
        switch (line.kind) {
        case HintsLayout::Notice::Kind::unavailable:
            unavailable = true;
            unavailableLabel_->setText(line.text);
            break;
        case HintsLayout::Notice::Kind::notice:
            notice = true;
            noticeLabel_->setText(line.text);
            break;
        case HintsLayout::Notice::Kind::status:
            statusLabel_->setFullText(line.text);
            // Empty when the line has none: the block forgets a copy once its command has gone.
            command = !line.command.isEmpty();
            statusCommand_->setCommand(line.command);
            // The secondary colour is too faint over a light desktop for a failure the user must read.
            if (const QColor color = line.failure ? OverlayTheme::textPrimary : OverlayTheme::textSecondary;
                statusLabel_->palette().color(QPalette::WindowText) != color)
                setForeground(statusLabel_, color);
            statusSpinner_->setVisible(line.spinner);
            break;
        case HintsLayout::Notice::Kind::error:
            error = true;
            errorLabel_->setFullText(line.text);
            break;
        }
    }
    unavailableRow_->setVisible(unavailable);
    noticeRow_->setVisible(notice);
    errorLabel_->setVisible(error);
    statusCommand_->setVisible(command);

    const std::optional<QString> question = HintsLayout::questionLine(pipeline->questions());
    if (question)
        questionLabel_->setFullText(*question);
    questionLabel_->setVisible(question.has_value());

    const QList<ChatItem> items = model_->chatItems();
    if (items != feed_->lines())
        feed_->setLines(items);
    feed_->setFollow(model_->followTranscript());

    refreshStrip();

    const std::optional<QString> full = shortcut(OverlayHotkeyAction::captureFullScreen);
    for (qsizetype i = 0; i < actionButtons_.size(); ++i)
        actionButtons_[i]->setToolTip(HintsLayout::actionButton(HintsLayout::actions[i], full).help);
}

QPixmap HintsView::thumbnailFor(const QUuid& id, const QByteArray& jpeg)
{
    if (const auto found = decoded_.constFind(id); found != decoded_.cend())
        return *found;
    QBuffer buffer;
    buffer.setData(jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const qreal ratio = devicePixelRatioF();
    const QSize full = reader.size();
    QPixmap pixmap;
    if (full.isValid() && full.height() > 0) {
        // Decoded at the strip's size: a queued shot can be 2400 pixels wide.
        const int height = static_cast<int>(std::lround(thumbnailHeight * ratio));
        const int width
            = std::max(1, static_cast<int>(std::lround(double(full.width()) * height / full.height())));
        reader.setScaledSize(QSize(width, height));
        const QImage image = reader.read();
        if (!image.isNull()) {
            pixmap = QPixmap::fromImage(image);
            pixmap.setDevicePixelRatio(ratio);
            pixmap = rounded(pixmap, 4);
        }
    }
    decoded_.insert(id, pixmap);
    return pixmap;
}

void HintsView::refreshStrip()
{
    const QList<Screenshot>& shots = model_->screenshots();
    strip_->setVisible(!shots.isEmpty());
    QList<QUuid> ids;
    ids.reserve(shots.size());
    for (const Screenshot& shot : shots)
        ids.append(shot.id);
    if (ids != thumbnailIds_) {
        for (QLabel* label : thumbnails_)
            delete label;
        thumbnails_.clear();
        QHash<QUuid, QPixmap> kept;
        for (const Screenshot& shot : shots) {
            const QPixmap pixmap = thumbnailFor(shot.id, shot.jpeg);
            kept.insert(shot.id, pixmap);
            auto* label = new QLabel(stripScroll_->widget());
            label->setObjectName(QStringLiteral("screenshot-thumbnail"));
            label->setAccessibleName(shot.name);
            label->setToolTip(shot.name);
            PlainToolTip::install(label);
            if (!pixmap.isNull()) {
                label->setPixmap(pixmap);
                label->setFixedSize(pixmap.deviceIndependentSize().toSize());
            }
            label->setVisible(!pixmap.isNull());
            thumbnailRow_->insertWidget(thumbnailRow_->count() - 1, label, 0, Qt::AlignVCenter);
            thumbnails_.append(label);
        }
        decoded_ = std::move(kept);
        thumbnailIds_ = ids;
    }
    caption_->setText(HintsLayout::screenshotCaption(shots.size(), model_->attachedCount()));
}

void HintsView::refreshHintCard(bool shown)
{
    if (!shown) {
        delete hintCard_;
        hintCard_ = nullptr;
        return;
    }
    if (hintCard_) {
        hintCard_->refresh();
        return;
    }
    hintCard_ = new HotkeysHintCard(model_, shortcutFor_, this);
    hintCard_->setObjectName(QStringLiteral("hotkeys-hint-popup"));
    // Its desktop line changes with GNOME's shortcuts (the card follows them first), and its height with it.
    connect(&GnomeShortcutsState::shared(), &GnomeShortcutsState::addedChanged, hintCard_,
        [this] { placeHintCard(); });
    placeHintCard();
    hintCard_->show();
    hintCard_->raise();
}

// MARK: Actions

void HintsView::toggleListening()
{
    if (!model_)
        return;
    InterviewPipeline* pipeline = model_->pipeline();
    if (pipeline->isListening())
        model_->stopListening();
    else
        model_->startListening(); // clears the message, then asks the pipeline, which refuses unless idle
}

void HintsView::captureArea()
{
    if (model_)
        async::spawn(model_, [m = model_] { return runCaptureArea(m); });
}

void HintsView::captureFullScreen()
{
    if (model_)
        async::spawn(model_, [m = model_] { return runCaptureFull(m); });
}

void HintsView::resetContext()
{
    if (model_)
        async::spawn(model_, [m = model_] { return runReset(m); });
}

} // namespace tessary
