// The app never leaves the user without a window: whenever the panel goes while the main window is hidden
// (as Start leaves it), the main window comes back on the screen that says why; hiding the panel by the
// user's own choice of a pill or a collapse leaves the main window hidden.
#include "Overlay/OverlayPanel.h"
#include "TessaryUI/App/AppStateTestSupport.h"
#include "TessaryUI/App/TessaryApp.h"
#include "TessaryUI/Model/ToastCenter.h"
#include "TessaryUI/Screens/HomeView.h"
#include "TessaryUI/Screens/SignInView.h"
#include "TessaryUI/Screens/UpdateRequiredView.h"
#include "support/QtMessageCatcher.h"
#include "support/RunUntilDone.h"

#include <QLabel>
#include <QMainWindow>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

using namespace tessary::test;

class NeverNoWindowTest : public AppStateWiringTest {
protected:
    void TearDown() override
    {
        window.reset();
        AppStateWiringTest::TearDown();
    }

    // The state, its main window shown once and then hidden, and the panel on screen listening: where Start
    // leaves the user.
    void startWithTheWindowHidden()
    {
        make({});
        ASSERT_TRUE(state);
        window = TessaryApp::makeMainWindow(*state);
        window->show();
        state->showHints();
        window->hide();
        ASSERT_TRUE(overlay()->isVisible());
        ASSERT_TRUE(model()->pipeline()->isListening());
    }

    // The widget of type T in the main window that is on screen, else null.
    template <typename T> T* shownPage() const
    {
        for (T* page : window->findChildren<T*>()) {
            if (page->isVisible())
                return page;
        }
        return nullptr;
    }

    bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            spinFor(5ms);
        }
        return true;
    }

    QStringList toastTexts() const
    {
        QStringList texts;
        for (const ToastStackView* stack : window->findChildren<ToastStackView*>()) {
            for (const ToastView* card : stack->cards()) {
                for (const QLabel* label : card->findChildren<QLabel*>())
                    texts.append(label->text());
            }
        }
        return texts;
    }

    std::unique_ptr<QMainWindow> window;
};

enum class Page { signIn, updateRequired, home, homeListening };

class NeverNoWindowGoneTest;

struct GoneCase {
    const char* name;
    std::function<void(NeverNoWindowGoneTest&)> act;
    Page page;
};

void PrintTo(const GoneCase& c, std::ostream* os)
{
    *os << c.name;
}

class NeverNoWindowGoneTest : public NeverNoWindowTest, public ::testing::WithParamInterface<GoneCase> {
public:
    using NeverNoWindowTest::model;
    using NeverNoWindowTest::overlay;
    using NeverNoWindowTest::signOut;
    using NeverNoWindowTest::state;
};

TEST_P(NeverNoWindowGoneTest, TheMainWindowComesBackOnTheScreenThatSaysWhy)
{
    startWithTheWindowHidden();
    ASSERT_FALSE(HasFatalFailure());
    GetParam().act(*this);
    ASSERT_TRUE(until([&] { return window->isVisible(); })) << "no window left on screen";
    EXPECT_FALSE(overlay()->isVisible());
    switch (GetParam().page) {
    case Page::signIn:
        EXPECT_NE(shownPage<SignInView>(), nullptr);
        break;
    case Page::updateRequired:
        EXPECT_TRUE(until([&] { return shownPage<UpdateRequiredView>() != nullptr; }));
        break;
    case Page::home:
        EXPECT_NE(shownPage<HomeView>(), nullptr);
        EXPECT_TRUE(until([&] { return !model()->pipeline()->isListening(); }));
        break;
    case Page::homeListening:
        // The window manager's close only hides the panel; home's Stop ends the run.
        EXPECT_NE(shownPage<HomeView>(), nullptr);
        EXPECT_TRUE(model()->pipeline()->isListening());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NeverNoWindowGoneTest,
    ::testing::Values(
        GoneCase { "signedOut", [](NeverNoWindowGoneTest& t) { ASSERT_TRUE(t.signOut()); }, Page::signIn },
        GoneCase { "updateRequired",
            [](NeverNoWindowGoneTest& t) { t.model()->account()->requireUpdate(std::nullopt); },
            Page::updateRequired },
        GoneCase { "closeButton", [](NeverNoWindowGoneTest& t) { t.state->closeHints(); }, Page::home },
        GoneCase { "windowManagerClose", [](NeverNoWindowGoneTest& t) { t.overlay()->panel()->close(); },
            Page::homeListening }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NeverNoWindowTest, SignedOutWhileListeningTheSignInScreenCarriesTheExpiredToast)
{
    startWithTheWindowHidden();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(signOut());
    ASSERT_TRUE(until([&] { return window->isVisible(); }));
    EXPECT_NE(shownPage<SignInView>(), nullptr);
    EXPECT_TRUE(until([&] {
        return toastTexts().contains(QStringLiteral("Session expired: recording stopped"));
    })) << toastTexts().join(u'|').toStdString();
}

struct KeptCase {
    const char* name;
    std::function<void(OverlayWindowController&)> act;
    bool panelShown;
};

void PrintTo(const KeptCase& c, std::ostream* os)
{
    *os << c.name;
}

class NeverNoWindowKeptTest : public NeverNoWindowTest, public ::testing::WithParamInterface<KeptCase> { };

// The user chose these and can bring the panel back by the hotkey or the pill.
TEST_P(NeverNoWindowKeptTest, TheUsersOwnHideLeavesTheMainWindowHidden)
{
    startWithTheWindowHidden();
    ASSERT_FALSE(HasFatalFailure());
    GetParam().act(*overlay());
    spinFor(20ms);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(overlay()->isVisible(), GetParam().panelShown);
    EXPECT_TRUE(model()->pipeline()->isListening());
}

INSTANTIATE_TEST_SUITE_P(Cases, NeverNoWindowKeptTest,
    ::testing::Values(KeptCase { "pill", [](OverlayWindowController& c) { c.collapseToPill(); }, true },
        KeptCase { "toggleHotkey", [](OverlayWindowController& c) { c.toggleCollapsed(); }, true },
        KeptCase { "toggleTwice",
            [](OverlayWindowController& c) {
                c.toggleCollapsed();
                c.toggleCollapsed();
            },
            true }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NeverNoWindowTest, AWindowAlreadyOnScreenIsLeftWhereItIs)
{
    startWithTheWindowHidden();
    ASSERT_FALSE(HasFatalFailure());
    window->show();
    window->move(40, 50);
    const QPoint at = window->pos();
    state->closeHints();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->pos(), at);
}

// Standard error of a sign-out during a run: the panel's toast and the main window's come and go while both
// windows change.
TEST_F(NeverNoWindowTest, ASignOutDuringARunPrintsNoPainterOrUnawaitedTaskMessages)
{
    const test::QtMessageCatcher catcher;
    const QStringList& messages = catcher.messages();
    startWithTheWindowHidden();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(signOut());
    ASSERT_TRUE(until([&] { return window->isVisible() && !model()->pipeline()->isListening(); }));
    // The cards' entrance (a quarter second) and the run's stop in the background.
    spinFor(600ms);
    const QStringList wrong
        = messages.filter(QRegularExpression(QStringLiteral("QPainter|Painter not active|nobody awaited")));
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join(u'\n').toStdString();
}

} // namespace
