/*
 * Builds two settings cards: one follows an AccountController, the other sums up the configured
 * answer and speech services. AccountCard creates its widgets once, and sync then rewrites them
 * from the controller after each of its signals. Refreshes run as coroutines whose handles the
 * card keeps, so hiding or destroying it cancels them, while sign-out runs on the controller and
 * is not cancelled by the card. OwnServicesCard follows nothing by itself and changes its text
 * only through setConfig.
 */
#include "TessaryUI/Screens/AccountView.h"

#include "Account/AccountController.h"
#include "Config/AppConfig.h"
#include "Localization/Localizer.h"
#include "TessaryUI/Screens/HomeView.h"
#include "TessaryUI/Screens/ServicesEntry.h"
#include "TessaryUI/Style/AppButtons.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace tessary {

namespace {

// The bordered button at the small control size.
QPushButton* borderedButton(const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    AppButtons::styleBordered(button, AppButtons::Size::small);
    return button;
}

QLabel* label(const QFont& font, const QColor& color, QWidget* parent)
{
    auto* result = new QLabel(parent);
    // Addresses, messages and names from the configuration are shown literally, even if they
    // contain markup.
    result->setTextFormat(Qt::PlainText);
    result->setFont(font);
    ViewStyle::setTextColor(result, color);
    return result;
}

// A settings card on `owner`: its background, the column inside it with `spacing`, and the header row of
// the symbol and the title, to which the caller may add (the busy bar); the column is given back.
struct CardParts {
    QWidget* card = nullptr;
    QVBoxLayout* stack = nullptr;
    // Not yet part of the stack: the caller has to add it with addLayout, which also gives the
    // layout its owner.
    QHBoxLayout* header = nullptr;
};

CardParts settingsCard(QWidget* owner, const QString& symbol, const QString& title, int spacing)
{
    auto* outer = new QVBoxLayout(owner);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new CardBackground(owner);
    outer->addWidget(card);

    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(spacing);
    stack->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    auto* icon = new QLabel(card);
    icon->setPixmap(ViewStyle::symbolPixmap(symbol, 13, ViewStyle::primaryLabel(), owner->devicePixelRatioF()));
    icon->setFixedSize(13, 13);
    header->addWidget(icon, 0, Qt::AlignVCenter);
    auto* heading = label(OverlayTheme::sansFont(12.5, QFont::DemiBold), ViewStyle::primaryLabel(), card);
    heading->setText(title);
    header->addWidget(heading, 0, Qt::AlignVCenter);
    // Widgets the caller adds later come after this stretch, so the busy bar ends up at the right
    // edge of the row.
    header->addStretch(1);
    return { card, stack, header };
}

} // namespace

AccountCard::AccountCard(AccountController& account, bool isListening, QWidget* parent)
    : QWidget(parent)
    , account_(&account)
    , isListening_(isListening)
{
    // The widgets must exist before the first sync, which uses them without checking. The sync at
    // the end shows the present state, since no signal need come until something changes.
    build();
    connect(&account, &AccountController::stateChanged, this, &AccountCard::sync);
    connect(&account, &AccountController::infoChanged, this, &AccountCard::sync);
    connect(&account, &AccountController::isBusyChanged, this, &AccountCard::sync);
    connect(&account, &AccountController::messageChanged, this, &AccountCard::sync);
    sync();
}

// Both kinds of refresh are cancelled here, because their coroutines are members that run on this
// card.
AccountCard::~AccountCard()
{
    showRefresh_.cancel();
    for (const auto& task : refreshes_)
        task.cancel();
}

void AccountCard::build()
{
    const CardParts parts = settingsCard(this, QStringLiteral("person.crop.circle"), Localizer::string("Account"), 10);
    QWidget* card = parts.card;
    QVBoxLayout* stack = parts.stack;
    QHBoxLayout* header = parts.header;
    busy_ = new QProgressBar(card);
    // An empty range makes the bar a moving busy indicator with no percentage.
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->setFixedSize(48, 4);
    header->addWidget(busy_, 0, Qt::AlignVCenter);
    stack->addLayout(header);

    address_ = label(OverlayTheme::sansFont(12, QFont::Normal), OverlayTheme::appSecondaryText, card);
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(address_);

    // Both buttons sit in one widget, so sync can hide or disable the pair together.
    buttons_ = new QWidget(card);
    auto* row = new QHBoxLayout(buttons_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    refresh_ = borderedButton(Localizer::string("Refresh"), buttons_);
    signOut_ = borderedButton(Localizer::string("Sign out"), buttons_);
    signOut_->setObjectName(QStringLiteral("account-sign-out"));
    row->addWidget(refresh_);
    row->addWidget(signOut_);
    row->addStretch(1);
    stack->addWidget(buttons_);

    message_ = label(OverlayTheme::sansFont(11.5, QFont::Normal), ViewStyle::orange(), card);
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(message_);

    connect(refresh_, &QPushButton::clicked, this, &AccountCard::refresh);
    connect(signOut_, &QPushButton::clicked, this, &AccountCard::signOut);
}

std::optional<QString> AccountCard::shownAddress(const AccountController& account)
{
    return HomeView::signedInAddress(account.state(), account.info());
}

void AccountCard::sync()
{
    // If the controller is gone, the card keeps showing its last state.
    if (!account_)
        return;
    const bool signedIn = account_->isSignedIn();
    // The address is asked for only while signed in, so one left from an earlier session isn't
    // shown.
    const std::optional<QString> address = signedIn ? shownAddress(*account_) : std::nullopt;
    address_->setText(address.value_or(QString()));
    address_->setVisible(address.has_value());
    buttons_->setVisible(signedIn);
    buttons_->setEnabled(!account_->isBusy());
    // Combines with the line that disables the whole row: Qt keeps a child disabled while its
    // parent is. Sign out is therefore usable only when the account isn't busy and nothing is
    // being recorded, and it comes back by itself when the busy state ends.
    signOut_->setEnabled(!isListening_);
    signOut_->setToolTip(isListening_ ? Localizer::string("Stop recording first")
                                      : Localizer::string("Sign out of the account on this computer"));
    busy_->setVisible(account_->isBusy());
    const std::optional<QString>& message = account_->message();
    message_->setText(message.value_or(QString()));
    // The message doesn't depend on being signed in, so it can still be read after the buttons are
    // gone.
    message_->setVisible(message.has_value());
}

void AccountCard::setListening(bool listening)
{
    // Repeated calls with the same value stop here; otherwise each call with false would start
    // another refresh.
    if (listening == isListening_)
        return;
    isListening_ = listening;
    sync();
    // The run may have changed what the server knows of the account.
    if (!listening)
        refresh();
}

void AccountCard::refresh()
{
    // Finished handles are dropped before a new one is added, so the vector doesn't grow with
    // every click. Refreshes still running are kept, and several may overlap.
    std::erase_if(refreshes_, [](const async::TaskHandle<>& t) { return t.isFinished(); });
    refreshes_.push_back(async::spawn(this, &AccountCard::runRefresh, account_));
}

void AccountCard::signOut()
{
    // Never cancelled, and run by the controller: the local sign-out must happen even when the card goes
    // away.
    auto body = [](QPointer<AccountController> account) -> QCoro::Task<void> {
        // The controller comes in as a parameter, which a coroutine copies into its own frame. A
        // capture would live only as long as the lambda object, which can be gone when the
        // coroutine resumes.
        if (account)
            co_await account->signOut();
    };
    // Started on the controller instead of the card, and no handle is stored, so neither hideEvent
    // nor the destructor can cancel it.
    if (account_)
        async::spawn(account_.data(), body, account_);
}

QCoro::Task<void> AccountCard::runShowRefresh(std::stop_token stop, QPointer<AccountController> account)
{
    if (!account)
        co_return;
    co_await account->refreshInfo(stop);
    // The controller may have been destroyed or the card hidden during the wait, so both are
    // checked again before the second request.
    if (!account || stop.stop_requested())
        co_return;
    co_await account->refreshDevices(stop);
}

// Used by the button and after a recording ends; unlike the refresh on show, it leaves the devices
// alone.
QCoro::Task<void> AccountCard::runRefresh(std::stop_token stop, QPointer<AccountController> account)
{
    if (account)
        co_await account->refreshInfo(stop);
}

void AccountCard::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, such as restoring a minimised window; only a
    // show made by the application starts a refresh.
    if (event->spontaneous())
        return;
    // Cancelling the earlier one first leaves a single live show refresh when the card is shown
    // repeatedly.
    showRefresh_.cancel();
    showRefresh_ = async::spawn(this, &AccountCard::runShowRefresh, account_);
}

void AccountCard::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Minimising the window doesn't cancel running refreshes, matching the test in showEvent.
    if (event->spontaneous())
        return;
    showRefresh_.cancel();
    for (const auto& task : refreshes_)
        task.cancel();
    refreshes_.clear();
}

// MARK: - OwnServicesCard

namespace {

QString providerName(STTProvider provider)
{
    // There is no default case, so compilers that check enum switches can point out a provider
    // added later. A value outside the enum falls through to the empty string.
    switch (provider) {
    case STTProvider::deepgram:
        return QStringLiteral("Deepgram");
    case STTProvider::soniox:
        return QStringLiteral("Soniox");
    case STTProvider::openaiRealtime:
        return QStringLiteral("OpenAI realtime");
    case STTProvider::mock:
        return Localizer::string("the scripted demo");
    }
    return {};
}

QString speechName(const STTConfig& stt)
{
    QString name = providerName(stt.provider);
    // Only the host is added, so a path or query in the address stays out of the text. Without a
    // URL, or with one that has no host, the provider's name stands alone.
    if (stt.url && !stt.url->host().isEmpty())
        name = Localizer::string(QStringLiteral("%1$@ at %2$@"), { name, stt.url->host() });
    return name;
}

} // namespace

OwnServicesCard::OwnServicesCard(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("own-services-card"));
    const CardParts parts
        = settingsCard(this, QStringLiteral("gearshape"), Localizer::string("Your own services"), 8);
    QWidget* card = parts.card;
    QVBoxLayout* stack = parts.stack;
    stack->addLayout(parts.header);

    answers_ = label(OverlayTheme::sansFont(12, QFont::Normal), OverlayTheme::appSecondaryText, card);
    answers_->setWordWrap(true);
    answers_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(answers_);
    speech_ = label(OverlayTheme::sansFont(12, QFont::Normal), OverlayTheme::appSecondaryText, card);
    speech_->setWordWrap(true);
    speech_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(speech_);

    services_ = borderedButton(Localizer::string("Services…"), card);
    services_->setObjectName(QStringLiteral("own-services-open"));
    services_->setToolTip(Localizer::string("The answer model and the speech service, and their keys"));
    connect(services_, &QPushButton::clicked, this, [] {
        // Looked up at the click, not when the card is built, so the handler may be set later;
        // without one the button does nothing.
        if (ServicesEntry::open)
            ServicesEntry::open();
    });
    stack->addWidget(services_, 0, Qt::AlignLeft);
}

QString OwnServicesCard::answersLine(const AppConfig& config)
{
    QString line = Localizer::string(
        QStringLiteral("Answers: %1$@ at %2$@"), { config.llm.model, config.llm.baseURL.host() });
    // The fallback is named by its model alone: model A with fallback B reads "Answers: A at host,
    // then B".
    if (config.llmFallback)
        line += Localizer::string(QStringLiteral(", then %1$@"), { config.llmFallback->model });
    return line;
}

QString OwnServicesCard::speechLine(const AppConfig& config)
{
    // Without a main speech service the fallbacks aren't listed at all, even if some are
    // configured.
    if (!config.stt)
        return Localizer::string("Speech: none (type the questions)");
    QString line = Localizer::string(QStringLiteral("Speech: %1$@"), { speechName(*config.stt) });
    // Fallbacks are added in their configured order: X with Y and Z behind it reads "Speech: X,
    // then Y, then Z".
    for (const STTConfig& fallback : config.sttFallbacks)
        line += Localizer::string(QStringLiteral(", then %1$@"), { speechName(fallback) });
    return line;
}

// Both labels are empty until the first call. The configuration isn't kept, so this must be called
// again after each change to it.
void OwnServicesCard::setConfig(const AppConfig& config)
{
    answers_->setText(answersLine(config));
    speech_->setText(speechLine(config));
}

} // namespace tessary
