#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace tessary {

class UserDefaults;

// Holds the hotkeys and the hints panel back until the user, once authorised, has screen-capture access.
// The first authorisation without access asks for it once per installation; until access shows up, the gate
// re-checks on every activation of the application and on a repeating timer.
class ScreenAccessGate : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isGranted READ isGranted NOTIFY isGrantedChanged)
    Q_PROPERTY(bool isAuthorized READ isAuthorized NOTIFY isAuthorizedChanged)

public:
    using Check = std::function<bool()>;
    using Action = std::function<void()>;
    // Starts calling `tick` repeatedly; destroying the returned object stops the ticks.
    using RecheckTimer = std::function<std::unique_ptr<QObject>(std::function<void()> tick)>;
    // Starts `program` with `arguments` as a process of its own; true when it started.
    using Starter = std::function<bool(const QString& program, const QStringList& arguments)>;

    // The flag of the one automatic request.
    static inline const QString requestedKey = QStringLiteral("screenRecordingAccessRequested");
    static constexpr std::chrono::milliseconds recheckInterval { 1500 };

    // A precise repeating QTimer at `recheckInterval`.
    static std::unique_ptr<QObject> defaultRecheckTimer(std::function<void()> tick);

    // This desktop's checks: an X session lets every client capture the screen, so both answer true and
    // there are no settings to open.
    static bool systemPreflight() { return true; }
    static bool systemRequest() { return true; }
    static void systemOpenSettings() { }

    ScreenAccessGate(Check preflight, Check request, Action openSettings, UserDefaults& defaults,
        RecheckTimer recheckTimer = defaultRecheckTimer, QObject* parent = nullptr);
    // The system's checks on `defaults`.
    explicit ScreenAccessGate(UserDefaults& defaults, QObject* parent = nullptr);
    ~ScreenAccessGate() override;

    bool isGranted() const { return granted_; }
    bool isAuthorized() const { return authorized_; }
    // Closed while not authorised or without access: hotkeys suspended, panel hidden.
    bool isOpen() const { return authorized_ && granted_; }
    // Whether the timer and the activation re-check are running.
    bool isRechecking() const { return timer_ != nullptr; }
    bool isWatchingActivation() const { return static_cast<bool>(activation_); }

    // Asks the preflight check again; once access is seen the gate stops re-checking for good.
    void refresh();
    void setAuthorized(bool authorized);
    // The user's explicit request; without access afterwards, opens the settings.
    void requestAccess();
    void openSettings();

    // Starts `program` anew with "--replace" and this process's id, then quits; when it cannot start,
    // returns false and this process keeps running.
    static bool relaunch(const QString& program, const Starter& start = {});

signals:
    void isGrantedChanged(bool granted);
    void isAuthorizedChanged(bool authorized);

private:
    void stopRechecking();

    Check preflight_;
    Check request_;
    Action openSettings_;
    UserDefaults& defaults_;
    bool granted_ = false;
    bool authorized_ = false;
    std::unique_ptr<QObject> timer_;
    QMetaObject::Connection activation_;
};

// The screen shown while the user is authorised and access is missing.
class ScreenAccessGateView : public QWidget {
    Q_OBJECT

public:
    struct Actions {
        // The program "Restart the app" starts; empty, no such button.
        QString program;
        ScreenAccessGate::Starter start;
        // "Quit the app"; QCoreApplication::quit by default.
        std::function<void()> quit;
    };
    static Actions defaultActions();

    explicit ScreenAccessGateView(ScreenAccessGate* gate, QWidget* parent = nullptr);
    ScreenAccessGateView(ScreenAccessGate* gate, Actions actions, QWidget* parent = nullptr);

    ScreenAccessGate* gate() const { return gate_; }

    // "Restart the app": on failure the screen stays and says so.
    void restart();

    // The parts of the screen, for its tests.
    QLabel* titleLabel() const { return title_; }
    QLabel* explanationLabel() const { return explanation_; }
    QLabel* deniedLabel() const { return denied_; }
    QLabel* instructionLabel() const { return instruction_; }
    QLabel* restartFailureLabel() const { return restartFailure_; }
    QPushButton* requestButton() const { return request_; }
    QPushButton* quitButton() const { return quit_; }
    QPushButton* restartButton() const { return restart_; }
    // Whether the action buttons stand in one row.
    bool buttonsInRow() const;

private:
    QPointer<ScreenAccessGate> gate_;
    Actions actions_;
    QWidget* card_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* explanation_ = nullptr;
    QLabel* denied_ = nullptr;
    QLabel* instruction_ = nullptr;
    QLabel* restartFailure_ = nullptr;
    QWidget* buttons_ = nullptr;
    QPushButton* request_ = nullptr;
    QPushButton* quit_ = nullptr;
    QPushButton* restart_ = nullptr;
};

} // namespace tessary
