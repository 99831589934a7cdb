#include "CaptchaHelper.h"

#include "TessaryUI/Style/DarkTitleBar.h"
#include "Turnstile/EngineRendering.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QFile>
#include <QPainterPath>
#include <QPalette>
#include <QRegion>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineProfile>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QtGlobal>
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
#include <QWebEnginePermission>
#endif

namespace tessary {

namespace {

constexpr int pageWidth = 300;
constexpr int pageHeight = 70;
constexpr qreal cornerRadius = 6;

// Another process's window cannot let the card show through it (X composites no child windows), so the
// page is painted on the colour of the dark card it sits on (the application's card colour), or on white.
constexpr QColor darkBackground(35, 42, 59);

QColor background(bool dark)
{
    return dark ? darkBackground : QColor(Qt::white);
}

// The page posts to the handler name it was written for; the shim gives it that name on top of the
// channel and queues what arrives before the channel is up.
QString shimSource()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString channel;
    if (file.open(QIODevice::ReadOnly))
        channel = QString::fromUtf8(file.readAll());
    return QStringLiteral("(function(){\n") + channel
        + QStringLiteral(
            "\n"
            "var bridge=null,queue=[];\n"
            "var handler={postMessage:function(m){if(bridge){bridge.post(m)}else{queue.push(m)}}};\n"
            "Object.defineProperty(window,'webkit',{value:Object.freeze({messageHandlers:"
            "Object.freeze({turnstile:Object.freeze(handler)})})});\n"
            "new QWebChannel(qt.webChannelTransport,function(c){bridge=c.objects.turnstile;"
            "queue.splice(0).forEach(function(m){bridge.post(m)})});\n"
            "})();");
}

} // namespace

CaptchaBridge::CaptchaBridge(std::function<void(const QJsonValue&)> received, QObject* parent)
    : QObject(parent)
    , received_(std::move(received))
{
}

void CaptchaBridge::post(const QJsonValue& body)
{
    if (received_)
        received_(body);
}

CaptchaPage::CaptchaPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent)
{
    // Qt 6.8 asks through permission objects and deprecates the feature calls.
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    connect(this, &QWebEnginePage::permissionRequested, this,
        [](QWebEnginePermission permission) { permission.deny(); });
#else
    connect(
        this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
            setFeaturePermission(origin, feature, PermissionDeniedByUser);
        });
#endif
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
        [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
        [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::fullScreenRequested, this,
        [](QWebEngineFullScreenRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::certificateError, this,
        [](QWebEngineCertificateError error) { error.rejectCertificate(); });
    connect(this, &QWebEnginePage::authenticationRequired, this,
        [](const QUrl&, QAuthenticator* authenticator) { *authenticator = QAuthenticator(); });
    connect(this, &QWebEnginePage::proxyAuthenticationRequired, this,
        [](const QUrl&, QAuthenticator* authenticator, const QString&) {
            *authenticator = QAuthenticator();
        });
    connect(this, &QWebEnginePage::loadFinished, this, [this] { htmlPending_ = false; });
}

void CaptchaPage::loadPage(const TurnstilePage& rules, const QString& html)
{
    rules_ = rules;
    pageLoaded_ = false;
    htmlPending_ = true;
    setHtml(html, rules.baseURL());
}

bool CaptchaPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame)
{
    if (!rules_)
        return false;
    // The engine may report our own setHtml load as data: rather than the base address; it passes once.
    if (isMainFrame && htmlPending_) {
        htmlPending_ = false;
        if (url.scheme() == QLatin1String("data")) {
            pageLoaded_ = true;
            return true;
        }
    }
    const bool allowed = rules_->allowsNavigation(url, isMainFrame, pageLoaded_);
    if (!allowed)
        ++refused_;
    if (allowed && isMainFrame && url.scheme().toLower() == QLatin1String("https"))
        pageLoaded_ = true;
    return allowed;
}

QWebEnginePage* CaptchaPage::createWindow(WebWindowType)
{
    return nullptr;
}

void CaptchaPage::javaScriptAlert(const QUrl&, const QString&) { }

bool CaptchaPage::javaScriptConfirm(const QUrl&, const QString&)
{
    return false;
}

bool CaptchaPage::javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*)
{
    return false;
}

void CaptchaPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&)
{
}

CaptchaHelper::CaptchaHelper(Output output, QObject* parent)
    : QObject(parent)
    , output_(std::move(output))
{
    // The first profile starts the engine.
    EngineRendering::prepare();
    // No storage name: off the record, nothing written to disk.
    profile_ = new QWebEngineProfile(this);
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile_->setSpellCheckEnabled(false);
    connect(profile_, &QWebEngineProfile::downloadRequested, this,
        [](QWebEngineDownloadRequest* download) { download->cancel(); });

    QWebEngineSettings* settings = profile_->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);

    // The view before the page: a page of its own, and ours parented to the helper.
    view_ = std::make_unique<QWebEngineView>();
    page_ = new CaptchaPage(profile_, this);
    page_->setBackgroundColor(background(true));
    QPalette palette = view_->palette();
    palette.setColor(QPalette::Window, background(true));
    view_->setPalette(palette);
    view_->setAutoFillBackground(true);
    view_->setPage(page_);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    view_->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    DarkTitleBar::follow(view_.get());
    view_->setFixedSize(pageWidth, pageHeight);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, pageWidth, pageHeight), cornerRadius, cornerRadius);
    view_->setMask(QRegion(rounded.toFillPolygon().toPolygon()));

    QWebEngineScript shim;
    shim.setName(QStringLiteral("turnstile-shim"));
    shim.setSourceCode(shimSource());
    shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
    shim.setWorldId(QWebEngineScript::MainWorld);
    shim.setRunsOnSubFrames(false);
    page_->scripts().insert(shim);

    bridge_ = new CaptchaBridge([this](const QJsonValue& body) { received(body); }, this);
    channel_ = new QWebChannel(this);
    channel_->registerObject(QStringLiteral("turnstile"), bridge_);
    page_->setWebChannel(channel_, QWebEngineScript::MainWorld);

    connect(page_, &QWebEnginePage::loadStarted, this, [this] {
        if (awaitingStart_) {
            awaitingStart_ = false;
            finishedGeneration_ = generation_;
        }
    });
    connect(page_, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        // A superseded load ending (as failed) before the latest one started does not count, and only the
        // first end of the latest does: a navigation away that the page tried and we refused ends as a
        // failed load too, with our page still there.
        if (awaitingStart_ || finishedGeneration_ != generation_ || endedGeneration_ == generation_
            || !loaded_)
            return;
        endedGeneration_ = generation_;
        if (!ok)
            emitMessage(TurnstilePage::Message::Type::loadError);
    });
    connect(page_, &QWebEnginePage::renderProcessTerminated, this,
        [this](QWebEnginePage::RenderProcessTerminationStatus, int) {
            emitMessage(TurnstilePage::Message::Type::loadError);
        });
}

CaptchaHelper::~CaptchaHelper()
{
    // The page before its profile.
    view_.reset();
    delete page_;
}

void CaptchaHelper::announceWindow()
{
    // Off screen until the application takes the window into its own.
    view_->move(-10 * pageWidth, -10 * pageHeight);
    view_->show();
    // The engine's widget makes the view recreate its native window once it is shown (as a GL surface);
    // only the window after that is the one to embed.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    output_(TurnstileProtocol::encode(TurnstileProtocol::Window { static_cast<quint64>(view_->winId()) }));
}

void CaptchaHelper::handleLine(QByteArrayView line)
{
    if (auto command = TurnstileProtocol::parseCommand(line))
        handle(*command);
}

void CaptchaHelper::handle(const TurnstileProtocol::Command& command)
{
    if (const auto* load = std::get_if<TurnstileProtocol::Load>(&command))
        this->load(*load, false);
    else if (std::holds_alternative<TurnstileProtocol::Reset>(command))
        reset();
    else
        reload();
}

void CaptchaHelper::load(const TurnstileProtocol::Load& load, bool force)
{
    if (!force && loaded_ == load)
        return;
    loaded_ = load;
    const TurnstilePage rules(load.baseURL, load.scriptHost);
    if (!rules.isUsable()) {
        // Without a sound base address no rule holds: nothing is loaded.
        emitMessage(TurnstilePage::Message::Type::loadError);
        return;
    }
    page_->setBackgroundColor(background(load.dark));
    ++generation_;
    awaitingStart_ = true;
    page_->loadPage(rules, rules.html(load.siteKey, load.dark, QStringLiteral("en")));
}

void CaptchaHelper::reset()
{
    if (!loaded_)
        return;
    const int generation = generation_;
    QPointer<CaptchaHelper> self(this);
    page_->runJavaScript(QStringLiteral("(function(){try{qzReset();return true}catch(e){return false}})()"),
        [self, generation](const QVariant& result) {
            // Anything but true: no widget to reset, so the page from scratch.
            if (self && self->generation_ == generation
                && !(result.typeId() == QMetaType::Bool && result.toBool()))
                QMetaObject::invokeMethod(
                    self,
                    [self] {
                        if (self)
                            self->reload();
                    },
                    Qt::QueuedConnection);
        });
}

void CaptchaHelper::reload()
{
    if (loaded_)
        load(*loaded_, true);
}

void CaptchaHelper::received(const QJsonValue& body)
{
    // The shim lives in the main frame only; the document there must still be ours.
    if (!page_->rules() || !page_->rules()->isTrustedSender(page_->url()))
        return;
    if (const auto message = TurnstilePage::parse(body))
        output_(TurnstileProtocol::encode(TurnstileProtocol::Output { *message }));
}

void CaptchaHelper::emitMessage(TurnstilePage::Message::Type type)
{
    output_(TurnstileProtocol::encode(TurnstileProtocol::Output { TurnstilePage::Message { type, {} } }));
}

} // namespace tessary
