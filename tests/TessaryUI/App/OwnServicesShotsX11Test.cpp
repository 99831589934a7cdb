// The screens of the user's own services as a user sees them, for review: the application state built on a
// private folder and the main window as the launch makes it, on a real X server with a window manager. Each
// picture also checks what must hold whatever the fonts: every visible line whole and inside the window.
#include "TessaryUI/App/AppStateTestSupport.h"
#include "TessaryUI/App/RootView.h"
#include "TessaryUI/App/ServicesWindow.h"
#include "TessaryUI/Screens/AccountView.h"
#include "TessaryUI/Screens/ConfigProblemView.h"
#include "TessaryUI/Screens/HomeView.h"
#include "TessaryUI/Screens/ServicesEntry.h"
#include "TessaryUI/Screens/ServicesView.h"
#include "TessaryUI/Screens/SignInView.h"
#include "TessaryUI/Screens/TessaryView.h"
#include "TessaryUI/Style/ReviewPngTestSupport.h"
#include "TessaryUI/Style/ViewStyle.h"
#include "support/X11WindowManager.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

const QByteArray ownServices = R"({
    "llm": { "base_url": "http://127.0.0.1:11434/v1", "model": "llama3.2:3b" },
    "stt": { "provider": "deepgram", "api_key": "env:DEEPGRAM_API_KEY", "model": "nova-3", "language": "en" },
    "question_detection": { "mode": "heuristic", "sensitivity": 0.5 },
    "context": { "language": "en" }
})";

// An address without its scheme, the mistake a hand-written file makes most.
const QByteArray brokenFile = R"({ "llm": { "base_url": "127.0.0.1:11434/v1", "model": "llama3.2:3b" } })";

// Every visible line of `widget` whole and inside `frame`.
void expectLinesWhole(QWidget& widget, QWidget& frame)
{
    for (QLabel* line : widget.findChildren<QLabel*>()) {
        if (!line->isVisibleTo(&frame) || line->text().isEmpty())
            continue;
        SCOPED_TRACE(line->text().toStdString());
        if (line->wordWrap()) {
            EXPECT_GE(line->height(), line->heightForWidth(line->width())) << "cut off at the bottom";
        } else {
            EXPECT_GE(line->width(), line->sizeHint().width()) << "cut off at the end";
        }
        const QRect onFrame(line->mapTo(&frame, QPoint(0, 0)), line->size());
        EXPECT_GE(onFrame.left(), 0) << "past the window's left edge";
        EXPECT_LE(onFrame.right(), frame.width()) << "past the window's right edge";
    }
    for (QAbstractButton* button : widget.findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(&frame) || button->text().isEmpty())
            continue;
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_GE(button->width(), button->sizeHint().width()) << "its title is cut";
        const QRect onFrame(button->mapTo(&frame, QPoint(0, 0)), button->size());
        EXPECT_GE(onFrame.left(), 0);
        EXPECT_LE(onFrame.right(), frame.width());
    }
}

class OwnServicesShotsX11Test : public AppStateWiringTest {
protected:
    static void SetUpTestSuite() { manager = X11WindowManager::start(); }
    static void TearDownTestSuite() { manager.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(manager) << "openbox did not take the display";
        AppStateWiringTest::SetUp();
        ViewStyle::useDefaultIconTheme();
        // The speech service's key, where the user's file says it is.
        qputenv(speechKeyVariable, "dg-0123456789abcdef");
    }
    void TearDown() override
    {
        ServicesEntry::open = nullptr;
        delete ServicesWindow::current();
        window.reset();
        AppStateWiringTest::TearDown();
        qunsetenv(speechKeyVariable);
    }

    static constexpr const char* speechKeyVariable = "DEEPGRAM_API_KEY";

    // The main window as the launch makes it, shown at its own size, with the way to the Services page.
    void showMainWindow()
    {
        ServicesEntry::open = [this] { ServicesWindow::open(*state); };
        window = TessaryApp::makeMainWindow(*state);
        TessaryApp::buildHiddenPartsOnceShown(*window, *state);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
        ASSERT_EQ(window->size(), QSize(440, 720));
        root = window->findChild<RootView*>();
        ASSERT_NE(root, nullptr);
    }

    TessaryView* mainPage() const { return root ? root->mainPage() : nullptr; }

    static inline std::unique_ptr<X11WindowManager> manager;
    std::unique_ptr<QMainWindow> window;
    RootView* root = nullptr;
};

TEST_F(OwnServicesShotsX11Test, TheProblemOfTheUsersFile)
{
    // With the build's own services to go on with, and without (a build with no backend).
    for (const bool builtIn : { true, false }) {
        SCOPED_TRACE(builtIn ? "built in" : "no built-in");
        window.reset();
        make({ .ready = builtIn, .ownFile = brokenFile });
        showMainWindow();
        ASSERT_EQ(root->currentRoute(), RootView::Route::configProblem);
        auto* page = qobject_cast<ConfigProblemView*>(root->configProblemPage());
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->builtInButton() != nullptr, builtIn);
        saveReviewPng(*window,
            builtIn ? QStringLiteral("own-config-problem.png") : QStringLiteral("own-config-problem-no-builtin.png"));
        expectLinesWhole(*page, *window);
    }
}

// Nothing on this desktop opens the file: the note under the buttons. The view alone, in the space the main
// window gives its content, with a long path of the kind a home folder gives.
TEST_F(OwnServicesShotsX11Test, TheNoteWhenNothingOpensTheFile)
{
    make({ .ownFile = brokenFile });
    showMainWindow();
    const QSize contentSize = root->size();
    const ConfigError error = state->phase().problem()->error;

    QWidget frame;
    frame.setFixedSize(contentSize);
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(0, 0, 0, 0);
    ConfigProblemView::FileActions actions;
    actions.openFile = [] { return false; };
    actions.readAgain = [] {};
    actions.useBuiltIn = [] {};
    auto* page = new ConfigProblemView(error,
        QStringLiteral("/home/alexandra.konstantinopoulou/.config/Interview Tessary/config.json"), actions);
    layout->addWidget(page);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame, 5000));
    QTest::mouseClick(page->openButton(), Qt::LeftButton);
    ASSERT_TRUE(page->noteLabel()->isVisible());
    saveReviewPng(frame, QStringLiteral("own-config-problem-note.png"));
    expectLinesWhole(*page, frame);
}

TEST_F(OwnServicesShotsX11Test, TheSignInScreenWithTheWayToOwnServices)
{
    make({ .signedIn = false });
    showMainWindow();
    ASSERT_NE(mainPage(), nullptr);
    ASSERT_EQ(mainPage()->currentRoute(), TessaryView::Route::signIn);
    auto* signIn = qobject_cast<SignInView*>(mainPage()->signInPage());
    ASSERT_NE(signIn, nullptr);
    ASSERT_TRUE(signIn->ownServicesButton()->isVisible());
    saveReviewPng(*window, QStringLiteral("own-signin.png"));
    expectLinesWhole(*signIn, *window);
}

TEST_F(OwnServicesShotsX11Test, TheSettingsOnOwnServices)
{
    make({ .signedIn = false, .ownFile = ownServices });
    showMainWindow();
    ASSERT_NE(mainPage(), nullptr);
    mainPage()->openHotkeys();
    QWidget* section = mainPage()->ownServicesSection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return section->isVisible(); }, 5000));
    auto* card = section->findChild<OwnServicesCard*>();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->answersLabel()->text(), QStringLiteral("Answers: llama3.2:3b at 127.0.0.1"));
    // The card in view, as a user scrolls to it.
    auto* scroll = mainPage()->findChild<QScrollArea*>(QStringLiteral("settings-scroll"));
    ASSERT_NE(scroll, nullptr);
    scroll->ensureWidgetVisible(card, 0, 16);
    saveReviewPng(*window, QStringLiteral("own-settings.png"));
    expectLinesWhole(*card, *window);
}

// The menu is a window of its own, opened by a click as the user opens it: the picture is the part of the
// screen where the main window and the menu are.
TEST_F(OwnServicesShotsX11Test, HomesMenuOnOwnServices)
{
    make({ .signedIn = false, .ownFile = ownServices });
    showMainWindow();
    ASSERT_NE(mainPage(), nullptr);
    auto* home = qobject_cast<HomeView*>(mainPage()->homePage());
    ASSERT_NE(home, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return home->isVisible(); }, 5000));
    QMenu* menu = home->menu();
    QToolButton* button = home->menuButton();

    // The button runs the menu in an event loop of its own: the picture is taken in there.
    bool shown = false;
    QRect placed;
    QImage shot;
    QTimer::singleShot(0, menu, [&] {
        shown = QTest::qWaitForWindowExposed(menu, 5000);
        if (shown) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            placed = menu->geometry();
            const QRect area = window->frameGeometry().united(placed);
            shot = window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
        }
        menu->close();
    });
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->isVisible(); }, 5000));
    ASSERT_TRUE(shown) << "the click opened no menu";
    saveReviewImage(shot, QStringLiteral("own-home-menu.png"));

    QStringList titles;
    for (QAction* action : menu->actions())
        titles.append(action->text());
    EXPECT_TRUE(titles.contains(QStringLiteral("Your own services…"))) << titles.join(u'|').toStdString();
    const QPoint buttonCorner = button->mapToGlobal(QPoint(button->width(), button->height()));
    EXPECT_EQ(placed.right() + 1, buttonCorner.x()) << "the menu's right edge is not under the button's";
    EXPECT_GE(placed.top(), buttonCorner.y()) << "the menu covers the button";
    EXPECT_TRUE(window->frameGeometry().contains(placed)) << "the menu hangs past the window";
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            continue;
        SCOPED_TRACE(action->text().toStdString());
        EXPECT_GE(menu->actionGeometry(action).width(), menu->fontMetrics().horizontalAdvance(action->text()))
            << "the entry is cut";
    }
}

TEST_F(OwnServicesShotsX11Test, TheServicesPageAsTheFirstScreen)
{
    make({ .ready = false });
    showMainWindow();
    ASSERT_EQ(root->currentRoute(), RootView::Route::services);
    auto* view = root->servicesPage()->findChild<ServicesView*>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isLoaded(); }, 5000));
    saveReviewPng(*window, QStringLiteral("own-services-first-screen.png"));
    expectLinesWhole(*root->servicesPage(), *window);
}

// The window from the menu, its Save, and the line under it once the configuration was read again.
TEST_F(OwnServicesShotsX11Test, TheServicesWindowAndItsSave)
{
    make({ .signedIn = false, .ownFile = ownServices });
    showMainWindow();
    ServicesEntry::open();
    QWidget* services = ServicesWindow::current();
    ASSERT_NE(services, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(services, 5000));
    auto* view = services->findChild<ServicesView*>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isLoaded(); }, 5000));
    saveReviewPng(*services, QStringLiteral("own-services-window.png"));
    expectLinesWhole(*services, *services);

    QComboBox* answerModel = view->modelBlock(ServicesView::ModelPart::answer).model;
    ASSERT_TRUE(answerModel->isEditable());
    answerModel->setEditText(QStringLiteral("qwen2.5:7b"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->saveButton()->isEnabled(); }, 5000));
    QTest::mouseClick(view->saveButton(), Qt::LeftButton);
    auto* line = services->findChild<QLabel*>(QStringLiteral("services-reload-line"));
    ASSERT_NE(line, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return line->isVisible(); }, 10000)) << view->saveLine()->text().toStdString();
    EXPECT_EQ(line->text(), QStringLiteral("Saved: the next Start uses these services."));
    ASSERT_NE(model(), nullptr);
    EXPECT_EQ(model()->config().llm.model, QStringLiteral("qwen2.5:7b"));
    saveReviewPng(*services, QStringLiteral("own-services-saved.png"));
    expectLinesWhole(*services, *services);

    // Saved again once the speech key's variable is gone: the file is written and does not load.
    qunsetenv(speechKeyVariable);
    answerModel->setEditText(QStringLiteral("qwen2.5:14b"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->saveButton()->isEnabled(); }, 5000));
    line->clear();
    QTest::mouseClick(view->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !line->text().isEmpty(); }, 10000));
    EXPECT_TRUE(line->text().startsWith(QStringLiteral("Saved, but the file does not load: ")))
        << line->text().toStdString();
    EXPECT_TRUE(line->text().contains(QLatin1String(speechKeyVariable))) << line->text().toStdString();
    EXPECT_EQ(model()->config().llm.model, QStringLiteral("qwen2.5:7b")) << "the services loaded last stay";
    saveReviewPng(*services, QStringLiteral("own-services-saved-not-loading.png"));
    expectLinesWhole(*services, *services);
}

} // namespace
