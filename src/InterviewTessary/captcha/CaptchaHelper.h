#pragma once

#include "Turnstile/TurnstilePage.h"
#include "Turnstile/TurnstileProtocol.h"

#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QWebEnginePage>

#include <functional>
#include <memory>
#include <optional>

class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;

namespace tessary {

// The one object the page's shim talks to.
class CaptchaBridge : public QObject {
    Q_OBJECT

public:
    explicit CaptchaBridge(std::function<void(const QJsonValue&)> received, QObject* parent = nullptr);

    Q_INVOKABLE void post(const QJsonValue& body);

private:
    std::function<void(const QJsonValue&)> received_;
};

// The captcha page in the web engine: navigation by the page rule (the page's own load passing once),
// no windows, dialogs or console output.
class CaptchaPage : public QWebEnginePage {
    Q_OBJECT

public:
    CaptchaPage(QWebEngineProfile* profile, QObject* parent = nullptr);

    const std::optional<TurnstilePage>& rules() const { return rules_; }
    // Navigations the rule refused so far, in any frame.
    int refusedCount() const { return refused_; }
    bool isPageLoaded() const { return pageLoaded_; }

    // Loads the page's HTML as coming from the rules' base address.
    void loadPage(const TurnstilePage& rules, const QString& html);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
        QString* result) override;
    // Messages could carry the token: dropped.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
        const QString& sourceID) override;

private:
    std::optional<TurnstilePage> rules_;
    int refused_ = 0;
    bool htmlPending_ = false;
    bool pageLoaded_ = false;
};

// The helper's whole job: the sealed view with its bridge, the commands of the application, and the
// lines it writes back (one window line, then the page's messages).
class CaptchaHelper : public QObject {
    Q_OBJECT

public:
    using Output = std::function<void(const QByteArray& line)>;

    explicit CaptchaHelper(Output output, QObject* parent = nullptr);
    ~CaptchaHelper() override;

    QWebEngineView* view() const { return view_.get(); }
    CaptchaPage* page() const { return page_; }
    QWebEngineProfile* profile() const { return profile_; }
    CaptchaBridge* bridge() const { return bridge_; }
    // Loads started so far; a failure counts only for the latest.
    int loadGeneration() const { return generation_; }

    // Shows the view and writes the window line.
    void announceWindow();
    void handle(const TurnstileProtocol::Command& command);
    // A raw line of the application's standard input.
    void handleLine(QByteArrayView line);

private:
    void load(const TurnstileProtocol::Load& load, bool force);
    void reset();
    void reload();
    void received(const QJsonValue& body);
    void emitMessage(TurnstilePage::Message::Type type);

    Output output_;
    QWebEngineProfile* profile_ = nullptr;
    CaptchaPage* page_ = nullptr;
    QWebChannel* channel_ = nullptr;
    CaptchaBridge* bridge_ = nullptr;
    std::unique_ptr<QWebEngineView> view_;
    std::optional<TurnstileProtocol::Load> loaded_;
    int generation_ = 0;
    int finishedGeneration_ = 0;
    // The latest load whose end was reported.
    int endedGeneration_ = 0;
    bool awaitingStart_ = false;
};

} // namespace tessary
