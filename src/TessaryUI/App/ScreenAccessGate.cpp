#include "TessaryUI/App/ScreenAccessGate.h"

#include "Core/DiagnosticLog.h"
#include "Localization/Localizer.h"
#include "Localization/UserDefaults.h"
#include "ScreenshotOCR/ScreenshotError.h"
#include "TessaryUI/Screens/Branding.h"
#include "TessaryUI/Screens/HomeView.h"
#include "TessaryUI/Style/AppButtons.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace tessary {

namespace {

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Buttons side by side when the width allows, otherwise stacked, each centred.
class ButtonRow : public QWidget {
public:
    static constexpr int spacing = 10;

    explicit ButtonRow(QWidget* parent)
        : QWidget(parent)
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    void add(QPushButton* button)
    {
        button->setParent(this);
        buttons_.push_back(button);
        updateGeometry();
    }

    int rowWidth() const
    {
        int width = 0;
        for (QPushButton* button : buttons_)
            width += button->sizeHint().width();
        return width + spacing * std::max<int>(0, static_cast<int>(buttons_.size()) - 1);
    }
    bool fitsInRow(int width) const { return rowWidth() <= width; }
    bool inRow() const { return fitsInRow(width()); }

    QSize sizeHint() const override { return { rowWidth(), heightForWidth(rowWidth()) }; }
    QSize minimumSizeHint() const override
    {
        int width = 0;
        for (QPushButton* button : buttons_)
            width = std::max(width, button->sizeHint().width());
        return { width, heightForWidth(width) };
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        int row = 0;
        int stacked = 0;
        for (QPushButton* button : buttons_) {
            row = std::max(row, button->sizeHint().height());
            stacked += button->sizeHint().height();
        }
        stacked += spacing * std::max<int>(0, static_cast<int>(buttons_.size()) - 1);
        return fitsInRow(width) ? row : stacked;
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        arrange();
    }

private:
    void arrange()
    {
        if (fitsInRow(width())) {
            int x = (width() - rowWidth()) / 2;
            for (QPushButton* button : buttons_) {
                const QSize size = button->sizeHint();
                button->setGeometry(x, (height() - size.height()) / 2, size.width(), size.height());
                x += size.width() + spacing;
            }
            return;
        }
        int y = 0;
        for (QPushButton* button : buttons_) {
            const QSize size = button->sizeHint();
            const int w = std::min(size.width(), width());
            button->setGeometry((width() - w) / 2, y, w, size.height());
            y += size.height() + spacing;
        }
    }

    std::vector<QPushButton*> buttons_;
};

} // namespace

// MARK: - ScreenAccessGate

std::unique_ptr<QObject> ScreenAccessGate::defaultRecheckTimer(std::function<void()> tick)
{
    auto timer = std::make_unique<QTimer>();
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(recheckInterval);
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), std::move(tick));
    timer->start();
    return timer;
}

ScreenAccessGate::ScreenAccessGate(Check preflight, Check request, Action openSettings,
    UserDefaults& defaults, RecheckTimer recheckTimer, QObject* parent)
    : QObject(parent)
    , preflight_(std::move(preflight))
    , request_(std::move(request))
    , openSettings_(std::move(openSettings))
    , defaults_(defaults)
{
    granted_ = preflight_ && preflight_();
    if (granted_)
        return;
    // Both hold the gate weakly: the timer object and the connection die with it, the guard covers a tick
    // already on its way.
    QPointer<ScreenAccessGate> self(this);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        activation_
            = connect(app, &QGuiApplication::applicationStateChanged, this, [self](Qt::ApplicationState s) {
                  if (self && s == Qt::ApplicationActive)
                      self->refresh();
              });
    }
    if (recheckTimer) {
        timer_ = recheckTimer([self] {
            if (self)
                self->refresh();
        });
    }
}

ScreenAccessGate::ScreenAccessGate(UserDefaults& defaults, QObject* parent)
    : ScreenAccessGate(&ScreenAccessGate::systemPreflight, &ScreenAccessGate::systemRequest,
        &ScreenAccessGate::systemOpenSettings, defaults, defaultRecheckTimer, parent)
{
}

ScreenAccessGate::~ScreenAccessGate()
{
    stopRechecking();
}

void ScreenAccessGate::stopRechecking()
{
    if (activation_)
        disconnect(activation_);
    activation_ = {};
    timer_.reset();
}

void ScreenAccessGate::refresh()
{
    if (granted_)
        return;
    if (!preflight_ || !preflight_())
        return;
    granted_ = true;
    stopRechecking();
    emit isGrantedChanged(true);
}

void ScreenAccessGate::setAuthorized(bool authorized)
{
    if (authorized == authorized_)
        return;
    authorized_ = authorized;
    emit isAuthorizedChanged(authorized);
    if (!authorized)
        return;
    refresh();
    if (granted_)
        return;
    if (defaults_.boolValue(requestedKey).value_or(false))
        return;
    // Stored before asking: a prompt that never returns must not come back on the next start.
    defaults_.setValue(requestedKey, true);
    const bool result = request_ && request_();
    DiagnosticLog::write(QStringLiteral("[screen-gate] autoRequested=true, request result=") + flag(result));
    refresh();
    DiagnosticLog::write(QStringLiteral("[screen-gate] preflight after auto request=") + flag(granted_));
}

void ScreenAccessGate::requestAccess()
{
    const bool result = request_ && request_();
    refresh();
    DiagnosticLog::write(QStringLiteral("[screen-gate] request result=") + flag(result)
        + QStringLiteral(", preflight after request=") + flag(granted_));
    if (!granted_)
        openSettings();
}

void ScreenAccessGate::openSettings()
{
    if (openSettings_)
        openSettings_();
}

bool ScreenAccessGate::relaunch(const QString& program, const Starter& start)
{
    if (program.isEmpty())
        return false;
    const QStringList arguments { QStringLiteral("--replace"),
        QString::number(QCoreApplication::applicationPid()) };
    const bool started = start ? start(program, arguments) : QProcess::startDetached(program, arguments);
    if (!started)
        return false;
    QCoreApplication::quit();
    return true;
}

// MARK: - ScreenAccessGateView

ScreenAccessGateView::Actions ScreenAccessGateView::defaultActions()
{
    return Actions { QCoreApplication::applicationFilePath(), {}, [] { QCoreApplication::quit(); } };
}

ScreenAccessGateView::ScreenAccessGateView(ScreenAccessGate* gate, QWidget* parent)
    : ScreenAccessGateView(gate, defaultActions(), parent)
{
}

ScreenAccessGateView::ScreenAccessGateView(ScreenAccessGate* gate, Actions actions, QWidget* parent)
    : QWidget(parent)
    , gate_(gate)
    , actions_(std::move(actions))
{
    setPalette(OverlayTheme::appPalette(palette()));
    setAutoFillBackground(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->addStretch(1);

    // The card takes the width up to its limit; what is left is shared on both sides.
    card_ = new CardBackground(this);
    card_->setMaximumWidth(520);
    card_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(card_, 100);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);

    auto* stack = new QVBoxLayout(card_);
    stack->setContentsMargins(22, 22, 22, 22);
    stack->setSpacing(14);

    auto* logo = new LogoView(26, card_);
    stack->addWidget(logo, 0, Qt::AlignHCenter);

    const int symbolSize = 28;
    auto* symbol = new QLabel(card_);
    symbol->setTextFormat(Qt::PlainText);
    symbol->setPixmap(ViewStyle::symbolPixmap(QStringLiteral("rectangle.dashed.badge.record"), symbolSize,
        OverlayTheme::appSecondaryText, devicePixelRatioF()));
    symbol->setFixedSize(symbolSize, symbolSize);
    stack->addWidget(symbol, 0, Qt::AlignHCenter);

    auto addText = [&](const QString& text, const QFont& font, const QColor& color) {
        auto* label = new QLabel(text, card_);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        label->setFont(font);
        label->setMaximumWidth(460);
        ViewStyle::setTextColor(label, color);
        // The label takes the width up to its limit, centred; wrapped lines then get the height they need.
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        row->addWidget(label, 100);
        row->addStretch(1);
        stack->addLayout(row);
        return label;
    };

    title_ = addText(Localizer::string("Screen recording permission required"),
        OverlayTheme::sansFont(20, QFont::Bold), OverlayTheme::textPrimary);
    explanation_ = addText(
        Localizer::string("Parlanta captures the screen to find tasks and questions on it. Without the "
                          "permission screenshots do not work, and a system prompt in the middle of "
                          "an interview would be visible on screen. Grant it now, before the "
                          "interview."),
        OverlayTheme::sansFont(13, QFont::Normal), OverlayTheme::textPrimary);
    denied_ = addText(ScreenshotError::permissionDenied().message(),
        OverlayTheme::sansFont(12, QFont::Normal), OverlayTheme::appSecondaryText);
    denied_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    // The desktop has no settings pane to open: the request is the screen's main action.
    request_ = new QPushButton(Localizer::string("Request permission"), card_);
    AppButtons::styleProminent(request_, AppButtons::Size::large);
    connect(request_, &QPushButton::clicked, this, [this] {
        if (gate_)
            gate_->requestAccess();
    });
    quit_ = new QPushButton(Localizer::string("Quit the app"), card_);
    AppButtons::styleBordered(quit_, AppButtons::Size::large);
    connect(quit_, &QPushButton::clicked, this, [this] {
        if (actions_.quit)
            actions_.quit();
    });
    auto* buttons = new ButtonRow(card_);
    buttons->add(request_);
    buttons->add(quit_);
    buttons_ = buttons;
    stack->addWidget(buttons_);

    instruction_ = addText(
        Localizer::string(
            "Allow screen capture for Parlanta in your desktop's settings, then quit and reopen the app."),
        OverlayTheme::sansFont(12, QFont::Normal), OverlayTheme::appSecondaryText);

    if (!actions_.program.isEmpty()) {
        restart_ = new QPushButton(Localizer::string("Restart the app"), card_);
        AppButtons::styleBordered(restart_, AppButtons::Size::large);
        connect(restart_, &QPushButton::clicked, this, &ScreenAccessGateView::restart);
        stack->addWidget(restart_, 0, Qt::AlignHCenter);
        restartFailure_
            = addText(Localizer::string("The app could not be restarted. Quit it and start it again."),
                OverlayTheme::sansFont(12, QFont::Normal), ViewStyle::orange());
        restartFailure_->hide();
    }
}

void ScreenAccessGateView::restart()
{
    if (actions_.program.isEmpty())
        return;
    const bool started = ScreenAccessGate::relaunch(actions_.program, actions_.start);
    if (!started && restartFailure_)
        restartFailure_->show();
}

bool ScreenAccessGateView::buttonsInRow() const
{
    return static_cast<const ButtonRow*>(buttons_)->inRow();
}

} // namespace tessary
