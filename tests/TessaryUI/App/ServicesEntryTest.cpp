// The ways to the Services page on the real state's screens: each opens the one Services window, on the
// user's file.
#include "TessaryUI/App/AppStateTestSupport.h"
#include "TessaryUI/App/RootView.h"
#include "TessaryUI/App/ServicesWindow.h"
#include "TessaryUI/Screens/AccountView.h"
#include "TessaryUI/Screens/HomeView.h"
#include "TessaryUI/Screens/ServicesEntry.h"
#include "TessaryUI/Screens/ServicesView.h"
#include "TessaryUI/Screens/SignInView.h"
#include "TessaryUI/Screens/TessaryView.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <gtest/gtest.h>

#include <functional>

using namespace tessary;
using namespace tessary::test;

namespace {

// Used by the two ways that start past the sign-in page: services of the user's own need no
// account, so the main screens open with nobody signed in. The sign-in way runs without a file,
// since it needs that page.
const QByteArray ownServices = R"({
    "llm": { "base_url": "http://127.0.0.1:9/v1", "model": "local-model" },
    "stt": { "provider": "mock" }
})";

// Matches the whole title, including the single ellipsis character, and gives null when no entry
// has it, which the caller turns into a way not on screen.
QAction* menuEntry(HomeView& home, const QString& title)
{
    for (QAction* action : home.menu()->actions()) {
        if (action->text() == title)
            return action;
    }
    return nullptr;
}

// One way to the page: its name in the results, whether the user's file has to exist before the
// start, and the action itself.
struct Way {
    const char* name = "";
    bool ownFile = false;
    // Does what the user does on the main content; false when the way is not on screen.
    std::function<bool(TessaryView&)> take;
};

// GoogleTest finds this function by the argument's type. Without it a failure would show the
// struct as raw bytes.
void PrintTo(const Way& way, std::ostream* out)
{
    *out << way.name;
}

class ServicesEntryTest : public AppStateWiringTest, public ::testing::WithParamInterface<Way> {
protected:
    void TearDown() override
    {
        // The hook is static and its function holds this fixture, so it must not outlast the test.
        // The window goes next, while the state it was opened on is still there; deleting null is
        // harmless when none was opened.
        ServicesEntry::open = nullptr;
        delete ServicesWindow::current();
        AppStateWiringTest::TearDown();
    }
};

TEST_P(ServicesEntryTest, OpensTheOneServicesWindowOnTheUsersFile)
{
    const Way& way = GetParam();
    Options options { .signedIn = false };
    if (way.ownFile)
        options.ownFile = ownServices;
    make(options);
    ASSERT_NE(model(), nullptr);
    // Connects the entries on the screens to the real window. It has to be set before a way is
    // taken.
    ServicesEntry::open = [this] { ServicesWindow::open(*state); };
    RootView root(*state);
    root.resize(440, 700);
    // The ways check isVisible(), which is false for every page while the root is hidden.
    root.show();
    ASSERT_EQ(root.currentRoute(), RootView::Route::main);
    ASSERT_NE(root.mainPage(), nullptr);
    EXPECT_EQ(ServicesWindow::current(), nullptr);

    ASSERT_TRUE(way.take(*root.mainPage())) << "the way is not on the screen";
    QWidget* window = ServicesWindow::current();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    auto* view = window->findChild<ServicesView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->pathLabel()->text(), ownFilePath());

    // Taken again: the same window comes forward, no second one.
    ASSERT_TRUE(way.take(*root.mainPage()));
    EXPECT_EQ(ServicesWindow::current(), window);
    qsizetype windows = 0;
    // Counts visible top-level widgets that share the window's object name. Each match adds 1, so
    // a second window would give 2 even if current() still returned the first.
    for (QWidget* top : QApplication::topLevelWidgets())
        windows += top->objectName() == window->objectName() && top->isVisible();
    EXPECT_EQ(windows, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, ServicesEntryTest,
    ::testing::Values(Way { "signIn", false,
                          [](TessaryView& main) {
                              auto* signIn = qobject_cast<SignInView*>(main.signInPage());
                              if (!signIn || !signIn->ownServicesButton()->isVisible())
                                  return false;
                              signIn->ownServicesButton()->click();
                              return true;
                          } },
        Way { "settingsCard", true,
            [](TessaryView& main) {
                // The card is looked for only after its page is opened. A null section, a null
                // card or a hidden section all give false, and the test's assertion then reports
                // it.
                main.openHotkeys();
                QWidget* section = main.ownServicesSection();
                auto* card = section ? section->findChild<OwnServicesCard*>() : nullptr;
                if (!card || !section->isVisible())
                    return false;
                card->servicesButton()->click();
                return true;
            } },
        Way { "homeMenu", true,
            [](TessaryView& main) {
                // Brings the main content to its home page first, since the entry is triggered
                // only when that page is visible. Triggering the action directly does the menu's
                // work without opening a popup.
                main.goBack();
                auto* home = qobject_cast<HomeView*>(main.homePage());
                QAction* entry = home ? menuEntry(*home, QStringLiteral("Your own services…")) : nullptr;
                if (!entry || !home->isVisible())
                    return false;
                entry->trigger();
                return true;
            } }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
