/*
 * Declares the object that holds the account data shown by the views and the operations that
 * change it. Views read plain getters and listen to change signals, while private setters stand
 * between the operations and the fields. Sign-in has two steps, e-mail entry and then code entry,
 * and Step carries the address from the first to the second. The long operations are coroutines
 * that take a stop token, except signOut. Token provider states are followed by a separate static
 * coroutine that holds a guarded pointer to the controller.
 */
#pragma once

#include "Account/AccessTokenProvider.h"
#include "Account/AccountAPI.h"
#include "Account/AccountRecords.h"
#include "Account/AccountState.h"
#include "Account/BackendCredentials.h"
#include "Account/InterviewSessionService.h"
#include "Account/TokenStore.h"
#include "Account/TurnstileGate.h"
#include "Async/TaskHandle.h"
#include "Core/UpdateGate.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessary {

// The backend account as the views and the main model see it: the e-mail one-time-code sign-in behind the
// captcha, the provider's sign-in state, the account record and devices, the update state, and sign-out.
// Owns the token provider, the backend credentials, the interview-session service and the captcha gate.
// Main thread only. The asynchronous operations never throw; a `stop` that is requested ends them quietly.
class AccountController : public QObject {
    Q_OBJECT

public:
    // Where the sign-in form stands. A default-made Step is e-mail entry with an empty address, so
    // step_ needs no initializer of its own.
    struct Step {
        enum class Kind { email, code };

        Kind kind = Kind::email;
        QString email; // code: the trimmed address the code went to

        static Step emailEntry() { return {}; }
        // Stores the address exactly as passed; trimming has to happen before the call.
        static Step code(QString email) { return { Kind::code, std::move(email) }; }
        bool isCode() const { return kind == Kind::code; }

        // Compares kind and address, so two code steps for different addresses count as different.
        bool operator==(const Step&) const = default;
    };

    // `parent` comes last, so a caller that passes it must also spell out the clock, the timing
    // and the fallback address.
    AccountController(std::shared_ptr<AccountAPI> api, std::shared_ptr<TokenStore> store,
                      AccessTokenProvider::Clock now = &QDateTime::currentDateTimeUtc,
                      InterviewSessionTiming sessionTiming = {}, std::optional<QUrl> fallbackUpdateURL = std::nullopt,
                      QObject* parent = nullptr);
    ~AccountController() override;

    // The getters that return references point into the controller's own fields. Copy the value if
    // it must survive a co_await or a later change.
    const AccountState& state() const { return state_; }
    bool isSignedIn() const { return state_.isSignedIn(); }
    const std::optional<AccountInfo>& info() const { return info_; }
    const QList<AccountDevice>& devices() const { return devices_; }
    const Step& step() const { return step_; }
    bool isBusy() const { return isBusy_; }
    const std::optional<QString>& message() const { return message_; }
    bool isAuthConfigLoaded() const { return isAuthConfigLoaded_; }
    const std::optional<UpdateRequirement>& updateRequired() const { return updateRequired_; }
    const std::optional<QUrl>& recommendedUpdateURL() const { return recommendedUpdateURL_; }
    bool isUpdateRecommended() const { return isUpdateRecommended_; }

    TurnstileGate* captcha() const { return captcha_; }
    const std::optional<QUrl>& fallbackUpdateURL() const { return fallbackUpdateURL_; }
    // These are shared pointers: a caller that copies one keeps the service alive even after the
    // controller is gone.
    const std::shared_ptr<AccessTokenProvider>& tokens() const { return tokens_; }
    const std::shared_ptr<BackendCredentials>& credentials() const { return credentials_; }
    const std::shared_ptr<InterviewSessionService>& sessions() const { return sessions_; }

    QCoro::Task<void> loadAuthConfig(std::stop_token stop = {});
    QCoro::Task<void> checkAppVersion(std::stop_token stop = {});
    // The private overload of the same name takes a provider state; the argument type alone picks
    // between the two.
    void apply(const AppVersionPolicy& policy);
    void requireUpdate(const std::optional<QUrl>& url);

    bool canRequestCode(const QString& email) const;
    // Coroutine arguments are taken by value, because a reference could dangle once the coroutine
    // suspends and the caller's object is gone. canRequestCode is a plain call and can take a
    // reference.
    QCoro::Task<bool> requestCode(QString email, std::stop_token stop = {});
    QCoro::Task<void> verify(QString code, std::stop_token stop = {});
    void backToEmail();

    QCoro::Task<void> refreshInfo(std::stop_token stop = {});
    QCoro::Task<void> refreshDevices(std::stop_token stop = {});
    QCoro::Task<void> revokeDevice(AccountDevice device, std::stop_token stop = {});
    QCoro::Task<void> signOut();

signals:
    void stateChanged();
    void infoChanged();
    void devicesChanged();
    void stepChanged();
    void isBusyChanged();
    void messageChanged();
    void isAuthConfigLoadedChanged();
    void updateRequiredChanged();
    void recommendedUpdateURLChanged();
    void isUpdateRecommendedChanged();

private:
    void apply(const AccountState& state);
    void onUpdateRequired(const QVariantMap& userInfo);
    // Static and given a QPointer instead of `this`, since the controller may be destroyed while
    // the coroutine is suspended. The pointer then reads null, so test it again after each
    // co_await. The shared pointer keeps the provider alive meanwhile.
    static QCoro::Task<void> followStates(std::stop_token stop, QPointer<AccountController> self,
                                          std::shared_ptr<AccessTokenProvider> tokens);

    void setInfo(std::optional<AccountInfo> info);
    void setDevices(QList<AccountDevice> devices);
    void setStep(Step step);
    void setBusy(bool busy);
    void setMessage(std::optional<QString> message);
    void setAuthConfigLoaded(bool loaded);
    void setUpdateRequired(std::optional<UpdateRequirement> requirement);
    // Takes flag and address in one call, although each has its own getter and change signal.
    void setRecommendation(bool recommended, std::optional<QUrl> url);

    AccountState state_;
    std::optional<AccountInfo> info_;
    QList<AccountDevice> devices_;
    Step step_;
    bool isBusy_ = false;
    std::optional<QString> message_;
    bool isAuthConfigLoaded_ = false;
    std::optional<UpdateRequirement> updateRequired_;
    std::optional<QUrl> recommendedUpdateURL_;
    bool isUpdateRecommended_ = false;

    // Has no initializer here, so the constructor must set it before captcha() is used.
    TurnstileGate* captcha_;
    std::optional<QUrl> fallbackUpdateURL_;
    std::optional<QUrl> configUpdateURL_;
    std::shared_ptr<AccessTokenProvider> tokens_;
    std::shared_ptr<BackendCredentials> credentials_;
    std::shared_ptr<InterviewSessionService> sessions_;
    // Declared after the three services above and therefore initialised after them: their
    // initializers must use the constructor's `api` parameter, not this field, and the parameter
    // may be moved from only here.
    std::shared_ptr<AccountAPI> api_;
    // Declared after the shared pointers, so it is destroyed before the controller lets go of
    // them.
    async::TaskHandle<> observer_;
    bool isVerifying_ = false;
};

} // namespace tessary
