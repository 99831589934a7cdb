#include "TessaryUI/Screens/TurnstileView.h"
#include "support/TempDir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tessary {
namespace {

TurnstileHelperSettings missingHelper()
{
    return TurnstileHelperSettings { QStringLiteral("/nonexistent/interview-tessary-captcha"),
        QStringLiteral("https://auth.example.com"), QStringLiteral("captcha.invalid"), true };
}

// The client's output side, fed the helper's lines directly.
class TurnstileClientLines : public ::testing::Test {
protected:
    void feed(const QByteArray& bytes) { client.receive(bytes); }

    TurnstileGate gate { QStringLiteral("site-key") };
    TurnstileHelperClient client { gate, missingHelper() };
};

TEST_F(TurnstileClientLines, MapsTheFourMessagesToTheGate)
{
    feed(R"({"type":"token","token":"t"})"
         "\n");
    EXPECT_EQ(gate.token(), QStringLiteral("t"));
    const int resets = gate.resetCount();
    feed(R"({"type":"expired"})"
         "\n");
    EXPECT_FALSE(gate.token().has_value());
    EXPECT_EQ(gate.resetCount(), resets + 1);
    feed(R"({"type":"error"})"
         "\n");
    EXPECT_EQ(gate.failure(), TurnstileGate::Failure::widgetError);
    feed(R"({"type":"loadError"})"
         "\n");
    EXPECT_EQ(gate.failure(), TurnstileGate::Failure::loadFailed);
    feed(R"({"type":"token","token":"u"})"
         "\n");
    EXPECT_EQ(gate.token(), QStringLiteral("u"));
    EXPECT_FALSE(gate.failure().has_value());
}

TEST_F(TurnstileClientLines, TakesOneWindowAndDropsOverlongLines)
{
    QSignalSpy windows(&client, &TurnstileHelperClient::windowIdChanged);
    feed(R"({"type":"window","id":4242})"
         "\n"
         R"({"type":"window","id":99})"
         "\n");
    EXPECT_EQ(client.windowId(), 4242u);
    EXPECT_EQ(windows.count(), 1);

    const QByteArray padded = R"({"type":"token","token":"x","pad":")" + QByteArray(9000, ' ')
        + R"("})"
          "\n";
    feed(padded);
    EXPECT_FALSE(gate.token().has_value());
    feed(R"({"type":"token","token":")" + QByteArray(4097, 'a')
        + R"("})"
          "\n");
    EXPECT_FALSE(gate.token().has_value());
    feed(R"({"type":"token","token":")" + QByteArray(4096, 'a')
        + R"("})"
          "\n");
    EXPECT_EQ(gate.token(), QString(4096, QLatin1Char('a')));
}

TEST_F(TurnstileClientLines, ReloadWithoutALoadedPageDoesNothing)
{
    client.reloadWidget();
    client.resetWidget();
    EXPECT_FALSE(client.isRunning());
    EXPECT_FALSE(gate.failure().has_value());
}

TEST(TurnstileSection, WithoutASiteKeyTakesNoSpaceAndStartsNothing)
{
    TurnstileGate gate;
    TurnstileSection section(gate, missingHelper());
    section.show();
    EXPECT_EQ(section.sizeHint(), QSize(0, 0));
    EXPECT_EQ(section.minimumSizeHint(), QSize(0, 0));
    EXPECT_FALSE(section.page()->isVisible());
    EXPECT_FALSE(section.failureLabel()->isVisible());
    EXPECT_FALSE(section.retryButton()->isVisible());
    EXPECT_FALSE(section.client().isRunning());
    EXPECT_TRUE(gate.isReady());
}

TEST(TurnstileSection, AHelperThatCannotStartShowsTheLoadFailureUntilRetry)
{
    TurnstileGate gate { QStringLiteral("site-key") };
    TurnstileSection section(gate, missingHelper());
    section.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.failure().has_value(); }, 5000));
    EXPECT_EQ(gate.failure(), TurnstileGate::Failure::loadFailed);
    EXPECT_EQ(section.page()->size(), QSize(TurnstileSection::pageWidth, TurnstileSection::pageHeight));
    EXPECT_TRUE(section.failureLabel()->isVisible());
    EXPECT_EQ(section.failureLabel()->text(),
        QStringLiteral("Could not load the human check. Check your internet and press Retry."));
    EXPECT_EQ(section.failureLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(section.retryButton()->isVisible());
    EXPECT_EQ(section.retryButton()->text(), QStringLiteral("Retry"));

    section.retryButton()->click();
    EXPECT_FALSE(section.failureLabel()->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.failure().has_value(); }, 5000));
    EXPECT_TRUE(section.retryButton()->isVisible());
}

TEST(TurnstileSection, TheGateHoldsTheClientOnlyWhileTheSectionLives)
{
    TurnstileGate gate { QStringLiteral("site-key") };
    auto section = std::make_unique<TurnstileSection>(gate, missingHelper());
    section->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.failure().has_value(); }, 5000));
    section.reset();
    // With no widget left, a retry only clears the failure.
    gate.retry();
    EXPECT_FALSE(gate.failure().has_value());
}

// A stand-in helper that announces a window, hands over a token and says the token on its error output.
TEST(TurnstileSection, TheTokenReachesTheGateAndNoLog)
{
    QTemporaryDir folder;
    const QString script = folder.filePath(QStringLiteral("helper.sh"));
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n"
               "echo '{\"type\":\"window\",\"id\":5}'\n"
               "echo '{\"type\":\"token\",\"token\":\"secret-4711\"}'\n"
               "echo 'token secret-4711' >&2\n"
               "cat >/dev/null\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    static QStringList logged;
    logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { logged << text; });
    const QString errors = folder.filePath(QStringLiteral("stderr.txt"));
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int redirected = ::open(QFile::encodeName(errors).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(redirected, STDERR_FILENO);
    {
        TurnstileGate gate { QStringLiteral("site-key") };
        TurnstileHelperSettings settings = missingHelper();
        settings.program = script;
        TurnstileSection section(gate, settings);
        section.show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return gate.token().has_value(); }, 5000));
        EXPECT_EQ(gate.token(), QStringLiteral("secret-4711"));
        EXPECT_EQ(section.client().windowId(), 5u);
    }
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(redirected);
    qInstallMessageHandler(previous);

    QFile written(errors);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_FALSE(written.readAll().contains("secret-4711"));
    for (const QString& text : logged)
        EXPECT_FALSE(text.contains(QStringLiteral("secret-4711"))) << text.toStdString();
}

// A stand-in helper that announces a window and then does not end when its input closes.
class TurnstileStubbornHelper : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile file(settings.program);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n"
                   "echo '{\"type\":\"window\",\"id\":5}'\n"
                   "exec sleep 600\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    static bool isGone(qint64 pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

    QTemporaryDir folder;
    TurnstileHelperSettings settings = [this] {
        TurnstileHelperSettings stubborn = missingHelper();
        stubborn.program = folder.filePath(QStringLiteral("helper.sh"));
        return stubborn;
    }();
    TurnstileGate gate { QStringLiteral("site-key") };
};

TEST_F(TurnstileStubbornHelper, AStopEndsItAtTheCapWithoutAFailure)
{
    TurnstileSection section(gate, settings);
    section.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return section.client().windowId().has_value(); }, 5000));
    const qint64 pid = section.client().findChild<QProcess*>()->processId();
    section.hide();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !section.client().isRunning(); }, 3 * TurnstileHelperClient::stopMilliseconds));
    EXPECT_TRUE(isGone(pid));
    EXPECT_FALSE(gate.failure().has_value());
}

TEST_F(TurnstileStubbornHelper, TheProgramWaitsForItNoLongerThanTheCap)
{
    auto client = std::make_unique<TurnstileHelperClient>(gate, settings);
    client->load(QStringLiteral("site-key"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return client->windowId().has_value(); }, 5000));
    const qint64 pid = client->findChild<QProcess*>()->processId();
    QElapsedTimer waited;
    waited.start();
    client.reset();
    EXPECT_LE(waited.elapsed(), TurnstileHelperClient::stopMilliseconds);
    EXPECT_TRUE(isGone(pid));
}

TEST(TurnstileHelperSettingsTest, ReadsTheInformationListAndTheOverride)
{
    const QJsonObject info { { TurnstileHelperSettings::baseURLKey,
                                 QStringLiteral(" https://auth.example.com ") },
        { TurnstileHelperSettings::scriptHostKey, QStringLiteral("challenges.example.net") } };
    qunsetenv(TurnstileHelperSettings::programVariable);
    TurnstileHelperSettings settings = TurnstileHelperSettings::fromInfo(info);
    EXPECT_EQ(settings.baseURL, QStringLiteral("https://auth.example.com"));
    EXPECT_EQ(settings.scriptHost, QStringLiteral("challenges.example.net"));
    EXPECT_TRUE(settings.dark);
    EXPECT_EQ(settings.program,
        QCoreApplication::applicationDirPath() + QStringLiteral("/interview-tessary-captcha"));

    qputenv(TurnstileHelperSettings::programVariable, "/opt/helper");
    EXPECT_EQ(TurnstileHelperSettings::fromInfo(info).program, QStringLiteral("/opt/helper"));
    qunsetenv(TurnstileHelperSettings::programVariable);
}

// Where the program looks for its helper: the installed layout's folder first, so that a helper an older
// install left beside the program is not taken, else beside the program, as in a build tree.
struct HelperLayout {
    const char* name;
    bool beside; // bin/interview-tessary-captcha exists
    bool installed; // libexec/interview-tessary/interview-tessary-captcha exists
    const char* found;
};

class TurnstileHelperLayoutTest : public test::TempDirTest,
                                  public ::testing::WithParamInterface<HelperLayout> { };

TEST_P(TurnstileHelperLayoutTest, FindsTheHelperOfAProgramInBin)
{
    const QString beside = path(QStringLiteral("bin/interview-tessary-captcha"));
    const QString installed = path(QStringLiteral("libexec/interview-tessary/interview-tessary-captcha"));
    for (const auto& [exists, file] :
        { std::pair { GetParam().beside, beside }, std::pair { GetParam().installed, installed } }) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
        if (exists) {
            QFile helper(file);
            ASSERT_TRUE(helper.open(QIODevice::WriteOnly));
        }
    }
    EXPECT_EQ(TurnstileHelperSettings::programFor(path(QStringLiteral("bin"))).toStdString(),
        path(QString::fromLatin1(GetParam().found)).toStdString());
}

INSTANTIATE_TEST_SUITE_P(Layouts, TurnstileHelperLayoutTest,
    ::testing::Values(HelperLayout { "BuildTree", true, false, "bin/interview-tessary-captcha" },
        HelperLayout { "Installed", false, true, "libexec/interview-tessary/interview-tessary-captcha" },
        HelperLayout {
            "InstalledOverALeftover", true, true, "libexec/interview-tessary/interview-tessary-captcha" },
        // The build tree's place, which a failure to start then names.
        HelperLayout { "Neither", false, false, "bin/interview-tessary-captcha" }),
    [](const ::testing::TestParamInfo<HelperLayout>& info) { return std::string(info.param.name); });

TEST(TurnstileHelperSettingsTest, TheBuiltInListNamesBothKeys)
{
    const TurnstileHelperSettings settings = TurnstileHelperSettings::fromMainInfo();
    EXPECT_FALSE(settings.scriptHost.isEmpty());
    // Built without a base address, the unexpanded reference stays, and every load fails.
    EXPECT_FALSE(settings.baseURL.isEmpty());
}

} // namespace
} // namespace tessary
