#include "TessaryUI/Screens/TurnstileView.h"
#include "support/X11Input.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <csignal>
#include <optional>
#include <unistd.h>
#include <utility>

namespace tessary {
namespace {

constexpr int deadline = 30000;

const QString loadFailedText
    = QStringLiteral("Could not load the human check. Check your internet and press Retry.");

TurnstileHelperSettings helperSettings()
{
    return TurnstileHelperSettings { QStringLiteral(TESSARY_CAPTCHA_HELPER_PATH),
        QStringLiteral("https://auth.example.com"), QStringLiteral("captcha.invalid"), true };
}

bool mapsWebEngine()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return !maps.open(QIODevice::ReadOnly) || maps.readAll().contains("WebEngine");
}

// The real helper started by the section in a window of this process (which links no web engine).
class TurnstileHelperX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The engine's sandbox refuses root; only this test process (and its helpers) go without it.
        if (::geteuid() == 0)
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }

    TurnstileHelperX11()
    {
        window.resize(360, 220);
        auto* layout = new QVBoxLayout(&window);
        section = new TurnstileSection(gate, helperSettings(), &window);
        layout->addWidget(section);
    }

    bool waitForFailure()
    {
        return QTest::qWaitFor([&] { return gate.failure().has_value(); }, deadline);
    }

    qint64 helperPid() const
    {
        const auto* process = section->client().findChild<QProcess*>();
        return process ? process->processId() : 0;
    }

    TurnstileGate gate { QStringLiteral("site-key") };
    QWidget window;
    TurnstileSection* section = nullptr;
};

TEST_F(TurnstileHelperX11, AMissingScriptShowsTheFailureAndRetry)
{
    window.show();
    ASSERT_TRUE(waitForFailure());
    EXPECT_EQ(gate.failure(), TurnstileGate::Failure::loadFailed);
    EXPECT_TRUE(section->failureLabel()->isVisible());
    EXPECT_EQ(section->failureLabel()->text(), loadFailedText);
    EXPECT_TRUE(section->retryButton()->isVisible());
    EXPECT_EQ(section->retryButton()->text(), QStringLiteral("Retry"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return section->embedded() != nullptr; }, deadline));
    EXPECT_EQ(section->embedded()->size(), QSize(TurnstileSection::pageWidth, TurnstileSection::pageHeight));
    EXPECT_FALSE(mapsWebEngine());
}

TEST_F(TurnstileHelperX11, RetryReloadsInTheSameHelper)
{
    window.show();
    ASSERT_TRUE(waitForFailure());
    const qint64 pid = helperPid();
    QTest::mouseClick(section->retryButton(), Qt::LeftButton);
    EXPECT_FALSE(gate.failure().has_value());
    EXPECT_FALSE(section->retryButton()->isVisible());
    ASSERT_TRUE(waitForFailure());
    EXPECT_EQ(gate.failure(), TurnstileGate::Failure::loadFailed);
    EXPECT_EQ(helperPid(), pid);
}

TEST_F(TurnstileHelperX11, AKilledHelperIsALoadFailureAndRetryStartsANewOne)
{
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return section->client().windowId().has_value(); }, deadline));
    ASSERT_TRUE(waitForFailure());
    gate.retry();
    ASSERT_TRUE(waitForFailure()); // the reload's own failure, so that none is in flight
    gate.retry();
    const qint64 pid = helperPid();
    ASSERT_GT(pid, 0);
    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !section->client().isRunning(); }, deadline));
    EXPECT_EQ(gate.failure(), TurnstileGate::Failure::loadFailed);
    EXPECT_FALSE(section->client().windowId().has_value());
    EXPECT_EQ(section->embedded(), nullptr);

    QTest::mouseClick(section->retryButton(), Qt::LeftButton);
    ASSERT_TRUE(section->client().isRunning());
    EXPECT_NE(helperPid(), pid);
    ASSERT_TRUE(QTest::qWaitFor([&] { return section->embedded() != nullptr; }, deadline));
    ASSERT_TRUE(waitForFailure());
    EXPECT_EQ(gate.failure(), TurnstileGate::Failure::loadFailed);
}

TEST_F(TurnstileHelperX11, HidingStopsTheHelperWithoutAFailure)
{
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return section->client().windowId().has_value(); }, deadline));
    ASSERT_TRUE(waitForFailure());
    gate.retry();
    ASSERT_TRUE(waitForFailure());
    gate.retry();
    window.hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !section->client().isRunning(); }, deadline));
    EXPECT_FALSE(gate.failure().has_value());
    window.show();
    EXPECT_TRUE(section->client().isRunning());
}

// The real helper ends by itself when asked, before the program would kill it.
TEST_F(TurnstileHelperX11, AStoppedHelperEndsByItselfWithinTheCap)
{
    window.show();
    ASSERT_TRUE(waitForFailure());
    auto* process = section->client().findChild<QProcess*>();
    ASSERT_NE(process, nullptr);
    std::optional<std::pair<int, QProcess::ExitStatus>> end;
    QObject::connect(process, &QProcess::finished, process,
        [&](int code, QProcess::ExitStatus status) { end.emplace(code, status); });
    QElapsedTimer ending;
    ending.start();
    window.hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return end.has_value(); }, deadline));
    EXPECT_LT(ending.elapsed(), TurnstileHelperClient::stopMilliseconds);
    EXPECT_EQ(end->second, QProcess::NormalExit);
    EXPECT_EQ(end->first, 0);
}

// The helper's window is one of the application's: it asks the window manager for the dark decoration.
TEST_F(TurnstileHelperX11, TheHelpersWindowAsksForTheDarkVariant)
{
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return section->client().windowId().has_value(); }, deadline));
    const auto helperWindow = static_cast<xcb_window_t>(*section->client().windowId());
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_atom_t variant = test::internAtom(c, "_GTK_THEME_VARIANT");
    const xcb_atom_t utf8 = test::internAtom(c, "UTF8_STRING");
    QByteArray value;
    // The helper's own connection wrote it; this one may be served first.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const test::Freed<xcb_get_property_reply_t> reply { xcb_get_property_reply(
                c, xcb_get_property(c, 0, helperWindow, variant, utf8, 0, 16), nullptr) };
            value = reply ? QByteArray(static_cast<const char*>(xcb_get_property_value(reply.p)),
                        xcb_get_property_value_length(reply.p))
                          : QByteArray();
            return value == "dark";
        },
        deadline))
        << value.toStdString();
    xcb_disconnect(c);
}

TEST_F(TurnstileHelperX11, NoSiteKeyNoHelperAndNoSpace)
{
    gate.configure(std::nullopt);
    window.show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(section->client().isRunning());
    EXPECT_EQ(section->sizeHint(), QSize(0, 0));
    EXPECT_FALSE(section->page()->isVisible());
    EXPECT_TRUE(gate.isReady());

    gate.configure(QStringLiteral("site-key"));
    EXPECT_TRUE(section->client().isRunning());
    EXPECT_TRUE(section->page()->isVisible());
    gate.configure(std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !section->client().isRunning(); }, deadline));
    EXPECT_FALSE(gate.failure().has_value());
}

TEST_F(TurnstileHelperX11, AMissingHelperIsALoadFailure)
{
    TurnstileGate other { QStringLiteral("site-key") };
    TurnstileHelperSettings settings = helperSettings();
    settings.program = QStringLiteral("/nonexistent/interview-tessary-captcha");
    TurnstileSection missing(other, settings);
    missing.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.failure().has_value(); }, deadline));
    EXPECT_EQ(other.failure(), TurnstileGate::Failure::loadFailed);
}

} // namespace
} // namespace tessary
