#pragma once

#include "Async/TaskHandle.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <stop_token>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

namespace tessary {

class AccountController;
struct AppConfig;

// The workspace settings' account panel: who is signed in, "Refresh" and "Sign out" (not while
// listening), the controller's message. At show it refreshes the record and the devices; the record
// again whenever listening ends.
class AccountCard : public QWidget {
    Q_OBJECT

public:
    AccountCard(AccountController& account, bool isListening, QWidget* parent = nullptr);
    ~AccountCard() override;

    bool isListening() const { return isListening_; }
    void setListening(bool listening);

    // The address shown: the record's e-mail, else the signed-in state's; none when neither is known.
    static std::optional<QString> shownAddress(const AccountController& account);

    void refresh();
    void signOut();

    // The parts of the card, for its tests.
    QLabel* addressLabel() const { return address_; }
    QPushButton* refreshButton() const { return refresh_; }
    QPushButton* signOutButton() const { return signOut_; }
    QProgressBar* busyIndicator() const { return busy_; }
    QLabel* messageLabel() const { return message_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    void sync();

    static QCoro::Task<void> runShowRefresh(std::stop_token stop, QPointer<AccountController> account);
    static QCoro::Task<void> runRefresh(std::stop_token stop, QPointer<AccountController> account);

    QPointer<AccountController> account_;
    bool isListening_ = false;
    async::TaskHandle<> showRefresh_;
    std::vector<async::TaskHandle<>> refreshes_;

    QLabel* address_ = nullptr;
    QWidget* buttons_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* signOut_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QLabel* message_ = nullptr;
};

// The settings' panel in place of the account on the user's own services: "Your own services", which model
// answers and which service listens, and the way to the Services page.
class OwnServicesCard : public QWidget {
    Q_OBJECT

public:
    explicit OwnServicesCard(QWidget* parent = nullptr);

    // "<model> at <host>" for the answers, the speech services in their order.
    static QString answersLine(const AppConfig& config);
    static QString speechLine(const AppConfig& config);
    void setConfig(const AppConfig& config);

    QLabel* answersLabel() const { return answers_; }
    QLabel* speechLabel() const { return speech_; }
    QPushButton* servicesButton() const { return services_; }

private:
    QLabel* answers_ = nullptr;
    QLabel* speech_ = nullptr;
    QPushButton* services_ = nullptr;
};

} // namespace tessary
