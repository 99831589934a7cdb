/*
 * Draws the sign-in page as one card holding two steps, an e-mail address and then a six-digit
 * code, and passes what the user does to the account controller. The controller holds the step,
 * the busy state and the message; its change signals lead to sync, which derives the widgets'
 * state from it again. Requests run as coroutines that hold weak pointers to the page and check
 * them after a wait, since the page can be gone by then. A code that went out starts a one-second
 * countdown that keeps the resend button disabled. Leaving the page stops the countdown and
 * cancels the requests, except after a successful sign-in.
 */
#include "TessaryUI/Screens/SignInView.h"
#include "TessaryUI/Screens/ServicesEntry.h"

#include "Account/AccountController.h"
#include "Account/TurnstileGate.h"
#include "Async/Sleep.h"
#include "Localization/Localizer.h"
#include "QuestionDetection/Graphemes.h"
#include "TessaryUI/Screens/Branding.h"
#include "TessaryUI/Screens/HomeView.h"
#include "TessaryUI/Screens/TurnstileView.h"
#include "TessaryUI/Style/AppButtons.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/PlainToolTip.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace tessary {

namespace {

// Plain text matters here because the label for the controller's message is made by this function
// too: whatever that message contains is shown literally.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    result->setWordWrap(true);
    result->setAlignment(Qt::AlignCenter);
    result->setFont(font);
    ViewStyle::setTextColor(result, color);
    return result;
}

// The filled accent button at the large control size, full width.
QPushButton* prominentButton(const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    AppButtons::styleProminent(button, AppButtons::Size::large);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return button;
}

// A flat button drawn as a link. The style sheet has its own disabled colour, so a resend link
// waiting for its countdown looks dimmed.
QPushButton* linkButton(const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setFont(OverlayTheme::sansFont(11, QFont::Normal));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { color: #409cff; background: transparent; border: none; padding: 2px 0; }"
        "QPushButton:pressed { color: #2f80d8; }"
        "QPushButton:disabled { color: rgba(255, 255, 255, 70); }"));
    return button;
}

QLineEdit* field(const QString& placeholder, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setPlaceholderText(placeholder);
    edit->setMinimumHeight(30);
    edit->setStyleSheet(
        QStringLiteral("QLineEdit { background: rgba(255, 255, 255, 14); color: white; border: 1px solid "
                       "rgba(255, 255, 255, 45);"
                       " border-radius: 6px; padding: 4px 8px; selection-background-color: #0a84ff; }"
                       "QLineEdit:focus { border: 1px solid #0a84ff; }"));
    // The placeholder is drawn in the palette's placeholder colour, which the style sheet leaves alone.
    QPalette palette = edit->palette();
    palette.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 90));
    edit->setPalette(palette);
    return edit;
}

} // namespace

// "Code sent to" with the address. A word-wrapped label cannot break inside the address, so one too long for
// the line is shortened in the middle, with the whole address as the tooltip.
class SignInView::AddressLine : public QLabel {
public:
    explicit AddressLine(QWidget* parent)
        : QLabel(parent)
    {
        // Its width comes from the card, never from the address.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // The address is as typed: shown as text, never as markup.
        setTextFormat(Qt::PlainText);
        PlainToolTip::install(this);
    }

    // Called on each sync, so also while the user types, and an unchanged address is skipped. The
    // test for empty text lets the first call through even when the address is empty, as address_
    // starts empty too; otherwise the caption would never be drawn.
    void setAddress(const QString& address)
    {
        if (address == address_ && !text().isEmpty())
            return;
        address_ = address;
        refresh();
    }

protected:
    // How much of the address fits depends on the width, so the shortened form is worked out again
    // from the full address_ after a resize.
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        refresh();
    }

private:
    void refresh()
    {
        // The address is measured against the whole line, without the words before it, since the
        // wrapped label can put those on a line above. The floor of 60 pixels keeps part of the
        // address readable while the label has no real width yet.
        const int width = std::max(contentsRect().width(), 60);
        const QString shown = fontMetrics().elidedText(address_, Qt::ElideMiddle, width);
        const QString text = Localizer::tr(QStringLiteral("Code sent to %1$@"), shown);
        // Setting the text makes the layout recalculate, which can resize the label and lead back
        // here. Skipping an equal text ends that cycle.
        if (text != this->text())
            setText(text);
        setToolTip(shown == address_ ? QString() : address_);
    }

    QString address_;
};

// Keeps the first six ASCII digits and drops everything else, comparing whole characters rather
// than code units. "12 34-567" gives "123456": the space and the hyphen are skipped and the 7 is
// not reached. Cleaning a cleaned text changes nothing, which onCodeChanged relies on to come to
// an end.
QString SignInInput::sanitizeCode(const QString& text)
{
    QString digits;
    const Graphemes characters(text);
    for (qsizetype i = 0; i < characters.size() && digits.size() < 6; ++i) {
        for (char16_t c = u'0'; c <= u'9'; ++c) {
            if (characters.is(i, c)) {
                digits.append(QChar(c));
                break;
            }
        }
    }
    return digits;
}

// The widgets are built before anything is connected, because sync touches nearly all of them
// without null checks. The closing sync brings the page in line with a controller that may already
// be at the code step or busy.
SignInView::SignInView(AccountController& account, QWidget* parent)
    : QWidget(parent)
    , account_(&account)
    , captcha_(account.captcha())
    , sleep_([](std::chrono::nanoseconds d, std::stop_token st) { return async::sleepFor(d, std::move(st)); })
{
    build();
    connect(&account, &AccountController::stepChanged, this, &SignInView::onStepChanged);
    connect(&account, &AccountController::isBusyChanged, this, &SignInView::sync);
    connect(&account, &AccountController::messageChanged, this, &SignInView::sync);
    connect(&account, &AccountController::stateChanged, this, &SignInView::sync);
    if (captcha_) {
        connect(captcha_, &TurnstileGate::siteKeyChanged, this, &SignInView::sync);
        connect(captcha_, &TurnstileGate::tokenChanged, this, &SignInView::sync);
    }
    sync();
}

// Asks the running tasks to stop. One that still resumes afterwards finds its QPointer to the page
// empty and returns without touching it.
SignInView::~SignInView()
{
    countdown_.cancel();
    authConfig_.cancel();
    for (const auto& task : requests_)
        task.cancel();
}

// Handed out as a plain QLabel because AddressLine is defined in this source file, out of reach of
// callers.
QLabel* SignInView::codeSentLabel() const
{
    return codeSent_;
}

// Replaces the one-second wait of the countdown. A countdown already running keeps the sleeper it
// was started with; the new one is used from the next startCooldown.
void SignInView::setSleeper(Sleeper sleeper)
{
    sleep_ = std::move(sleeper);
}

// Both steps are created once and stay in the same stack; sync shows one and hides the other, so
// the text in a field survives until it is cleared explicitly.
void SignInView::build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 0, 16, 0);
    outer->setSpacing(0);
    outer->addSpacerItem(new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Expanding));

    // Centred, at most 360 wide; the stretches beside it take what is left.
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    auto* card = new CardBackground(this);
    card->setMaximumWidth(360);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addStretch(1);
    // The large stretch factor gives the card nearly all the width until it reaches its maximum.
    // On a page 600 wide, 568 remain inside the margins: the card takes 360 and each side 104. On
    // a page 300 wide the card gets about 267 of 268.
    row->addWidget(card, 1000);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addSpacerItem(new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Expanding));

    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(22, 22, 22, 22);
    stack->setSpacing(18);

    stack->addWidget(new LogoView(40, card), 0, Qt::AlignHCenter);
    stack->addWidget(label(Localizer::string("Sign in"), OverlayTheme::sansFont(22, QFont::Bold),
        ViewStyle::primaryLabel(), card));

    const QFont small = OverlayTheme::sansFont(12, QFont::Normal);

    emailStep_ = new QWidget(card);
    auto* emailLayout = new QVBoxLayout(emailStep_);
    emailLayout->setContentsMargins(0, 0, 0, 0);
    emailLayout->setSpacing(12);
    emailLayout->addWidget(label(Localizer::string("Enter your email: we will send you a sign-in code."),
        small, OverlayTheme::appSecondaryText, emailStep_));
    emailField_ = field(Localizer::string("email"), emailStep_);
    emailField_->setObjectName(QStringLiteral("signin-email"));
    emailField_->setInputMethodHints(
        Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    emailLayout->addWidget(emailField_);
    getCode_ = prominentButton(Localizer::string("Get code"), emailStep_);
    getCode_->setObjectName(QStringLiteral("signin-send-code"));
    emailLayout->addWidget(getCode_);
    stack->addWidget(emailStep_);

    codeStep_ = new QWidget(card);
    auto* codeLayout = new QVBoxLayout(codeStep_);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->setSpacing(12);
    codeSent_ = new AddressLine(codeStep_);
    codeSent_->setTextFormat(Qt::PlainText);
    codeSent_->setWordWrap(true);
    codeSent_->setAlignment(Qt::AlignCenter);
    codeSent_->setFont(small);
    ViewStyle::setTextColor(codeSent_, OverlayTheme::appSecondaryText);
    codeSent_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    codeLayout->addWidget(codeSent_);
    codeField_ = field(Localizer::string("6 digits"), codeStep_);
    codeField_->setObjectName(QStringLiteral("signin-code"));
    // The field starts empty and no textChanged has been emitted for it, so the alignment for an
    // empty field is set by hand.
    alignCode(QString());
    codeField_->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhNoPredictiveText);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(20);
    mono.setWeight(QFont::Medium);
    codeField_->setFont(mono);
    codeField_->setMinimumHeight(38);
    codeLayout->addWidget(codeField_);
    signIn_ = prominentButton(Localizer::string("Sign in"), codeStep_);
    signIn_->setObjectName(QStringLiteral("signin-submit"));
    codeLayout->addWidget(signIn_);
    linkRow_ = new QWidget(codeStep_);
    auto* links = new QHBoxLayout(linkRow_);
    links->setContentsMargins(0, 0, 0, 0);
    changeEmail_ = linkButton(Localizer::string("Change email"), linkRow_);
    changeEmail_->setObjectName(QStringLiteral("signin-back"));
    links->addWidget(changeEmail_);
    links->addStretch(1);
    resend_ = linkButton(Localizer::string("Resend code"), linkRow_);
    resend_->setObjectName(QStringLiteral("signin-resend"));
    links->addWidget(resend_);
    codeLayout->addWidget(linkRow_);
    stack->addWidget(codeStep_);

    // Under both steps; it takes no space while the gate needs no captcha.
    captchaSection_ = new TurnstileSection(*account_->captcha(), card);
    stack->addWidget(captchaSection_, 0, Qt::AlignHCenter);

    busy_ = new QProgressBar(card);
    // A range from 0 to 0 makes Qt show a moving busy indicator instead of a percentage.
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->setFixedSize(64, 4);
    stack->addWidget(busy_, 0, Qt::AlignHCenter);

    message_ = label(QString(), small, ViewStyle::orange(), card);
    message_->setObjectName(QStringLiteral("signin-error"));
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(message_);

    // No account is needed for the user's own model and speech services.
    ownServices_ = linkButton(Localizer::string("Use your own services instead"), card);
    ownServices_->setObjectName(QStringLiteral("signin-own-services"));
    ownServices_->setToolTip(
        Localizer::string("An OpenAI-compatible model server and a speech-to-text service of your own, with your keys"));
    // The entry point is looked up at the click, not when the page is built, so it may be set
    // later. While it is unset the click does nothing.
    connect(ownServices_, &QPushButton::clicked, this, [] {
        if (ServicesEntry::open)
            ServicesEntry::open();
    });
    stack->addWidget(ownServices_, 0, Qt::AlignHCenter);

    // Connected last, when all the widgets exist, because these slots end in sync. Return in a
    // field and a click on its button share one slot, which therefore checks its own conditions:
    // Return also arrives while the button is disabled.
    connect(emailField_, &QLineEdit::textChanged, this, &SignInView::sync);
    connect(emailField_, &QLineEdit::returnPressed, this, &SignInView::sendCode);
    connect(getCode_, &QPushButton::clicked, this, &SignInView::sendCode);
    connect(codeField_, &QLineEdit::textChanged, this, &SignInView::onCodeChanged);
    connect(codeField_, &QLineEdit::returnPressed, this, &SignInView::submit);
    connect(signIn_, &QPushButton::clicked, this, &SignInView::submit);
    connect(changeEmail_, &QPushButton::clicked, this, &SignInView::changeEmail);
    connect(resend_, &QPushButton::clicked, this, &SignInView::resend);
}

// Derives the visible state from the controller, the fields and the countdown in one place, so it
// can be called at any time and any number of times. Code that changes one of these inputs without
// a signal connected here has to call it. Without a controller the widgets stay as they were.
void SignInView::sync()
{
    if (!account_)
        return;
    const AccountController::Step& step = account_->step();
    const bool busy = account_->isBusy();
    // No captcha gate counts as ready. This matters for the resend button; the "Get code" button
    // leaves its whole decision to canRequestCode.
    const bool captchaReady = !captcha_ || captcha_->isReady();

    emailStep_->setVisible(!step.isCode());
    codeStep_->setVisible(step.isCode());
    getCode_->setEnabled(account_->canRequestCode(emailField_->text()));

    codeSent_->setAddress(step.email);
    signIn_->setEnabled(codeField_->text().size() == 6 && !busy);
    linkRow_->setEnabled(!busy);
    // With 12 seconds left the button reads "Resend code (12 s)" and is disabled; at 0 the number
    // goes, and the button still waits for the controller to be idle and the captcha to be ready.
    resend_->setText(resendRemaining_ <= 0
            ? Localizer::string("Resend code")
            : Localizer::tr(QStringLiteral("Resend code (%1$@ s)"), resendRemaining_));
    resend_->setEnabled(resendRemaining_ <= 0 && !busy && captchaReady);

    // Out of the stack without a site key, so that it adds no spacing either.
    captchaSection_->setVisible(captcha_ && captcha_->siteKey().has_value());
    busy_->setVisible(busy);
    const std::optional<QString>& message = account_->message();
    message_->setText(message.value_or(QString()));
    message_->setVisible(message.has_value());
}

// A code typed for an earlier step must not carry over. Clearing an already empty field emits no
// textChanged, so sync is called explicitly.
void SignInView::onStepChanged()
{
    codeField_->clear();
    sync();
    focusCurrentStep();
}

// Qt hides the placeholder of a centred field while it has the focus, and this one has it at once: the
// empty field keeps its placeholder on the left, the digits are centred.
void SignInView::alignCode(const QString& text)
{
    codeField_->setAlignment(text.isEmpty() ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
}

// Cleans the typed or pasted text and sends the code by itself once it has six digits. Pasting
// "123 456" differs from its digits, so the field is set to "123456", which calls this slot again
// from within setText; that inner call submits.
void SignInView::onCodeChanged(const QString& text)
{
    alignCode(text);
    const QString digits = SignInInput::sanitizeCode(text);
    if (digits != text) {
        // Runs this rule again with the cleaned text.
        codeField_->setText(digits);
        // The inner call has already synced and perhaps submitted, so going on here would do both
        // twice.
        return;
    }
    sync();
    if (digits.size() == 6 && account_ && !account_->isBusy())
        submit();
}

// The address is copied into the task, so editing the field during the request does not change
// where the code goes.
void SignInView::sendCode()
{
    if (!account_ || !account_->canRequestCode(emailField_->text()))
        return;
    track(async::spawn(this, &SignInView::runSendCode, QPointer<SignInView>(this), emailField_->text()));
}

// Reached from the sixth digit, from Return and from the button, which can follow each other
// closely. A code shorter than six digits is ignored without a message.
void SignInView::submit()
{
    if (!account_ || submitting_ || account_->isBusy())
        return;
    const QString code = codeField_->text();
    if (code.size() != 6)
        return;
    // Until the verification has run, a second press would find the controller not yet busy.
    submitting_ = true;
    track(async::spawn(this, &SignInView::runSubmit, QPointer<SignInView>(this), code));
}

// Uses the address of the current step, the one the code was sent to, rather than the text of the
// e-mail field.
void SignInView::resend()
{
    if (!account_ || !account_->step().isCode())
        return;
    track(async::spawn(this, &SignInView::runResend, QPointer<SignInView>(this), account_->step().email));
}

// The countdown is stopped before its number is set to zero, and both happen before the controller
// goes back, so the next address does not inherit the wait of this one.
void SignInView::changeEmail()
{
    codeField_->clear();
    stopCooldown();
    setResendRemaining(0);
    if (account_)
        account_->backToEmail();
}

// Keeps the handle so that the request can be cancelled later. Finished ones are dropped first,
// which stops the list from growing with each try.
void SignInView::track(async::TaskHandle<> task)
{
    std::erase_if(requests_, [](const async::TaskHandle<>& t) { return t.isFinished(); });
    requests_.push_back(std::move(task));
}

QCoro::Task<void> SignInView::runSendCode(std::stop_token stop, QPointer<SignInView> self, QString email)
{
    QPointer<AccountController> account = self ? self->account_ : nullptr;
    if (!account)
        co_return;
    const bool sent = co_await account->requestCode(email, stop);
    Q_UNUSED(sent); // the step tells whether the code went out
    // Both pointers are tested again because the page or the controller may have been destroyed
    // during the wait. The countdown starts if the controller is now at the code step.
    if (self && account && account->step().isCode())
        self->startCooldown();
}

QCoro::Task<void> SignInView::runResend(std::stop_token stop, QPointer<SignInView> self, QString email)
{
    QPointer<AccountController> account = self ? self->account_ : nullptr;
    if (!account)
        co_return;
    const bool sent = co_await account->requestCode(email, stop);
    // The page was at the code step before this request, so the step cannot tell whether a new
    // code went out; the result decides. After a failure no countdown starts, and the user can try
    // again at once.
    if (self && sent)
        self->startCooldown();
}

QCoro::Task<void> SignInView::runSubmit(std::stop_token stop, QPointer<SignInView> self, QString code)
{
    QPointer<AccountController> account = self ? self->account_ : nullptr;
    if (!account) {
        // The flag is cleared on this way out too; left set, it would make submit ignore every
        // later code on this page.
        if (self)
            self->submitting_ = false;
        co_return;
    }
    co_await account->verify(code, stop);
    if (!self)
        co_return;
    // Cleared before the field is touched, as submit refuses to run while the flag is set. If
    // "123456" fails and the user has meanwhile shortened it to "12345", the texts differ and the
    // edit is left alone.
    self->submitting_ = false;
    // A failed code is cleared for the next try, unless the user has already changed it.
    if (account && !account->isSignedIn() && self->codeField_->text() == code) {
        self->codeField_->clear();
        self->setFocusField(Field::code);
    }
    self->sync();
}

// Counts resendRemaining_ down by one a second. From 2 it sleeps, sets 1, sleeps, sets 0, and the
// test at the top of the loop then ends it.
QCoro::Task<void> SignInView::runCountdown(std::stop_token stop, QPointer<SignInView> self, Sleeper sleep)
{
    using namespace std::chrono_literals;
    for (;;) {
        if (!self || self->resendRemaining_ <= 0 || stop.stop_requested())
            co_return;
        const bool slept = co_await sleep(1s, stop);
        Q_UNUSED(slept); // a sleep cut short by the cancellation is not an error
        // Tested again after the sleep: a cancelled countdown must not take a second off the
        // number, which may by now belong to a new countdown.
        if (!self || stop.stop_requested())
            co_return;
        self->setResendRemaining(self->resendRemaining_ - 1);
    }
}

// Holds the controller and not the page, since nothing on the page is touched once the load is
// done.
QCoro::Task<void> SignInView::runLoadAuthConfig(std::stop_token stop, QPointer<AccountController> account)
{
    if (account)
        co_await account->loadAuthConfig(stop);
}

// An earlier countdown is cancelled first, or two would count the same number down at double
// speed. The number is set before the task starts, because runCountdown returns at once when it
// finds zero.
void SignInView::startCooldown()
{
    stopCooldown();
    setResendRemaining(resendCooldownSeconds);
    countdown_ = async::spawn(this, &SignInView::runCountdown, QPointer<SignInView>(this), sleep_);
}

void SignInView::stopCooldown()
{
    countdown_.cancel();
}

// Every change of the countdown's number after construction goes through here, so the button and
// the signal stay in step with it. The button is updated before the signal, and setting the same
// number again emits nothing.
void SignInView::setResendRemaining(int seconds)
{
    if (seconds == resendRemaining_)
        return;
    resendRemaining_ = seconds;
    sync();
    emit resendRemainingChanged();
}

void SignInView::focusCurrentStep()
{
    // On the next turn, once the step's widgets are shown. A hidden screen takes no focus: a sign-in moves
    // the step back to the e-mail while the next screen already holds the keyboard.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (account_ && isVisible())
                setFocusField(account_->step().isCode() ? Field::code : Field::email);
        },
        Qt::QueuedConnection);
}

// The keyboard focus is requested each time, even for the same field, because it may have moved
// elsewhere. The signal reports a change of the field chosen here; focus_ does not follow the
// user's own clicks.
void SignInView::setFocusField(Field field)
{
    QLineEdit* edit = field == Field::code ? codeField_ : emailField_;
    edit->setFocus(Qt::OtherFocusReason);
    if (focus_ == field)
        return;
    focus_ = field;
    emit focusChanged();
}

void SignInView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return; // a window coming back from the taskbar, not the screen being shown
    focusCurrentStep();
    // A load left from an earlier showing is cancelled before its handle is replaced.
    authConfig_.cancel();
    authConfig_ = async::spawn(this, &SignInView::runLoadAuthConfig, account_);
}

// Undoes what belongs to one showing of the page. Minimising the window is a spontaneous event and
// leaves the countdown and the requests running.
void SignInView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    // The cooldown belongs to the screen as shown: a screen shown again starts without one.
    stopCooldown();
    setResendRemaining(0);
    // Cancelled before the test for a sign-in, so this load stops in either case. After a sign-in
    // the handles in requests_ are kept, and the destructor can still cancel them.
    authConfig_.cancel();
    // Requests left behind are cancelled; but a sign-in hides this screen itself, and the record and
    // device fetches that follow it in the controller must not be cut short.
    if (account_ && account_->isSignedIn())
        return;
    for (const auto& task : requests_)
        task.cancel();
    requests_.clear();
}

} // namespace tessary
