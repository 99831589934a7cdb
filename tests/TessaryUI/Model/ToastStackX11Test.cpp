// The toast cards as the X server shows them: their entrance fade and their shadow paint without Qt's
// painter warnings (an effect inside another effect draws with a second painter on a busy device).
#include "TessaryUI/Model/ToastCenter.h"
#include "support/QtMessageCatcher.h"
#include "support/RunUntilDone.h"

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <chrono>

namespace tessary {
namespace {

using namespace std::chrono_literals;

struct HostCase {
    const char* name;
    bool translucentPanel; // the hints panel's kind of window, or the main window's
};

void PrintTo(const HostCase& c, std::ostream* os)
{
    *os << c.name;
}

class ToastStackX11 : public ::testing::TestWithParam<HostCase> { };

TEST_P(ToastStackX11, CardsFadeInAndOutWithoutPainterWarnings)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const test::QtMessageCatcher catcher;
    const QStringList& messages = catcher.messages();

    ToastCenter center;
    QWidget host;
    if (GetParam().translucentPanel) {
        host.setWindowFlags(Qt::FramelessWindowHint | Qt::Tool);
        host.setAttribute(Qt::WA_TranslucentBackground);
    }
    host.resize(420, 500);
    ToastStackView stack(&center, &host);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    center.show(QStringLiteral("Sign in"), QStringLiteral("Session expired: recording stopped"));
    center.show(QStringLiteral("Interview session"), QStringLiteral("The session ended"));
    ASSERT_EQ(stack.cards().size(), 2);
    // Through the fade in, every frame painted.
    test::spinFor(400ms);
    center.dismiss(center.toasts().first().id);
    test::spinFor(400ms);
    EXPECT_EQ(stack.cards().size(), 1);
    const QStringList painter = messages.filter(QStringLiteral("ainter"));
    EXPECT_TRUE(painter.isEmpty()) << painter.join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Hosts, ToastStackX11,
    ::testing::Values(HostCase { "mainWindow", false }, HostCase { "panel", true }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessary
