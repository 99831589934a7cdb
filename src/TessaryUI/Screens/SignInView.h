#pragma once

#include "Async/TaskHandle.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tessary {

class AccountController;
class TurnstileGate;
class TurnstileSection;

// The input rules of the sign-in card.
namespace SignInInput {

// The ASCII digits of the text in their order, at most six. A character is a user-perceived one: a digit
// carrying a combining mark is not a digit, and CR LF is one character.
QString sanitizeCode(const QString& text);

} // namespace SignInInput

// The sign-in card: the e-mail step, the code step, the captcha section, the busy indicator and the
// controller's message. All account logic is the controller's; the card adds the code input rule, the
// focus and the cooldown of "Resend code".
class SignInView : public QWidget {
    Q_OBJECT

public:
    enum class Field { email, code };

    // Sleeps for the given time unless the token stops first; false when it stopped.
    using Sleeper = std::function<QCoro::Task<bool>(std::chrono::nanoseconds, std::stop_token)>;

    static constexpr int resendCooldownSeconds = 30;

    explicit SignInView(AccountController& account, QWidget* parent = nullptr);
    ~SignInView() override;

    // The countdown's one-second sleep (tests drive the ticks themselves).
    void setSleeper(Sleeper sleeper);

    int resendRemaining() const { return resendRemaining_; }
    std::optional<Field> focus() const { return focus_; }
    bool isCountingDown() const
    {
        return countdown_.isValid() && !countdown_.isFinished() && !countdown_.isCancelled();
    }

    // The actions, as the fields and buttons run them.
    void sendCode();
    void submit();
    void resend();
    void changeEmail();

    // The parts of the card, for its tests.
    QLineEdit* emailField() const { return emailField_; }
    QLineEdit* codeField() const { return codeField_; }
    QPushButton* getCodeButton() const { return getCode_; }
    QPushButton* signInButton() const { return signIn_; }
    QPushButton* changeEmailButton() const { return changeEmail_; }
    QPushButton* resendButton() const { return resend_; }
    QPushButton* ownServicesButton() const { return ownServices_; }
    QWidget* emailStep() const { return emailStep_; }
    QWidget* codeStep() const { return codeStep_; }
    QLabel* codeSentLabel() const;
    QProgressBar* busyIndicator() const { return busy_; }
    QLabel* messageLabel() const { return message_; }
    TurnstileSection* captchaSection() const { return captchaSection_; }

signals:
    void resendRemainingChanged();
    void focusChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class AddressLine;

    void build();
    void sync();
    void onStepChanged();
    void alignCode(const QString& text);
    void onCodeChanged(const QString& text);
    void startCooldown();
    void stopCooldown();
    void setResendRemaining(int seconds);
    void focusCurrentStep();
    void setFocusField(Field field);
    void track(async::TaskHandle<> task);

    static QCoro::Task<void> runSendCode(std::stop_token stop, QPointer<SignInView> self, QString email);
    static QCoro::Task<void> runResend(std::stop_token stop, QPointer<SignInView> self, QString email);
    static QCoro::Task<void> runSubmit(std::stop_token stop, QPointer<SignInView> self, QString code);
    static QCoro::Task<void> runCountdown(std::stop_token stop, QPointer<SignInView> self, Sleeper sleep);
    static QCoro::Task<void> runLoadAuthConfig(std::stop_token stop, QPointer<AccountController> account);

    QPointer<AccountController> account_;
    QPointer<TurnstileGate> captcha_;
    Sleeper sleep_;
    int resendRemaining_ = 0;
    std::optional<Field> focus_;
    async::TaskHandle<> countdown_;
    async::TaskHandle<> authConfig_;
    std::vector<async::TaskHandle<>> requests_;
    bool submitting_ = false;

    QWidget* emailStep_ = nullptr;
    QWidget* codeStep_ = nullptr;
    QLineEdit* emailField_ = nullptr;
    QPushButton* getCode_ = nullptr;
    AddressLine* codeSent_ = nullptr;
    QLineEdit* codeField_ = nullptr;
    QPushButton* signIn_ = nullptr;
    QWidget* linkRow_ = nullptr;
    QPushButton* changeEmail_ = nullptr;
    QPushButton* resend_ = nullptr;
    QPushButton* ownServices_ = nullptr;
    TurnstileSection* captchaSection_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QLabel* message_ = nullptr;
};

} // namespace tessary
