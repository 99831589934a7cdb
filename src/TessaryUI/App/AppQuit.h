#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>

class QEvent;

namespace tessary {

// Quitting the application. Every quit Qt is asked for ("Quit the app", Ctrl+Q, and SIGTERM and SIGINT,
// which main() turns into one) ends the event loop with status 0 whatever windows are on screen: Qt 6 would
// make a quit a close of every top-level window and cancel it when one refuses, and the hints panel
// refuses the user's close. A run that is listening is stopped first; the exit comes at the latest when
// `limit` has passed, whatever the stop still waits for.
class AppQuit : public QObject {
    Q_OBJECT

public:
    // Leaves a second of the 3 s a whole quit may take for the teardown after the event loop: with a hung
    // backend, its connections' teardown took up to 0.26 s on a busy machine (bench/app).
    static constexpr std::chrono::milliseconds defaultLimit { 2000 };

    // `stopRun`: what ends before the exit (the listening run's stop); it may never finish.
    explicit AppQuit(std::function<QCoro::Task<>()> stopRun, std::chrono::milliseconds limit = defaultLimit,
        QObject* parent = nullptr);
    ~AppQuit() override;

    // Starts the quit; a second request while it runs changes nothing.
    void request();
    bool isQuitting() const { return quitting_; }

signals:
    // The event loop has been told to end.
    void exiting();

protected:
    // Takes the application's quit event before Qt closes the windows.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void exitNow(const char* why);

    std::function<QCoro::Task<>()> stopRun_;
    std::chrono::milliseconds limit_;
    bool quitting_ = false;
    bool exited_ = false;
};

} // namespace tessary
