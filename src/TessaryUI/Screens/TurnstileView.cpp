/*
 * Runs a separate helper process that shows a captcha page and places that process's native window
 * inside a widget of this one. A section that is visible and has a site key makes the client start
 * the process and write it a load line. The output coming back carries either the window's id,
 * which the section embeds, or a token, expiry or error, which goes to the gate. Stopping merely
 * closes the input, so a process can still be ending while the client already counts as inactive;
 * start() clears such a leftover before it launches another.
 */
#include "TessaryUI/Screens/TurnstileView.h"

#include "Config/BundledBackend.h"
#include "Localization/Localizer.h"
#include "TessaryUI/Style/ViewStyle.h"
#include "Turnstile/TurnstileHelperLines.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace tessary {

namespace {

// The share of the cap kept for reaping a helper that had to be killed.
constexpr int killMilliseconds = 250;

// Closes the helper's input and waits for its end, killing it when the cap would be passed: never longer
// than the cap in all.
void endWithin(QProcess* process, int capMilliseconds)
{
    if (process->state() == QProcess::NotRunning)
        return;
    process->closeWriteChannel();
    // With the cap of 3000 the helper gets 2750 ms to leave by itself, and the remaining 250 ms
    // are for collecting it after the kill.
    if (process->waitForFinished(capMilliseconds - killMilliseconds))
        return;
    process->kill();
    process->waitForFinished(killMilliseconds);
}

} // namespace

TurnstileHelperSettings TurnstileHelperSettings::fromMainInfo()
{
    return fromInfo(BundledBackend::mainInfo());
}

TurnstileHelperSettings TurnstileHelperSettings::fromInfo(const QJsonObject& info)
{
    TurnstileHelperSettings settings;
    const QString override = qEnvironmentVariable(programVariable);
    // A non-empty variable wins without a check that the file exists. Keys absent from the
    // information list give empty strings, and `dark` keeps its default.
    settings.program = override.isEmpty() ? programFor(QCoreApplication::applicationDirPath()) : override;
    settings.baseURL = info.value(baseURLKey).toString().trimmed();
    settings.scriptHost = info.value(scriptHostKey).toString().trimmed();
    return settings;
}

QString TurnstileHelperSettings::programFor(const QString& programFolder)
{
    // For a program in /opt/app/bin and a relative folder of ../libexec/interview-tessary,
    // cleanPath turns the joined path into
    // /opt/app/libexec/interview-tessary/interview-tessary-captcha. When that is not there, the
    // path beside the program is returned unchecked, and a missing file shows up later as a failed
    // start.
    const QDir folder(programFolder);
    // First, so that a helper left beside the program by an older install is not taken.
    const QString installed
        = QDir::cleanPath(folder.filePath(QStringLiteral(TESSARY_HELPER_RELATIVE_DIR "/") + programName));
    return QFileInfo::exists(installed) ? installed : folder.filePath(programName);
}

TurnstileHelperClient::TurnstileHelperClient(
    TurnstileGate& gate, TurnstileHelperSettings settings, QObject* parent)
    : QObject(parent)
    , gate_(gate)
    , settings_(std::move(settings))
{
}

TurnstileHelperClient::~TurnstileHelperClient()
{
    if (!process_)
        return;
    QProcess* process = process_;
    // Disconnected before the wait, because waitForFinished can emit finished() from inside
    // itself; that would run the handler on an object being destroyed and report a load failure to
    // the gate.
    process->disconnect(this);
    endWithin(process, stopMilliseconds);
    delete process;
}

bool TurnstileHelperClient::isRunning() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

void TurnstileHelperClient::load(const QString& siteKey)
{
    // loadedKey_ outlives a stop, so the key alone does not prove that the page is up; the helper
    // must be active as well. A different key goes to the running helper as another load line,
    // without a restart.
    if (isActive() && loadedKey_ == siteKey)
        return;
    loadedKey_ = siteKey;
    if (!isActive())
        start();
    sendLoad();
}

void TurnstileHelperClient::stop()
{
    if (!isActive())
        return;
    // Set before the input is closed, so that the end that follows counts as asked for. From here
    // isActive() is false: a second stop() does nothing, and a load() starts a fresh helper
    // instead of writing to this one. The timer has the process as its context, so it is dropped
    // if the process is deleted first.
    stopping_ = true;
    QProcess* process = process_;
    process->closeWriteChannel();
    // One that does not end by itself is killed at the cap (its end is still the asked one).
    QTimer::singleShot(stopMilliseconds, process, [process] {
        if (process->state() != QProcess::NotRunning)
            process->kill();
    });
}

void TurnstileHelperClient::resetWidget()
{
    if (isActive())
        send(TurnstileProtocol::encode(TurnstileProtocol::Reset {}));
}

void TurnstileHelperClient::reloadWidget()
{
    // Without an earlier load() there is no key to send, and sendLoad() dereferences it unchecked.
    if (!loadedKey_)
        return;
    if (isActive()) {
        send(TurnstileProtocol::encode(TurnstileProtocol::Reload {}));
        return;
    }
    // The helper died: a new one with the page it had.
    start();
    sendLoad();
}

void TurnstileHelperClient::receive(QByteArrayView bytes)
{
    // start() makes a new splitter for each helper; this one serves output fed in before any
    // start.
    if (!lines_)
        lines_ = std::make_unique<TurnstileHelperLines>();
    for (const auto& output : lines_->feed(bytes)) {
        // The window's id concerns the client and its section and stops here; whatever is not a
        // Window is taken as a page message and passed to the gate.
        if (const auto* window = std::get_if<TurnstileProtocol::Window>(&output)) {
            windowId_ = window->id;
            emit windowIdChanged();
            continue;
        }
        const auto& message = std::get<TurnstilePage::Message>(output);
        switch (message.type) {
        case TurnstilePage::Message::Type::token:
            gate_.didReceive(message.token);
            break;
        case TurnstilePage::Message::Type::expired:
            gate_.didExpire();
            break;
        case TurnstilePage::Message::Type::error:
            gate_.didFail(TurnstileGate::Failure::widgetError);
            break;
        case TurnstilePage::Message::Type::loadError:
            gate_.didFail(TurnstileGate::Failure::loadFailed);
            break;
        }
    }
}

void TurnstileHelperClient::start()
{
    if (process_) {
        // One asked to stop and still ending: it goes, unheard.
        QProcess* old = process_;
        // Cut off first, so that its end neither reaches finished() nor looks like a failure of
        // the new helper. The wait after the kill blocks the calling thread for up to
        // stopMilliseconds.
        old->disconnect(this);
        old->kill();
        old->waitForFinished(stopMilliseconds);
        old->deleteLater();
    }
    stopping_ = false;
    // A fresh splitter keeps half a line left by the old helper from being joined to the first
    // output of the new one.
    lines_ = std::make_unique<TurnstileHelperLines>();
    if (windowId_) {
        // The old id names a window of the process just replaced; announcing its loss makes the
        // section remove the container before another id arrives.
        windowId_.reset();
        emit windowIdChanged();
    }
    auto* process = new QProcess(this);
    process_ = process;
    // Its diagnostics are the engine's, not ours; they stay out of the application's log.
    process->setStandardErrorFile(QProcess::nullDevice());
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
        const QByteArray bytes = process->readAllStandardOutput();
        // A helper asked to stop has nothing more to say.
        if (!stopping_)
            receive(bytes);
    });
    connect(process, &QProcess::finished, this, [this, process] { finished(process); });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        // QProcess does not emit finished() for a program that could not be started, so this case
        // is led to the same handler. Other errors are left alone: a crash is followed by
        // finished() anyway.
        if (error == QProcess::FailedToStart)
            finished(process);
    });
    process->start(settings_.program, {}, QIODevice::ReadWrite);
    emit runningChanged();
}

void TurnstileHelperClient::send(const QByteArray& line)
{
    // The process may already be gone when start() returns, since a failed start can be reported
    // during the call; the line is then dropped.
    if (process_)
        process_->write(line);
}

void TurnstileHelperClient::sendLoad()
{
    send(TurnstileProtocol::encode(
        TurnstileProtocol::Load { *loadedKey_, settings_.dark, settings_.baseURL, settings_.scriptHost }));
}

void TurnstileHelperClient::finished(QProcess* process)
{
    // Acts for the current process alone; one that was replaced must not clear the state of its
    // successor.
    if (process != process_)
        return;
    // Output still in the pipe is read before the process is let go, so that a token written just
    // before the exit reaches the gate.
    const QByteArray rest = process->readAllStandardOutput();
    if (!stopping_)
        receive(rest);
    process->disconnect(this);
    process->deleteLater();
    process_ = nullptr;
    // Copied before the reset, as the last step needs to know how the helper ended. The members
    // are cleared ahead of the signals, so that slots see a client with no helper and no window.
    const bool asked = stopping_;
    stopping_ = false;
    if (windowId_) {
        windowId_.reset();
        emit windowIdChanged();
    }
    emit runningChanged();
    // Ending unasked is the end of the page's content process.
    if (!asked)
        gate_.didFail(TurnstileGate::Failure::loadFailed);
}

TurnstileSection::TurnstileSection(TurnstileGate& gate, QWidget* parent)
    : TurnstileSection(gate, TurnstileHelperSettings::fromMainInfo(), parent)
{
}

TurnstileSection::TurnstileSection(TurnstileGate& gate, TurnstileHelperSettings settings, QWidget* parent)
    : QWidget(parent)
    , gate_(&gate)
    , client_(std::make_shared<TurnstileHelperClient>(gate, std::move(settings)))
{
    setObjectName(QStringLiteral("signin-captcha-section"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);

    page_ = new QWidget(this);
    page_->setObjectName(QStringLiteral("signin-captcha"));
    page_->setAccessibleName(QStringLiteral("signin-captcha"));
    page_->setFixedSize(pageWidth, pageHeight);
    auto* pageLayout = new QVBoxLayout(page_);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page_, 0, Qt::AlignHCenter);

    failureLabel_ = new QLabel(this);
    failureLabel_->setObjectName(QStringLiteral("signin-captcha-failure"));
    failureLabel_->setTextFormat(Qt::PlainText);
    failureLabel_->setWordWrap(true);
    failureLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    failureLabel_->setFont(ViewStyle::font(ViewStyle::TextStyle::callout));
    failureLabel_->setFixedWidth(pageWidth);
    ViewStyle::setTextColor(failureLabel_, ViewStyle::orange());
    layout->addWidget(failureLabel_, 0, Qt::AlignHCenter);

    retryButton_ = new QPushButton(Localizer::string(QStringLiteral("Retry")), this);
    retryButton_->setObjectName(QStringLiteral("signin-captcha-retry"));
    retryButton_->setAccessibleName(retryButton_->text());
    retryButton_->setFont(ViewStyle::font(ViewStyle::TextStyle::callout));
    retryButton_->setFlat(true);
    retryButton_->setCursor(Qt::PointingHandCursor);
    retryButton_->setStyleSheet(QStringLiteral(
        "QPushButton { color: #409cff; background: transparent; border: none; padding: 2px 0; }"
        "QPushButton:pressed { color: #2f80d8; }"));
    layout->addWidget(retryButton_, 0, Qt::AlignHCenter);

    gate.setWidget(client_);
    connect(retryButton_, &QPushButton::clicked, this, [this] {
        if (gate_)
            gate_->retry();
    });
    connect(&gate, &TurnstileGate::siteKeyChanged, this, [this] { refresh(); });
    connect(&gate, &TurnstileGate::failureChanged, this, [this] { updateFailure(); });
    connect(client_.get(), &TurnstileHelperClient::windowIdChanged, this, [this] { embed(); });
    // The section is not visible yet, so this sets up the parts without starting the helper; the
    // first show event does that.
    refresh();
}

TurnstileSection::~TurnstileSection()
{
    if (gate_)
        gate_->clearWidget(client_.get());
    // Disconnected before the stop, so that losing the window id does not call embed() on a
    // section being destroyed.
    client_->disconnect(this);
    client_->stop();
}

QSize TurnstileSection::sizeHint() const
{
    return gate_ && gate_->siteKey() ? QWidget::sizeHint() : QSize(0, 0);
}

QSize TurnstileSection::minimumSizeHint() const
{
    return gate_ && gate_->siteKey() ? QWidget::minimumSizeHint() : QSize(0, 0);
}

void TurnstileSection::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        refresh();
}

void TurnstileSection::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A minimised window keeps its helper; only a real hide stops it.
    if (!event->spontaneous())
        client_->stop();
}

void TurnstileSection::refresh()
{
    const bool hasKey = gate_ && gate_->siteKey();
    page_->setVisible(hasKey);
    updateFailure();
    updateGeometry();
    // A key that arrives while the section or an ancestor is hidden waits for showEvent(), which
    // comes back here. Repeated calls cost little, since load() ignores a key that is already
    // loaded and stop() ignores an inactive helper.
    if (hasKey && isVisible())
        client_->load(*gate_->siteKey());
    else
        client_->stop();
}

void TurnstileSection::updateFailure()
{
    // A failure without a site key stays hidden, in keeping with the empty size hints.
    const std::optional<QString> message = gate_ && gate_->siteKey() ? gate_->failureMessage() : std::nullopt;
    failureLabel_->setText(message.value_or(QString()));
    failureLabel_->setVisible(message.has_value());
    retryButton_->setVisible(message.has_value());
    updateGeometry();
}

void TurnstileSection::embed()
{
    // The container owns the foreign window object, so deleting it removes both; foreign_ is a
    // QPointer and becomes null by itself. An absent id ends here, leaving the page empty.
    if (embedded_) {
        delete embedded_;
        embedded_ = nullptr;
    }
    const auto id = client_->windowId();
    if (!id)
        return;
    foreign_ = QWindow::fromWinId(static_cast<WId>(*id));
    // fromWinId gives null where the platform cannot wrap a foreign window; the page area then
    // stays empty.
    if (!foreign_)
        return;
    embedded_ = QWidget::createWindowContainer(foreign_, page_);
    embedded_->setObjectName(QStringLiteral("signin-captcha-window"));
    embedded_->setFixedSize(pageWidth, pageHeight);
    page_->layout()->addWidget(embedded_);
    embedded_->show();
}

} // namespace tessary
