/*
 * Holds the account state that the interface shows, signals its changes, and runs sign-in as
 * coroutines: requestCode() has a code sent and moves the step on, verify() trades the code for
 * tokens and then loads the account and its devices. The sign-in state belongs to the
 * AccessTokenProvider and is copied here through apply(). Demands to update come from a
 * notification or from the fetched version policy, and meet in requireUpdate(). The controller may
 * be destroyed during a co_await, so the coroutines work on copies of the shared services and test
 * a QPointer before touching members again.
 */
#include "Account/AccountController.h"

#include "Async/Cancelled.h"
#include "Core/AppVersion.h"
#include "Core/BackendFailure.h"
#include "Core/NotificationCenter.h"
#include "Localization/Localizer.h"

#include <QCoreApplication>

namespace tessary {

namespace {

// The pointer must not be null, as rethrowing a null one is undefined; callers come here only
// after an exception was caught.
bool isCancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const async::Cancelled&) {
        return true;
    } catch (...) {
    }
    return false;
}

// The error's text for the user.
QString describe(const std::exception_ptr& error)
{
    // The known types are tried before std::exception, so their user-facing text is preferred to
    // what(). An empty what() or a foreign type falls through to the general sentence.
    try {
        std::rethrow_exception(error);
    } catch (const AccountError& e) {
        return e.errorDescription();
    } catch (const BackendFailure& e) {
        return e.message();
    } catch (const TokenStoreError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        if (!text.isEmpty())
            return text;
    } catch (...) {
    }
    return Localizer::string(QStringLiteral("The operation could not be completed."));
}

// A backend failure's own message, none for signInRequired and for other errors.
std::optional<std::optional<QString>> backendFailureMessage(const std::exception_ptr& error)
{
    // Three outcomes: outer empty for an error of another type, which the caller describes itself;
    // inner empty for signInRequired, which is to be passed over in silence; otherwise the text to
    // show.
    try {
        std::rethrow_exception(error);
    } catch (const BackendFailure& b) {
        if (b == BackendFailure::signInRequired())
            return std::optional<QString>();
        return std::optional<QString>(b.message());
    } catch (...) {
    }
    return std::nullopt;
}

// captchaUnavailable is not counted, so it does not make requestCode() load the configuration
// again.
bool isCaptchaRefusal(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AccountError& e) {
        return e.kind() == AccountError::Kind::captchaRequired || e.kind() == AccountError::Kind::captchaFailed;
    } catch (...) {
    }
    return false;
}

} // namespace

AccountController::AccountController(std::shared_ptr<AccountAPI> api, std::shared_ptr<TokenStore> store,
                                     AccessTokenProvider::Clock now, InterviewSessionTiming sessionTiming,
                                     std::optional<QUrl> fallbackUpdateURL, QObject* parent)
    : QObject(parent)
    , captcha_(new TurnstileGate(std::nullopt, this))
    , fallbackUpdateURL_(std::move(fallbackUpdateURL))
    , api_(std::move(api))
{
    tokens_ = std::make_shared<AccessTokenProvider>(api_, std::move(store), 300, std::move(now));
    // One box shared by both: the session service and the credentials refer to the same current
    // session ID.
    auto box = std::make_shared<SessionIDBox>();
    credentials_ = std::make_shared<BackendCredentials>(tokens_, box);
    sessions_ = std::make_shared<InterviewSessionService>(api_, tokens_, box, sessionTiming);
    // Assigned directly, without a signal, as nobody can be connected yet.
    state_ = tokens_->initialState();

    // Any thread may post it; it is handled here, on the main thread.
    connect(&NotificationCenter::instance(), &NotificationCenter::appUpdateRequired, this,
            [this](const QVariantMap& userInfo) { onUpdateRequired(userInfo); }, Qt::QueuedConnection);
    // The task runs in the application's context, not this object's, and gets the controller only
    // as a QPointer. A suspended followStates() therefore does not depend on the controller's
    // lifetime.
    observer_ = async::spawn(QCoreApplication::instance(), &AccountController::followStates,
                             QPointer<AccountController>(this), tokens_);
}

AccountController::~AccountController()
{
    // The task has its own share of the token provider and would otherwise go on waiting for
    // states after the controller is gone.
    observer_.cancel();
}

QCoro::Task<void> AccountController::followStates(std::stop_token stop, QPointer<AccountController> self,
                                                  std::shared_ptr<AccessTokenProvider> tokens)
{
    auto stream = tokens->states();
    for (;;) {
        // The value only wakes the loop; what gets applied is the provider's state at that moment.
        // An empty value means the stream has ended.
        const auto next = co_await stream->next(stop);
        if (!next)
            co_return;
        // A burst of changes is applied as its latest value.
        if (self)
            self->apply(tokens->state());
    }
}

void AccountController::onUpdateRequired(const QVariantMap& userInfo)
{
    const QVariant value = userInfo.value(QString::fromLatin1(UpdateGate::urlKey));
    std::optional<QUrl> url;
    // A missing entry or one of another type leaves the address empty, but the update is still
    // demanded and requireUpdate() looks for another address.
    if (value.metaType() == QMetaType::fromType<QUrl>())
        url = value.toUrl();
    requireUpdate(url);
}

// Can run twice for one change, once from verify() or signOut() and once from followStates().
// stateChanged is emitted each time, while the setters below stay silent when nothing differs.
void AccountController::apply(const AccountState& state)
{
    state_ = state;
    emit stateChanged();
    // A signed-in state leaves info, devices, step and message alone; verify() sets those itself.
    if (state.isSignedIn())
        return;
    setInfo(std::nullopt);
    setDevices({});
    setStep(Step::emailEntry());
    switch (state.reason) {
    case SignedOutReason::sessionExpired:
        setMessage(Localizer::string(QStringLiteral("Your session expired. Sign in again.")));
        break;
    case SignedOutReason::sessionRevoked:
        setMessage(Localizer::string(QStringLiteral("Your session was revoked on the server. Sign in again.")));
        break;
    // These two reasons need no explanation, so a message already shown stays.
    case SignedOutReason::notSignedIn:
    case SignedOutReason::userRequested:
        break;
    }
}

void AccountController::requireUpdate(const std::optional<QUrl>& url)
{
    // The address given comes first, then the one from the last policy, then the built-in
    // fallback. All three may be empty, which still makes a valid demand without an address.
    const std::optional<QUrl> address = url ? url : configUpdateURL_ ? configUpdateURL_ : fallbackUpdateURL_;
    if (!updateRequired_)
        setUpdateRequired(UpdateRequirement { address });
    else if (!updateRequired_->updateURL && address)
        setUpdateRequired(UpdateRequirement { address });
}

void AccountController::apply(const AppVersionPolicy& policy)
{
    // Overwritten even by an empty value, so a policy without an address also drops the one
    // remembered before.
    configUpdateURL_ = policy.updateURL;
    const QString running = AppVersion::current();
    if (policy.minVersion && AppVersion::isLess(running, *policy.minVersion))
        requireUpdate(policy.updateURL);
    else if (updateRequired_ && policy.minVersion)
        setUpdateRequired(std::nullopt); // only a minimum the running version meets lifts a demand
    // Judged apart from the minimum: a version below both is required and recommended to update at
    // once.
    if (policy.recommendedVersion && AppVersion::isLess(running, *policy.recommendedVersion))
        setRecommendation(true, policy.updateURL ? policy.updateURL : fallbackUpdateURL_);
    else
        setRecommendation(false, std::nullopt);
}

QCoro::Task<void> AccountController::loadAuthConfig(std::stop_token stop)
{
    QPointer<AccountController> self(this);
    auto api = api_;
    std::optional<PublicConfig> config;
    std::exception_ptr failure;
    try {
        config = co_await api->fetchPublicConfig(stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (config) {
        // The gate and the policy are set before the loaded flag, so whoever reacts to the flag
        // finds both in place.
        captcha_->configure(config->auth.turnstileSiteKey);
        apply(config->policy);
        setAuthConfigLoaded(true);
        co_return;
    }
    // A failed load counts as loaded too, so the flag tells that an attempt has finished, not that
    // it succeeded. A cancelled one leaves the flag as it was.
    if (!isCancellation(failure))
        setAuthConfigLoaded(true);
}

// Applies only the version policy; the captcha gate and the loaded flag stay untouched, and a
// failure goes unreported.
QCoro::Task<void> AccountController::checkAppVersion(std::stop_token stop)
{
    QPointer<AccountController> self(this);
    auto api = api_;
    std::optional<PublicConfig> config;
    try {
        config = co_await api->fetchPublicConfig(stop);
    } catch (...) {
    }
    if (self && config)
        apply(config->policy);
}

bool AccountController::canRequestCode(const QString& email) const
{
    return !email.trimmed().isEmpty() && !isBusy_ && captcha_->isReady();
}

QCoro::Task<bool> AccountController::requestCode(QString email, std::stop_token stop)
{
    QPointer<AccountController> self(this);
    auto api = api_;
    const QString address = email.trimmed();
    if (address.isEmpty()) {
        setMessage(AccountError(AccountError::Kind::invalidEmail).errorDescription());
        co_return false;
    }
    if (isBusy_)
        co_return false;
    // Taken after the checks for an empty address and a busy controller, because taking it uses it
    // up. No token is taken when there is no site key, and the request then goes out without one.
    std::optional<QString> captchaToken;
    if (captcha_->siteKey()) {
        captchaToken = captcha_->takeToken(); // single use; the gate resets its widget
        if (!captchaToken) {
            setMessage(AccountError(AccountError::Kind::captchaRequired).errorDescription());
            co_return false;
        }
    }
    setBusy(true);
    std::exception_ptr failure;
    try {
        co_await api->requestOTP(address, captchaToken, stop);
    } catch (...) {
        // Kept for later instead of being handled here, since a catch block may not contain a
        // co_await and the captcha branch below needs one.
        failure = std::current_exception();
    }
    if (!self)
        co_return false;
    if (!failure) {
        // The step carries the trimmed address, and verify() reads it from there, so the code is
        // checked against the address it was sent to.
        setStep(Step::code(address));
        setMessage(std::nullopt);
        setBusy(false);
        co_return true;
    }
    if (isCaptchaRefusal(failure)) {
        // A changed or removed site key takes effect before the user tries again.
        co_await loadAuthConfig(stop);
        if (!self)
            co_return false;
    }
    // Shown after the reload, so the text is that of the refused request and not of the reload. A
    // cancellation shows nothing.
    if (!isCancellation(failure))
        setMessage(describe(failure));
    setBusy(false);
    co_return false;
}

// Uses a guard of its own besides isBusy_: the busy flag is cleared once the tokens are in place,
// while isVerifying_ lasts until info and devices have loaded, so a second call in that time
// returns at once.
QCoro::Task<void> AccountController::verify(QString code, std::stop_token stop)
{
    QPointer<AccountController> self(this);
    auto api = api_;
    auto tokens = tokens_;
    if (!step_.isCode() || isVerifying_)
        co_return;
    isVerifying_ = true;
    const QString trimmed = code.trimmed();
    if (trimmed.isEmpty()) {
        setMessage(AccountError(AccountError::Kind::invalidCode).errorDescription());
        isVerifying_ = false;
        co_return;
    }
    // Copied before the wait, because backToEmail() or a sign-out can change step_ while the
    // request is under way.
    const QString email = step_.email;
    setBusy(true);
    std::optional<TokenPair> pair;
    std::exception_ptr failure;
    try {
        pair = co_await api->verifyOTP(email, trimmed, stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (pair) {
        // An error returned here concerns only the saving; the sign-in itself holds, so the flow
        // goes on and the user is told.
        const std::optional<TokenStoreError> notSaved = co_await tokens->signIn(*pair, email);
        if (!self)
            co_return;
        // Does not wait for followStates() to deliver the new state. It comes before the message
        // and step are set, because apply() may change both.
        apply(tokens->state());
        if (notSaved)
            setMessage(Localizer::tr(
                QStringLiteral("Signed in, but the tokens were not saved (%1$@): the sign-in lasts until the app is closed."),
                notSaved->errorDescription()));
        else
            setMessage(std::nullopt);
        setStep(Step::emailEntry());
    } else if (!isCancellation(failure)) {
        setMessage(describe(failure));
    }
    setBusy(false);
    if (isSignedIn()) {
        co_await refreshInfo(stop);
        if (!self)
            co_return;
        co_await refreshDevices(stop);
        if (!self)
            co_return;
    }
    isVerifying_ = false;
}

void AccountController::backToEmail()
{
    setStep(Step::emailEntry());
    setMessage(std::nullopt);
}

QCoro::Task<void> AccountController::refreshInfo(std::stop_token stop)
{
    QPointer<AccountController> self(this);
    auto api = api_;
    auto tokens = tokens_;
    if (!isSignedIn())
        co_return;
    // Captures the API and not the controller, so a call still under way does not touch an object
    // that may be gone.
    std::function<QCoro::Task<AccountInfo>(QString)> me = [api, stop](QString token) { return api->me(token, stop); };
    std::optional<AccountInfo> record;
    std::exception_ptr failure;
    try {
        record = co_await tokens->authorized<AccountInfo>(me, stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (record) {
        setInfo(record);
        co_return;
    }
    if (isCancellation(failure))
        co_return;
    if (const auto backend = backendFailureMessage(failure)) {
        // For signInRequired the message is left alone, which keeps a text that apply() has set
        // about an expired or revoked session.
        if (*backend)
            setMessage(*backend);
        co_return;
    }
    setMessage(describe(failure));
}

QCoro::Task<void> AccountController::refreshDevices(std::stop_token stop)
{
    QPointer<AccountController> self(this);
    auto api = api_;
    auto tokens = tokens_;
    if (!isSignedIn())
        co_return;
    std::function<QCoro::Task<QList<AccountDevice>>(QString)> list = [api, stop](QString token) {
        return api->devices(token, stop);
    };
    std::optional<QList<AccountDevice>> devices;
    try {
        devices = co_await tokens->authorized<QList<AccountDevice>>(list, stop);
    } catch (...) {
        // The list stays as it was.
    }
    // An empty list from the server is still a result and clears the list; only a failed load
    // keeps the old one.
    if (self && devices)
        setDevices(*devices);
}

QCoro::Task<void> AccountController::revokeDevice(AccountDevice device, std::stop_token stop)
{
    QPointer<AccountController> self(this);
    auto api = api_;
    auto tokens = tokens_;
    // The device the application runs on is never revoked from here.
    if (!isSignedIn() || device.current)
        co_return;
    setBusy(true);
    std::function<QCoro::Task<void>(QString)> revoke = [api, id = device.deviceID, stop](QString token) {
        return api->revokeDevice(id, token, stop);
    };
    std::exception_ptr failure;
    try {
        co_await tokens->authorized<void>(revoke, stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (!failure) {
        setMessage(std::nullopt);
    } else if (!isCancellation(failure)) {
        if (const auto backend = backendFailureMessage(failure)) {
            if (*backend)
                setMessage(*backend);
        } else {
            setMessage(describe(failure));
        }
    }
    // Reloaded after a failure as well, so the list follows the server whatever became of the
    // request. The controller stays busy until then.
    co_await refreshDevices(stop);
    if (!self)
        co_return;
    setBusy(false);
}

QCoro::Task<void> AccountController::signOut()
{
    QPointer<AccountController> self(this);
    auto sessions = sessions_;
    auto tokens = tokens_;
    setBusy(true);
    co_await sessions->stop(); // the server's interview session ends first
    co_await tokens->signOut();
    if (!self)
        co_return;
    // Applied directly, as in verify(). The message is cleared afterwards, so no text set by
    // apply() remains after a sign-out the user asked for.
    apply(tokens->state());
    setInfo(std::nullopt);
    setMessage(std::nullopt);
    setBusy(false);
}

// Like the setters below, compares first and assigns before emitting: a repeated value causes no
// signal, and a slot reading the property already sees the new one.
void AccountController::setInfo(std::optional<AccountInfo> info)
{
    if (info_ == info)
        return;
    info_ = std::move(info);
    emit infoChanged();
}

void AccountController::setDevices(QList<AccountDevice> devices)
{
    if (devices_ == devices)
        return;
    devices_ = std::move(devices);
    emit devicesChanged();
}

void AccountController::setStep(Step step)
{
    if (step_ == step)
        return;
    step_ = std::move(step);
    emit stepChanged();
}

void AccountController::setBusy(bool busy)
{
    if (isBusy_ == busy)
        return;
    isBusy_ = busy;
    emit isBusyChanged();
}

// Showing the same text twice in a row emits nothing, so the interface cannot tell a repeated
// failure by this signal.
void AccountController::setMessage(std::optional<QString> message)
{
    if (message_ == message)
        return;
    message_ = std::move(message);
    emit messageChanged();
}

void AccountController::setAuthConfigLoaded(bool loaded)
{
    if (isAuthConfigLoaded_ == loaded)
        return;
    isAuthConfigLoaded_ = loaded;
    emit isAuthConfigLoadedChanged();
}

void AccountController::setUpdateRequired(std::optional<UpdateRequirement> requirement)
{
    if (updateRequired_ == requirement)
        return;
    updateRequired_ = std::move(requirement);
    emit updateRequiredChanged();
}

// Flag and address are compared separately, so a new address under a standing recommendation emits
// only the second signal.
void AccountController::setRecommendation(bool recommended, std::optional<QUrl> url)
{
    if (isUpdateRecommended_ != recommended) {
        isUpdateRecommended_ = recommended;
        emit isUpdateRecommendedChanged();
    }
    if (recommendedUpdateURL_ != url) {
        recommendedUpdateURL_ = std::move(url);
        emit recommendedUpdateURLChanged();
    }
}

} // namespace tessary
