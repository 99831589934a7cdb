#include "OverlayWindowController.h"

#include "Async/Post.h"
#include "Localization/Localizer.h"
#include "Overlay/OverlayGeometry.h"
#include "Overlay/OverlayPanel.h"
#include "Overlay/OverlaySettingsState.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace tessary {

namespace {

constexpr int expandedMinimumWidth = 320;
constexpr int expandedMinimumHeight = 300;
constexpr int collapsedMinimumWidth = 200;
// The height of the frame a collapsed strip is placed for when the screens change.
constexpr int collapsedPlacementHeight = 200;

template <class F, class... A> void call(const F& callback, A... args)
{
    // A copy: the callback may replace itself.
    if (const F copy = callback)
        copy(args...);
}

} // namespace

void OverlayWindowController::Deleter::operator()(OverlayWindowController* controller) const
{
    if (!controller)
        return;
    if (QThread::currentThread() == controller->thread())
        delete controller;
    else
        controller->deleteLater();
}

OverlayWindowController::OverlayWindowController(WindowConfig config, UserDefaults& defaults,
    std::unique_ptr<QWidget> content, VisibleFrames visibleFrames, QObject* parent)
    : QObject(parent)
    , visibleFrames_(
          visibleFrames ? std::move(visibleFrames) : VisibleFrames(&OverlayGeometry::screenVisibleFrames))
    , collapseState_(new OverlayCollapseState(this))
    , clickThroughState_(new OverlayClickThroughState(this))
    , preferences_(config, defaults)
    , settings_(
          new OverlaySettingsState(preferences_.alwaysOnTop(), preferences_.hideFromScreenShare(), this))
{
    const QRect frame = normalized(OverlayGeometry::restoringMinimumHeight(preferences_.frame()));

    panel_ = std::make_unique<OverlayPanel>(preferences_.isBordered());
    panel_->setWindowTitle(Localizer::string(QStringLiteral("Hints")));
    panel_->setOpacity(preferences_.opacity());
    panel_->setContent(content ? std::move(content) : std::make_unique<QWidget>());
    applyWindowSettings();
    applyFrame(frame);

    connect(panel_.get(), &OverlayPanel::frameChanged, this, &OverlayWindowController::panelFrameChanged);
    connect(panel_.get(), &OverlayPanel::windowSystemResized, this, [this](QSize size) {
        // The window manager has come to the size last set: sizes of its own on the way are behind it.
        if (!ownFrames_.empty() && size == ownFrames_.back().size())
            ownFrameReported_ = true;
    });
    connect(panel_.get(), &OverlayPanel::closeRequested, this, &OverlayWindowController::panelCloseRequested);
    connect(panel_.get(), &OverlayPanel::keepsOnTopChanged, this,
        [this] { settings_->setDesktopKeepsOnTop(panel_->keepsOnTop()); });

    connect(settings_, &OverlaySettingsState::alwaysOnTopChanged, this,
        &OverlayWindowController::settingsChanged);
    connect(settings_, &OverlaySettingsState::hideFromScreenShareChanged, this,
        &OverlayWindowController::settingsChanged);
    connect(settings_, &OverlaySettingsState::isClickThroughChanged, this,
        &OverlayWindowController::settingsChanged);
    connect(collapseState_, &OverlayCollapseState::isCollapsedChanged, this,
        &OverlayWindowController::settingsChanged);
    connect(clickThroughState_, &OverlayClickThroughState::isEnabledChanged, this,
        &OverlayWindowController::settingsChanged);

    if (qGuiApp) {
        connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
            watchScreen(screen);
            scheduleScreenChange();
        });
        connect(
            qGuiApp, &QGuiApplication::screenRemoved, this, &OverlayWindowController::scheduleScreenChange);
        connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this,
            &OverlayWindowController::scheduleScreenChange);
        for (QScreen* screen : QGuiApplication::screens())
            watchScreen(screen);
    }

    stepAsideTimer_ = new QTimer(this);
    stepAsideTimer_->setSingleShot(true);
    stepAsideTimer_->setInterval(stepAsideDelay);
    connect(stepAsideTimer_, &QTimer::timeout, this, [this] {
        stepAside();
        if (desktopAsks_ && !questionTold_) {
            questionTold_ = true;
            call(onDesktopQuestion, true);
        }
    });
}

OverlayWindowController::~OverlayWindowController()
{
    // Unregisters every hotkey and removes the registrar's event filter.
    hotkeys_.reset();
    panel_->disconnect(this);
    panel_->hide();
}

std::shared_ptr<OverlayWindowController> OverlayWindowController::make(WindowConfig config,
    UserDefaults& defaults, std::unique_ptr<QWidget> content, VisibleFrames visibleFrames)
{
    return std::shared_ptr<OverlayWindowController>(
        new OverlayWindowController(config, defaults, std::move(content), std::move(visibleFrames)),
        Deleter {});
}

void OverlayWindowController::setContent(std::unique_ptr<QWidget> content)
{
    contentMaker_ = nullptr;
    panel_->setContent(std::move(content));
}

void OverlayWindowController::setContent(ContentMaker make)
{
    contentMaker_ = std::move(make);
}

void OverlayWindowController::buildContent()
{
    // Taken first: the maker may show or ask again.
    const ContentMaker make = std::exchange(contentMaker_, nullptr);
    if (!make)
        return;
    std::unique_ptr<QWidget> content = make();
    panel_->setContent(content ? std::move(content) : std::make_unique<QWidget>());
}

void OverlayWindowController::useTransparentBackground()
{
    panel_->useTransparentBackground();
}

bool OverlayWindowController::isVisible() const
{
    return panel_->isVisible();
}

bool OverlayWindowController::alwaysOnTop() const
{
    return settings_->alwaysOnTop();
}

std::optional<bool> OverlayWindowController::desktopKeepsOnTop() const
{
    return settings_->desktopKeepsOnTop();
}

bool OverlayWindowController::isHiddenFromScreenSharing() const
{
    return settings_->hideFromScreenShare();
}

bool OverlayWindowController::isClickThrough() const
{
    return settings_->isClickThrough();
}

QRect OverlayWindowController::normalized(const std::optional<QRectF>& frame) const
{
    return OverlayGeometry::normalized(frame, visibleFrames_()).toRect();
}

void OverlayWindowController::applyFrame(const QRect& frame)
{
    rememberOwnFrame(panel_->geometry());
    rememberOwnFrame(frame);
    ownFrameReported_ = !OverlayPanel::reportsFramesLater();
    applyingFrame_ = true;
    // Limits first relaxed, so that neither the widget nor the window manager resizes the panel to the
    // old ones on the way; the new frame meets the new limits.
    panel_->setMinimumSize(0, 0);
    panel_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    panel_->setGeometry(frame);
    if (collapse_.isCollapsed) {
        panel_->setMinimumSize(std::min(frame.width(), collapsedMinimumWidth), collapsedHeight);
        panel_->setMaximumSize(QWIDGETSIZE_MAX, collapsedHeight);
    } else {
        panel_->setMinimumSize(
            std::min(frame.width(), expandedMinimumWidth), std::min(frame.height(), expandedMinimumHeight));
    }
    applyingFrame_ = false;
}

void OverlayWindowController::rememberOwnFrame(const QRect& frame)
{
    std::erase(ownFrames_, frame);
    ownFrames_.push_back(frame);
    // Bounded: where reports come at once (no X server) nothing ever trims the list.
    constexpr std::size_t kept = 8;
    if (ownFrames_.size() > kept)
        ownFrames_.erase(ownFrames_.begin());
}

void OverlayWindowController::applyWindowSettings()
{
    panel_->setAlwaysOnTop(settings_->alwaysOnTop());
    // Screen sharing: nothing on Linux can keep a window out of other programs' capture.
}

void OverlayWindowController::orderFront()
{
    buildContent();
    panel_->show();
    panel_->raiseAsUser();
}

void OverlayWindowController::show()
{
    expand();
    hiddenForCapture_ = false;
    orderFront();
    call(onVisibilityChange, true);
    if (desktopAsks_ && !stepAsideTimer_->isActive())
        stepAside();
}

void OverlayWindowController::setDesktopAsksUser(bool asking)
{
    if (asking == desktopAsks_)
        return;
    desktopAsks_ = asking;
    if (asking) {
        stepAsideTimer_->start();
        return;
    }
    stepAsideTimer_->stop();
    stepBack();
    if (std::exchange(questionTold_, false))
        call(onDesktopQuestion, false);
}

void OverlayWindowController::stepAside()
{
    if (!desktopAsks_ || stepAside_ || !panel_->isVisible())
        return;
    const QRect frame = panel_->geometry();
    // The screen the panel is mostly on, else the first.
    const QList<QRectF> screens = visibleFrames_();
    const std::optional<QRectF> under = OverlayGeometry::screenMostlyUnder(QRectF(frame), screens);
    const QRect screen = under ? under->toRect() : (screens.isEmpty() ? QRect() : screens.first().toRect());
    if (screen.isEmpty())
        return;
    const int left = screen.left();
    const int right = std::max(left, screen.right() + 1 - frame.width());
    // A centred panel goes left.
    const int x = frame.left() - screen.left() <= screen.right() - frame.right() ? left : right;
    const QRect to(QPoint(x, frame.y()), frame.size());
    stepAside_ = StepAside { frame, to };
    if (to != frame)
        applyFrame(to);
    call(onSteppedAside, true);
}

void OverlayWindowController::stepBack()
{
    if (!stepAside_)
        return;
    const StepAside aside = *std::exchange(stepAside_, std::nullopt);
    const QRect now = panel_->geometry();
    // Where the user has taken it since, it stays.
    if (now.topLeft() == aside.to.topLeft() && aside.from.topLeft() != aside.to.topLeft()) {
        if (collapse_.isCollapsed) {
            const QRect placed
                = normalized(QRectF(aside.from.x(), now.y(), now.width(), collapsedPlacementHeight));
            applyFrame(QRect(placed.x(), placed.y(), placed.width(), collapsedHeight));
        } else {
            applyFrame(normalized(QRectF(aside.from.x(), now.y(), now.width(), now.height())));
        }
    }
    call(onSteppedAside, false);
}

void OverlayWindowController::hide()
{
    hiddenForCapture_ = false;
    panel_->hide();
    call(onVisibilityChange, false);
}

void OverlayWindowController::toggleCollapsed()
{
    if (panel_->isVisible()) {
        if (collapse_.isCollapsed)
            expand();
        else
            collapseToPill();
        return;
    }
    expand();
    hiddenForCapture_ = false;
    orderFront();
    call(onVisibilityChange, true);
    call(onShownByUser);
}

void OverlayWindowController::collapseToPill()
{
    if (!panel_->isVisible() || collapse_.isCollapsed)
        return;
    const QRect full = panel_->geometry();
    collapse_ = OverlayCollapse { true, full };
    // Stepped aside, the user's place is the one it left.
    const bool aside = stepAside_ && full.topLeft() == stepAside_->to.topLeft();
    preferences_.setFrame(QRectF(aside ? QRect(stepAside_->from.topLeft(), full.size()) : full));
    collapseState_->setCollapsed(true);
    applyFrame(QRect(full.x(), full.y(), full.width(), collapsedHeight));
}

void OverlayWindowController::expand()
{
    if (!collapse_.isCollapsed)
        return;
    const QRect strip = panel_->geometry();
    collapseState_->setCollapsed(false);
    collapse_.isCollapsed = false;
    const QRect full = collapse_.fullFrame.value_or(strip);
    collapse_.fullFrame.reset();
    // The panel hangs from the strip's top-left corner.
    applyFrame(normalized(QRectF(strip.x(), strip.y(), full.width(), full.height())));
}

void OverlayWindowController::screenParametersDidChange()
{
    if (collapse_.isCollapsed) {
        const QRect strip = panel_->geometry();
        const QRect placed
            = normalized(QRectF(strip.x(), strip.y(), strip.width(), collapsedPlacementHeight));
        applyFrame(QRect(placed.x(), placed.y(), placed.width(), collapsedHeight));
    } else {
        applyFrame(normalized(QRectF(panel_->geometry())));
    }
}

void OverlayWindowController::panelFrameChanged()
{
    if (applyingFrame_)
        return;
    const QRect frame = panel_->geometry();
    if (!ownFrames_.empty() && frame == ownFrames_.back()) {
        // The window caught up with the last frame set: the earlier ones are history.
        ownFrames_.erase(ownFrames_.begin(), ownFrames_.end() - 1);
        ownFrameReported_ = true;
        return;
    }
    if (std::find(ownFrames_.begin(), ownFrames_.end(), frame) != ownFrames_.end())
        return;
    // On its way to the last frame set, a window manager may pass through a size of its own at the
    // same place (the new size limits met first).
    if (!ownFrameReported_ && !ownFrames_.empty() && frame.topLeft() == ownFrames_.back().topLeft())
        return;
    ownFrames_.clear();
    if (!panel_->isVisible() || collapse_.isCollapsed)
        return;
    preferences_.setFrame(QRectF(frame));
}

void OverlayWindowController::panelCloseRequested()
{
    hiddenForCapture_ = false;
    panel_->hide();
    call(onVisibilityChange, false);
    call(onClosedByUser);
}

void OverlayWindowController::setAlwaysOnTop(bool value)
{
    if (value == settings_->alwaysOnTop())
        return;
    preferences_.setAlwaysOnTop(value);
    settings_->setAlwaysOnTop(value);
    applyWindowSettings();
}

void OverlayWindowController::setHideFromScreenSharing(bool value)
{
    if (value == settings_->hideFromScreenShare())
        return;
    preferences_.setHideFromScreenShare(value);
    settings_->setHideFromScreenShare(value);
    applyWindowSettings();
}

void OverlayWindowController::setClickThrough(bool value)
{
    panel_->setClickThrough(value);
    settings_->setClickThrough(value);
    clickThroughState_->setEnabled(value);
}

std::optional<OverlayCaptureHide> OverlayWindowController::hideForCapture()
{
    if (!panel_->isVisible())
        return std::nullopt;
    const qint64 number = panel_->xWindowId();
    hiddenForCapture_ = true;
    panel_->hide();
    const QPointer<OverlayWindowController> weak(this);
    return OverlayCaptureHide { number, [weak] {
                                   if (!weak || !weak->hiddenForCapture_)
                                       return;
                                   weak->hiddenForCapture_ = false;
                                   weak->orderFront();
                               } };
}

bool OverlayWindowController::handleHotkey(OverlayHotkeyAction action, HotkeySource source)
{
    if (!pressFilter_.admit(action, source))
        return false;
    switch (action) {
    case OverlayHotkeyAction::toggleVisibility:
        toggleCollapsed();
        break;
    case OverlayHotkeyAction::captureFullScreen:
        call(onCaptureFullScreen);
        break;
    case OverlayHotkeyAction::removeLastScreenshot:
    case OverlayHotkeyAction::toggleListening:
        call(onAction, action);
        break;
    }
    return true;
}

OverlayWindowController::HotkeyFailures OverlayWindowController::applyHotkeys(const HotkeyBindings& bindings)
{
    std::unique_ptr<OverlayHotkeys> created;
    OverlayHotkeys* registrar = hotkeys_.get();
    if (!registrar) {
        const QPointer<OverlayWindowController> weak(this);
        created = std::make_unique<OverlayHotkeys>([weak](OverlayHotkeyAction action) {
            if (!weak)
                return;
            // A key that only the grabs hold beside the desktop's service comes from a grab.
            const bool grabbed = weak->hotkeys_ && weak->hotkeys_->grabOnlyActions().contains(action);
            weak->handleHotkey(action, grabbed ? HotkeySource::x11Grab : weak->hotkeySource_);
        });
        created->setFailuresChanged([weak] {
            if (weak)
                emit weak->hotkeyFailuresChanged();
        });
        created->setAskingUserChanged([weak](bool asking) {
            if (weak)
                weak->setDesktopAsksUser(asking);
        });
        registrar = created.get();
    }
    // A registrar made here goes with the exception when the whole registration fails.
    HotkeyFailures failures = registrar->installGlobal(bindings);
    if (created)
        hotkeys_ = std::move(created);
    hotkeySource_ = registrar->service() == HotkeyService::x11Grabs ? HotkeySource::x11Grab
                                                                     : HotkeySource::desktopService;
    return failures;
}

void OverlayWindowController::watchScreen(QScreen* screen)
{
    connect(screen, &QScreen::geometryChanged, this, &OverlayWindowController::scheduleScreenChange);
    connect(screen, &QScreen::availableGeometryChanged, this, &OverlayWindowController::scheduleScreenChange);
}

void OverlayWindowController::scheduleScreenChange()
{
    // A screen change arrives as several signals: one placement on the next turn for all of them.
    if (screenChangePending_)
        return;
    screenChangePending_ = true;
    const QPointer<OverlayWindowController> weak(this);
    async::postToMain([weak] {
        if (!weak)
            return;
        weak->screenChangePending_ = false;
        weak->screenParametersDidChange();
    });
}

} // namespace tessary
