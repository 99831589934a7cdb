// The captcha section: its failure text with "Retry", and the helper's page embedded in the card. The
// embedded shot needs an X server; on another platform the program runs itself again under an Xvfb of its
// own for that one shot.
#include "ViewShots.h"

#include "TessaryUI/Screens/HomeView.h"
#include "TessaryUI/Screens/TurnstileView.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWindow>

#include <unistd.h>

namespace {

using namespace tessary;
using namespace std::chrono_literals;

const QString embeddedFile = QStringLiteral("turnstile-embedded.png");
const QString outlineFile = QStringLiteral("turnstile-embedded-light.png");

TurnstileHelperSettings settings(const QString& program, bool dark)
{
    return TurnstileHelperSettings { program, QStringLiteral("https://auth.example.com"),
        QStringLiteral("captcha.invalid"), dark };
}

// The section on a card, as the sign-in screen places it.
struct Card {
    explicit Card(const QString& program, bool dark = true)
    {
        card.setFixedWidth(360);
        auto* layout = new QVBoxLayout(&card);
        layout->setContentsMargins(30, 24, 30, 24);
        section = new TurnstileSection(gate, settings(program, dark), &card);
        layout->addWidget(section, 0, Qt::AlignHCenter);
    }

    TurnstileGate gate { QStringLiteral("site-key") };
    CardBackground card;
    TurnstileSection* section = nullptr;
};

QImage failure()
{
    Card card(QStringLiteral("/nonexistent/interview-tessary-captcha"));
    card.card.setAttribute(Qt::WA_DontShowOnScreen);
    card.card.show();
    if (!viewshots::spinUntil([&] { return card.gate.failure().has_value(); }, 5s))
        return {};
    card.card.adjustSize();
    viewshots::settle(50ms);
    return card.card.grab().toImage();
}

QImage embeddedOnX(bool dark)
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    Card card(QStringLiteral(TESSARY_CAPTCHA_HELPER_PATH), dark);
    card.card.move(40, 40);
    card.card.show();
    if (!viewshots::spinUntil(
            [&] { return card.section->embedded() != nullptr && card.gate.failure().has_value(); }, 30s))
        return {};
    card.card.adjustSize();
    viewshots::settle(600ms);
    return card.card.screen()->grabWindow(card.card.winId()).toImage();
}

// This program once more, for the one shot, under an Xvfb started for it.
QImage embeddedUnderXvfb(const QString& file)
{
    int display = 140;
    while (display < 200 && QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)))
        ++display;
    QProcess xvfb;
    xvfb.setStandardOutputFile(QProcess::nullDevice());
    xvfb.setStandardErrorFile(QProcess::nullDevice());
    xvfb.start(QStringLiteral("Xvfb"),
        { QStringLiteral(":%1").arg(display), QStringLiteral("-screen"), QStringLiteral("0"),
            QStringLiteral("800x600x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp") });
    if (!xvfb.waitForStarted()
        || !viewshots::spinUntil(
            [&] { return QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)); }, 10s))
        return {};
    QTemporaryDir folder;
    QProcess self;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(display));
    self.setProcessEnvironment(environment);
    self.setStandardOutputFile(QProcess::nullDevice());
    self.start(QCoreApplication::applicationFilePath(), { folder.path(), file });
    self.waitForFinished(60000);
    xvfb.terminate();
    xvfb.waitForFinished();
    return QImage(QDir(folder.path()).filePath(file));
}

QImage embedded(const QString& file, bool dark)
{
    return QGuiApplication::platformName() == QLatin1String("xcb") ? embeddedOnX(dark)
                                                                   : embeddedUnderXvfb(file);
}

const viewshots::Register failureShot { QStringLiteral("turnstile-failure.png"), failure };
// As shipped: the page on the card's colour (the provider's widget draws itself on it).
const viewshots::Register embeddedShot { embeddedFile, [] { return embedded(embeddedFile, true); } };
// The light page shows where the embedded window sits and its rounded clip.
const viewshots::Register outlineShot { outlineFile, [] { return embedded(outlineFile, false); } };

} // namespace
