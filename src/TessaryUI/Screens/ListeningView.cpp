/*
 * Builds the listening tab: buttons and notices on top, then the audio source rows, the permission
 * or mock line and the pipeline's issues. Button clicks go straight to TessaryModel, and its
 * changed signal makes the controls and the sources panel read the pipeline again through their
 * sync() methods. Widgets are mostly made once and then updated or hidden, while the permission
 * and issue lists are rebuilt only when their content differs from what was last shown. A timer
 * that runs while the sources panel is visible refreshes the permission monitor. The sync()
 * methods dereference the model's pipeline, so it must exist before these widgets are built.
 */
#include "TessaryUI/Screens/ListeningView.h"

#include "Config/AppConfig.h"
#include "InterviewPipeline/AnswerRunner.h"
#include "InterviewPipeline/InterviewPipeline.h"
#include "InterviewPipeline/PermissionHints.h"
#include "Localization/Localizer.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Style/AppButtons.h"
#include "TessaryUI/Style/LineLimitedLabel.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tessary {

namespace {

using ViewStyle::TextStyle;

// Plain text format keeps messages that contain markup characters literal: "<b>" is shown as typed
// instead of being read as a tag.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent, bool wrap = true)
{
    auto* result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    result->setWordWrap(wrap);
    result->setFont(font);
    ViewStyle::setTextColor(result, color);
    return result;
}

// The pixmap is made for the parent's device pixel ratio at the time of the call, while the
// label's fixed size stays in logical pixels.
QLabel* iconLabel(const QString& symbol, const QColor& color, int size, QWidget* parent)
{
    auto* icon = new QLabel(parent);
    icon->setPixmap(ViewStyle::symbolPixmap(symbol, size, color, parent->devicePixelRatioF()));
    icon->setFixedSize(size, size);
    return icon;
}

// An icon beside a wrapping text, the icon level with the first line.
QWidget* iconLine(const QString& symbol, const QColor& iconColor, QLabel* text, QWidget* parent)
{
    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // One line of the text's own font sets the icon size, so the icon follows whichever font the
    // caller gave the label.
    const int size = QFontMetrics(text->font()).height();
    row->addWidget(iconLabel(symbol, iconColor, size, line), 0, Qt::AlignTop);
    // The caller made the label under another parent. Moving it under the line means that deleting
    // the line deletes the text too, which the list rebuilds below rely on.
    text->setParent(line);
    row->addWidget(text, 1);
    return line;
}

// A wrapping label that asks for its whole text on one line, so that a row gives it all the room it has
// before wrapping it; a plain wrapping label asks for a guessed width and wraps early.
class FlowLabel : public QLabel {
public:
    FlowLabel(const QFont& font, const QColor& color, QWidget* parent)
        : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setFont(font);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
        ViewStyle::setTextColor(this, color);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }

    // Measures the text as a single line and adds the margins plus one spare pixel: a text 200
    // pixels wide without margins asks for 201. The height is then the one the label needs at that
    // width.
    QSize sizeHint() const override
    {
        const QMargins m = contentsMargins();
        const int width = QFontMetrics(font()).horizontalAdvance(text()) + m.left() + m.right() + 1;
        return { width, heightForWidth(width) };
    }
    QSize minimumSizeHint() const override
    {
        // Lets the layout squeeze the label down to 60 pixels, or to its full text if that is
        // narrower: a hint of 201 gives 60, a hint of 41 stays 41. The height is taken at the
        // reduced width, so it allows for the extra wrapped lines.
        const int width = std::min(sizeHint().width(), 60);
        return { width, heightForWidth(width) };
    }
};

// The sync methods run on every model change, so a label whose text is already right is left
// alone.
void setTextIfChanged(QLabel* label, const QString& text)
{
    if (label->text() != text)
        label->setText(text);
}

// The filled state circle; its colour is the palette's window colour.
class StateCircle : public QWidget {
public:
    explicit StateCircle(QWidget* parent)
        : QWidget(parent)
    {
        setFixedSize(10, 10);
    }

    void setColor(const QColor& color)
    {
        // An unchanged colour returns early, which saves a palette change and a repaint on each
        // status update that keeps the same state.
        if (palette().color(QPalette::Window) == color)
            return;
        QPalette p = palette();
        p.setColor(QPalette::Window, color);
        setPalette(p);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Window));
        // With no pen the ellipse is fill only and takes the whole fixed 10 by 10 rectangle.
        painter.drawEllipse(rect());
    }
};

// Full width of the meter's range; the level is drawn with no further scaling.
constexpr int meterRange = 1000;

} // namespace

// --- SourceRow ------------------------------------------------------------------------------------------

QString SourceRow::stateText(const SourceState& state)
{
    // There is no default case, so a compiler that checks enum switches can point out a kind added
    // later. The empty string after the switch covers a value outside the listed kinds.
    switch (state.kind) {
    case SourceState::Kind::off:
        return Localizer::string("disabled in the config");
    case SourceState::Kind::idle:
        return Localizer::string("not running");
    case SourceState::Kind::starting:
        return Localizer::string("starting…");
    case SourceState::Kind::running:
        return Localizer::string("listening");
    case SourceState::Kind::stopped:
        return Localizer::string("stopped");
    case SourceState::Kind::failed:
        // Only this case uses the state's message; the other texts depend on the kind alone.
        return Localizer::string(QStringLiteral("error: %1$@"), { state.message });
    }
    return {};
}

QColor SourceRow::circleColor(SourceState::Kind kind)
{
    // Off, idle and stopped share gray, so only the state text beside the circle tells them apart.
    switch (kind) {
    case SourceState::Kind::off:
    case SourceState::Kind::idle:
    case SourceState::Kind::stopped:
        return ViewStyle::gray();
    case SourceState::Kind::starting:
        return ViewStyle::yellow();
    case SourceState::Kind::running:
        return ViewStyle::green();
    case SourceState::Kind::failed:
        return ViewStyle::red();
    }
    return ViewStyle::gray();
}

SourceRow::SourceRow(AudioSourceKind kind, SourceStatus status, QWidget* parent)
    : QWidget(parent)
    , kind_(kind)
    , status_(std::move(status))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    circle_ = new StateCircle(this);
    row->addWidget(circle_, 0, Qt::AlignVCenter);

    const QString title = PermissionHints::title(kind_);
    title_ = label(
        title, ViewStyle::font(TextStyle::body, QFont::Medium), ViewStyle::primaryLabel(), this, false);
    // A fixed title width makes the meters of stacked rows start in the same column, whatever the
    // titles' lengths.
    title_->setFixedWidth(110);
    row->addWidget(title_, 0, Qt::AlignVCenter);

    meter_ = new QProgressBar(this);
    meter_->setRange(0, meterRange);
    meter_->setTextVisible(false);
    meter_->setFixedSize(90, 6);
    meter_->setStyleSheet(QStringLiteral("QProgressBar { background: rgba(255, 255, 255, 28); border: none;"
                                         " border-radius: 3px; }"
                                         "QProgressBar::chunk { background: #0a84ff; border-radius: 3px; }"));
    meter_->setAccessibleName(Localizer::string(QStringLiteral("Audio level: %1$@"), { title }));
    row->addWidget(meter_, 0, Qt::AlignVCenter);

    const QFont callout = ViewStyle::font(TextStyle::callout);
    // The icon is as tall as a line of the callout font, the font of the texts that follow it in
    // the row.
    speaking_
        = iconLabel(QStringLiteral("waveform"), ViewStyle::green(), QFontMetrics(callout).height(), this);
    speaking_->setToolTip(Localizer::string("Speaking"));
    row->addWidget(speaking_, 0, Qt::AlignVCenter);

    state_ = new LineLimitedLabel(2, this);
    state_->setFont(callout);
    ViewStyle::setTextColor(state_, ViewStyle::secondaryLabel());
    row->addWidget(state_, 0, Qt::AlignVCenter);

    recognition_ = new FlowLabel(callout, ViewStyle::secondaryLabel(), this);
    row->addWidget(recognition_, 0, Qt::AlignVCenter);
    row->addStretch(1);

    // sync() is called directly because setStatus() would return early: the status given to the
    // constructor is already the stored one.
    sync();
}

// Stores and shows a new status. An equal one changes nothing, so the panel can pass the status on
// every model change without checking it first.
void SourceRow::setStatus(SourceStatus status)
{
    if (status == status_)
        return;
    status_ = std::move(status);
    sync();
}

void SourceRow::sync()
{
    // The member is a plain QWidget pointer because StateCircle is local to this source file. The
    // cast holds as long as the constructor creates circle_ as a StateCircle.
    static_cast<StateCircle*>(circle_)->setColor(circleColor(status_.state.kind));
    const bool running = status_.state.kind == SourceState::Kind::running;
    // The level counts only while the source runs, so a leftover value cannot keep the meter up
    // after a stop. It is then clamped and scaled to the meter's 1000 steps: 0.5 gives 500, 1.3 is
    // cut to 1.0 and gives 1000, and 0.5 on a stopped source gives 0.
    const double level = running ? std::clamp(status_.level, 0.0, 1.0) : 0.0;
    meter_->setValue(static_cast<int>(std::lround(level * meterRange)));
    speaking_->setVisible(status_.speaking);
    const QString state = stateText(status_.state);
    // The minimum width set below is the text's one-line width plus 2, capped at 160: a text of
    // 100 pixels reserves 102, one of 300 reserves 160.
    state_->setFullText(state);
    // The state keeps room for its text on one line (at most a third of a wide row); the recognition text
    // beside it wraps instead.
    state_->setMinimumWidth(std::min(QFontMetrics(state_->font()).horizontalAdvance(state) + 2, 160));
    // An absent recognition status hides the label and leaves its old text in place; the text is
    // written again whenever a status is present.
    recognition_->setVisible(status_.sttStatus.has_value());
    if (status_.sttStatus)
        setTextIfChanged(
            recognition_, Localizer::string(QStringLiteral("· recognition: %1$@"), { *status_.sttStatus }));
}

// --- ListenControls -------------------------------------------------------------------------------------

ListenControls::ListenControls(TessaryModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);

    auto* buttons = new QHBoxLayout;
    start_ = new QPushButton(Localizer::string("Start listening"), this);
    start_->setObjectName(QStringLiteral("start-listening"));
    AppButtons::styleProminent(start_, AppButtons::Size::regular);
    stopListening_ = new QPushButton(Localizer::string("Stop"), this);
    stopListening_->setObjectName(QStringLiteral("stop-listening"));
    answer_ = new QPushButton(Localizer::string("Answer the last utterance"), this);
    stopAnswer_ = new QPushButton(Localizer::string("Stop"), this);
    stopAnswer_->setObjectName(QStringLiteral("stop-answer"));
    stopAnswer_->setToolTip(Localizer::string("Stops answer generation; listening continues"));
    // Start is the only prominent button; the other three share the bordered style.
    for (QPushButton* button : { stopListening_, answer_, stopAnswer_ })
        AppButtons::styleBordered(button, AppButtons::Size::regular);
    for (QPushButton* button : { start_, stopListening_, answer_, stopAnswer_ })
        buttons->addWidget(button, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    stack->addLayout(buttons);

    const QFont callout = ViewStyle::font(TextStyle::callout);
    // The reason and notice labels start empty and get their text in sync(), which also decides
    // whether their lines are visible.
    reasonLabel_ = label({}, callout, ViewStyle::secondaryLabel(), this);
    reasonLine_ = iconLine(QStringLiteral("info.circle"), ViewStyle::secondaryLabel(), reasonLabel_, this);
    stack->addWidget(reasonLine_);
    idle_ = label(Localizer::string("Nothing is listened to until the button is pressed."), callout,
        ViewStyle::secondaryLabel(), this);
    stack->addWidget(idle_);
    noticeLabel_ = label({}, ViewStyle::font(TextStyle::callout, QFont::Medium), ViewStyle::orange(), this);
    noticeLine_
        = iconLine(QStringLiteral("exclamationmark.triangle.fill"), ViewStyle::orange(), noticeLabel_, this);
    stack->addWidget(noticeLine_);

    connect(start_, &QPushButton::clicked, &model_, &TessaryModel::startListening);
    connect(stopListening_, &QPushButton::clicked, &model_, &TessaryModel::stopListening);
    connect(answer_, &QPushButton::clicked, &model_, &TessaryModel::answerLastUtterance);
    connect(stopAnswer_, &QPushButton::clicked, &model_, &TessaryModel::stopAnswer);
    connect(&model_, &TessaryModel::changed, this, &ListenControls::sync);
    sync();
}

// Brings all buttons and lines in step with the pipeline. It stores no state of its own, so
// calling it again at any time is harmless to the display.
void ListenControls::sync()
{
    const InterviewPipeline& pipeline = *model_.pipeline();
    const bool listening = pipeline.isListening();
    // Start and Stop swap places through visibility, while being enabled is a separate matter:
    // Start can be visible but disabled when the pipeline cannot start listening.
    start_->setVisible(!listening);
    start_->setEnabled(pipeline.canStartListening());
    stopListening_->setVisible(listening);
    // This follows answer generation, not listening, so an answer can still be stopped after
    // listening has ended.
    stopAnswer_->setEnabled(pipeline.answer()->isGenerating());

    const std::optional<QString> reason = pipeline.listeningUnavailableReason();
    if (reason)
        setTextIfChanged(reasonLabel_, *reason);
    reasonLine_->setVisible(reason.has_value());
    // The idle line claims that nothing is being listened to, so it is also held back during the
    // stopping phase, when isListening() may already be false. A reason replaces it as well, so
    // the two are not shown together.
    idle_->setVisible(!reason && !listening && pipeline.phase() != ListeningPhase::stopping);

    const QString& notice = pipeline.notice();
    // An empty notice only hides the line. The label keeps its last text until a new notice
    // arrives.
    if (!notice.isEmpty())
        setTextIfChanged(noticeLabel_, notice);
    noticeLine_->setVisible(!notice.isEmpty());
}

// --- SourcesPanel ---------------------------------------------------------------------------------------

SourcesPanel::Body SourcesPanel::body(const AppConfig& config)
{
    // Without a speech-to-text section there is no provider to read, so this test has to come
    // before the dereference below.
    if (!config.stt)
        return Body::nothing;
    return config.stt->provider == STTProvider::mock ? Body::mockLine : Body::permissions;
}

SourcesPanel::PermissionLine SourcesPanel::permissionRow(const QString& title, PermissionMonitor::State state)
{
    // Only the authorized state gets the green check mark. Any other state gets the orange mark,
    // and the monitor's own title for the state says which one it is.
    const bool granted = state == PermissionMonitor::State::authorized;
    return { granted ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.circle"),
        granted ? ViewStyle::green() : ViewStyle::orange(),
        title + QStringLiteral(": ") + PermissionMonitor::title(state) };
}

// Returns the lines in display order: the system audio line, if that source is enabled, then the
// screen line, which is always there. With systemAudio false the result is the screen line alone.
QList<SourcesPanel::PermissionLine> SourcesPanel::permissionRows(
    bool systemAudio, SystemAudioBackend backend, PermissionMonitor::State screen)
{
    QList<PermissionLine> lines;
    if (systemAudio) {
        switch (backend) {
        case SystemAudioBackend::pulseAudio:
            // The monitor of the default output needs no grant on this desktop.
            lines.append({ QStringLiteral("checkmark.circle.fill"), ViewStyle::green(),
                Localizer::string(
                    "System audio: recorded from the monitor of the default output; no permission "
                    "needed.") });
            break;
        }
    }
    // Nothing here can be granted in a settings pane, so the line has neither button nor caption.
    lines.append(permissionRow(Localizer::string("Screen recording (area screenshots only)"), screen));
    return lines;
}

SourcesPanel::SourcesPanel(TessaryModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    stack->addWidget(label(Localizer::string("Audio sources"), ViewStyle::font(TextStyle::headline),
        ViewStyle::primaryLabel(), this));

    // The fixed list of kinds shown: the system audio alone.
    for (AudioSourceKind kind : { AudioSourceKind::system }) {
        auto* row = new SourceRow(kind, SourceStatus(), this);
        // The row is owned by the panel as its parent; rows_ only points to it so that sync() can
        // hand it its status.
        rows_.append(row);
        stack->addWidget(row);
    }

    const QFont callout = ViewStyle::font(TextStyle::callout);
    mockLine_ = iconLine(QStringLiteral("testtube.2"), ViewStyle::secondaryLabel(),
        label(Localizer::string("stt.provider = mock: no audio is captured, no permissions needed."), callout,
            ViewStyle::secondaryLabel(), this),
        this);
    stack->addWidget(mockLine_);

    // The block and its layout stay for the panel's lifetime. syncPermissions() replaces only the
    // lines inside, so the block keeps its place in the stack.
    permissionBlock_ = new QWidget(this);
    permissionLayout_ = new QVBoxLayout(permissionBlock_);
    permissionLayout_->setContentsMargins(0, 0, 0, 0);
    permissionLayout_->setSpacing(4);
    stack->addWidget(permissionBlock_);

    issuesBlock_ = new QWidget(this);
    issuesLayout_ = new QVBoxLayout(issuesBlock_);
    issuesLayout_->setContentsMargins(0, 0, 0, 0);
    issuesLayout_->setSpacing(8);
    stack->addWidget(issuesBlock_);

    // The timer is only set up here. showEvent() starts it and hideEvent() stops it, so a panel
    // that is not visible does not poll.
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setInterval(std::chrono::seconds(2));
    connect(refreshTimer_, &QTimer::timeout, this, [this] { model_.permissions()->refresh(); });

    connect(&model_, &TessaryModel::changed, this, &SourcesPanel::sync);
    sync();
}

// The new period also applies to a timer that is already running; a stopped timer stays stopped
// and uses it at the next start.
void SourcesPanel::setRefreshInterval(std::chrono::milliseconds interval)
{
    refreshTimer_->setInterval(interval);
}

std::chrono::milliseconds SourcesPanel::refreshInterval() const
{
    return refreshTimer_->intervalAsDuration();
}

void SourcesPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Refreshing at once avoids showing old permission states until the first tick, two seconds
    // later by default.
    model_.permissions()->refresh();
    refreshTimer_->start();
}

void SourcesPanel::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // An inactive timer means the panel was not polling, so a hide without a show before it does
    // no refresh.
    if (!refreshTimer_->isActive())
        return;
    refreshTimer_->stop();
    model_.permissions()->refresh();
}

// Passes each row its status, picks the block below the rows and updates the issues. It runs on
// every model change, so the parts it calls compare with what is already shown before they touch
// widgets.
void SourcesPanel::sync()
{
    const InterviewPipeline& pipeline = *model_.pipeline();
    for (SourceRow* row : rows_) {
        // A kind that the pipeline does not list gets a default status, which clears whatever the
        // row showed before.
        const auto it = pipeline.sources().constFind(row->kind());
        row->setStatus(it == pipeline.sources().constEnd() ? SourceStatus() : *it);
    }

    const Body shown = body(model_.config());
    mockLine_->setVisible(shown == Body::mockLine);
    permissionBlock_->setVisible(shown == Body::permissions);
    // The lines are worked out only while their block is shown. After a spell with another body,
    // the next call compares against the list that was last built.
    if (shown == Body::permissions)
        syncPermissions();
    syncIssues(pipeline.issues());
}

void SourcesPanel::syncPermissions()
{
    const QList<PermissionLine> lines = permissionRows(model_.config().audio.system,
        SystemAudioBackendSelector::selectForCurrentSystem(), model_.permissions()->screen());
    // shownPermissions_ is empty until the first build, and an empty optional is unequal to any
    // list, so the first call always builds the lines.
    if (shownPermissions_ == lines)
        return;
    shownPermissions_ = lines;
    // These pointers refer to labels that are deleted together with their lines below, so the list
    // is emptied first.
    permissionLabels_.clear();
    // takeAt(0) removes the first item and returns null once the layout is empty, which ends the
    // loop. It hands over the item without deleting its widget, so both are deleted here; without
    // the first delete the old line would stay as a child of the block.
    while (QLayoutItem* item = permissionLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QFont callout = ViewStyle::font(TextStyle::callout);
    for (const PermissionLine& line : lines) {
        QLabel* text = label(line.text, callout, ViewStyle::primaryLabel(), permissionBlock_);
        // The label is kept separately because the layout holds only the line around it.
        permissionLabels_.append(text);
        permissionLayout_->addWidget(iconLine(line.symbol, line.iconColor, text, permissionBlock_));
    }
}

void SourcesPanel::syncIssues(const QList<PipelineIssue>& issues)
{
    // The optional matters for an empty list: on the first call it still differs from "nothing
    // shown yet", so the code runs through to the end and hides the block. With a plain list the
    // two would be equal and the block would stay visible.
    if (shownIssues_ == issues)
        return;
    shownIssues_ = issues;
    // As with the permission labels, the pointers are dropped before the blocks they refer to are
    // deleted.
    issueBlocks_.clear();
    while (QLayoutItem* item = issuesLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QFont callout = ViewStyle::font(TextStyle::callout);
    const QFont caption = ViewStyle::font(TextStyle::caption);
    for (const PipelineIssue& issue : issues) {
        auto* block = new QWidget(issuesBlock_);
        // The component name doubles as the object name, so a block can be looked up by its
        // component. Two issues of one component give two blocks with the same name.
        block->setObjectName(issue.component);
        auto* lines = new QVBoxLayout(block);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        QLabel* text = label(issue.component + QStringLiteral(": ") + issue.message, callout,
            ViewStyle::secondaryLabel(), block);
        // Selectable text lets the user copy an error message; the hint below gets the same
        // setting.
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lines->addWidget(
            iconLine(QStringLiteral("exclamationmark.triangle"), ViewStyle::secondaryLabel(), text, block));
        // The hint is optional, and an issue without one gets a block with a single line. It is
        // added to the block directly, so it starts at the left edge under the icon.
        if (issue.hint) {
            QLabel* hint = label(*issue.hint, caption, ViewStyle::secondaryLabel(), block);
            hint->setTextInteractionFlags(Qt::TextSelectableByMouse);
            lines->addWidget(hint);
        }
        issueBlocks_.append(block);
        issuesLayout_->addWidget(block);
    }
    // An empty but visible block would still take up the stack's spacing, so it is hidden when
    // there are no issues.
    issuesBlock_->setVisible(!issues.isEmpty());
}

// --- ListeningView --------------------------------------------------------------------------------------

ListeningView::ListeningView(TessaryModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(10);
    controls_ = new ListenControls(model_, this);
    stack->addWidget(controls_);
    sources_ = new SourcesPanel(model_, this);
    stack->addWidget(sources_);
    // The stretch takes the spare height, which keeps the controls and sources at the top of a
    // tall tab.
    stack->addStretch(1);

    // Active while the focus is anywhere in the tab, so the other tab never triggers it.
    answerShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), this);
    answerShortcut_->setContext(Qt::WidgetWithChildrenShortcut);
    // The shortcut calls the same model method as the answer button, so both act alike.
    connect(answerShortcut_, &QShortcut::activated, &model_, &TessaryModel::answerLastUtterance);
}

} // namespace tessary
