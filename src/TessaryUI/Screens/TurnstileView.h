#pragma once

#include "Account/TurnstileGate.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QWindow;

namespace tessary {

class TurnstileHelperLines;

// Where the captcha helper lives and which page it shows.
struct TurnstileHelperSettings {
    // The environment variable that points the client at another helper executable (tests).
    static inline const char* const programVariable = "TESSARY_CAPTCHA_HELPER";
    // The helper's file name, beside the application's in a build tree.
    static inline const QString programName = QStringLiteral("interview-tessary-captcha");
    // The information-list keys of the page's base address and the provider's script host.
    static inline const QString baseURLKey = QStringLiteral("VLYCaptchaBaseURL");
    static inline const QString scriptHostKey = QStringLiteral("VLYCaptchaScriptHost");

    QString program;
    QString baseURL;
    QString scriptHost;
    bool dark = true;

    // The helper of the application (or the one the variable names), base address and script host from
    // the application's information list.
    static TurnstileHelperSettings fromMainInfo();
    static TurnstileHelperSettings fromInfo(const QJsonObject& info);
    // The helper of a program in `programFolder`: in the installed layout's helper folder (bin's
    // ../libexec/interview-tessary) when it is there, else beside the program, as a build tree has it.
    static QString programFor(const QString& programFolder);
};

// Drives the captcha helper process for a gate: starts it, sends it the page to load, resets and reloads,
// and turns its output lines into the gate's tokens and failures. The helper ending unasked counts as a
// load failure. The gate holds it weakly (as its widget) through the shared pointer its owner keeps.
class TurnstileHelperClient : public QObject, public TurnstileWidgetControlling {
    Q_OBJECT

public:
    // How long the program waits for a helper asked to end, in all, before it kills it.
    static constexpr int stopMilliseconds = 3000;

    explicit TurnstileHelperClient(TurnstileGate& gate,
        TurnstileHelperSettings settings = TurnstileHelperSettings::fromMainInfo(),
        QObject* parent = nullptr);
    ~TurnstileHelperClient() override;

    const TurnstileHelperSettings& settings() const { return settings_; }
    bool isRunning() const;
    // The helper's page window, once it has announced it.
    std::optional<quint64> windowId() const { return windowId_; }
    const std::optional<QString>& loadedKey() const { return loadedKey_; }

    // Starts the helper when it is not running and loads the page for the key; nothing when that page is
    // already loaded in a running helper.
    void load(const QString& siteKey);
    // Closes the helper's standard input so that it quits, and kills it when it has not after
    // stopMilliseconds; not a failure.
    void stop();

    void resetWidget() override;
    void reloadWidget() override;

    // Output of the helper as it arrives (split into lines, filtered); public so tests can feed it.
    void receive(QByteArrayView bytes);

signals:
    void runningChanged();
    void windowIdChanged();

private:
    // Running and not asked to stop.
    bool isActive() const { return process_ && !stopping_; }
    void start();
    void send(const QByteArray& line);
    void sendLoad();
    void finished(QProcess* process);

    TurnstileGate& gate_;
    TurnstileHelperSettings settings_;
    QPointer<QProcess> process_;
    std::unique_ptr<TurnstileHelperLines> lines_;
    std::optional<quint64> windowId_;
    std::optional<QString> loadedKey_;
    bool stopping_ = false;
};

// The captcha under the sign-in card's steps: the helper's page window (300 x 70, rounded), and while the
// gate has a failure its text and "Retry". Nothing, and no space, while the gate has no site key. The
// helper runs while the section is shown with a site key.
class TurnstileSection : public QWidget {
    Q_OBJECT

public:
    static constexpr int pageWidth = 300;
    static constexpr int pageHeight = 70;
    static constexpr int cornerRadius = 6;
    static constexpr int spacing = 8;

    explicit TurnstileSection(TurnstileGate& gate, QWidget* parent = nullptr);
    TurnstileSection(TurnstileGate& gate, TurnstileHelperSettings settings, QWidget* parent = nullptr);
    ~TurnstileSection() override;

    TurnstileHelperClient& client() const { return *client_; }
    QWidget* page() const { return page_; }
    QLabel* failureLabel() const { return failureLabel_; }
    QPushButton* retryButton() const { return retryButton_; }
    // The container of the helper's window, once embedded.
    QWidget* embedded() const { return embedded_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void updateFailure();
    void embed();

    QPointer<TurnstileGate> gate_;
    std::shared_ptr<TurnstileHelperClient> client_;
    QWidget* page_ = nullptr;
    QLabel* failureLabel_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QWidget* embedded_ = nullptr;
    QPointer<QWindow> foreign_;
};

} // namespace tessary
