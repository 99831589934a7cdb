#include "TessaryUI/App/E2EReport.h"

#include "support/TempDir.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tessary {
namespace {

class E2EReportTest : public test::TempDirTest {
protected:
    QList<QJsonObject> lines() const
    {
        QFile file(path(QStringLiteral("report.jsonl")));
        QList<QJsonObject> result;
        if (!file.open(QIODevice::ReadOnly))
            return result;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty())
                result.append(QJsonDocument::fromJson(line).object());
        return result;
    }

    // A main window with a menu, a stack of two named pages, a tab bar and a field holding user text.
    std::unique_ptr<QMainWindow> makeWindow()
    {
        auto window = std::make_unique<QMainWindow>();
        window->setObjectName(QStringLiteral("main"));
        auto* menu = window->menuBar()->addMenu(QStringLiteral("Hints window"));
        menu->setObjectName(QStringLiteral("hints-menu"));
        QAction* show = menu->addAction(QStringLiteral("Show"));
        show->setObjectName(QStringLiteral("show-hints"));
        show->setEnabled(false);
        QAction* toggle = menu->addAction(QStringLiteral("Toggle"));
        toggle->setObjectName(QStringLiteral("always-on-top"));
        toggle->setCheckable(true);
        toggle->setChecked(true);
        menu->addAction(QStringLiteral("unnamed"));

        auto* central = new QWidget;
        auto* layout = new QVBoxLayout(central);
        tabs = new QTabBar;
        tabs->addTab(QStringLiteral("Listening"));
        tabs->setTabData(0, QStringLiteral("listening"));
        tabs->addTab(QStringLiteral("Hotkeys"));
        tabs->setTabData(1, QStringLiteral("hotkeys"));
        layout->addWidget(tabs);
        stack = new QStackedWidget;
        stack->setObjectName(QStringLiteral("main-screen"));
        auto* first = new QWidget;
        first->setObjectName(QStringLiteral("home"));
        auto* field = new QLineEdit(QStringLiteral("secret-user-text"), first);
        field->setObjectName(QStringLiteral("signin-email"));
        stack->addWidget(first);
        stack->addWidget(new QPushButton(QStringLiteral("unnamed page")));
        layout->addWidget(stack);
        auto* check = new QPushButton(QStringLiteral("Check"));
        check->setObjectName(QStringLiteral("follow-transcript"));
        check->setCheckable(true);
        layout->addWidget(check);
        window->setCentralWidget(central);
        window->resize(400, 300);
        return window;
    }

    static QJsonObject find(const QJsonArray& array, const QString& id)
    {
        for (const QJsonValue& v : array)
            if (v.toObject().value(QStringLiteral("id")).toString() == id)
                return v.toObject();
        return {};
    }

    QTabBar* tabs = nullptr;
    QStackedWidget* stack = nullptr;
};

TEST_F(E2EReportTest, TheFileIsPrivateAppendedToAndNeverALink)
{
    const QString file = path(QStringLiteral("report.jsonl"));
    const int fd = E2EReport::openReportFile(file);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "a\n", 2), 2);
    ::close(fd);
    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const int again = E2EReport::openReportFile(file);
    ASSERT_GE(again, 0);
    ASSERT_EQ(::write(again, "b\n", 2), 2);
    ::close(again);
    QFile read(file);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), QByteArray("a\nb\n"));

    const QString target = path(QStringLiteral("elsewhere"));
    const QString link = path(QStringLiteral("link.jsonl"));
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_LT(E2EReport::openReportFile(link), 0);
    EXPECT_FALSE(QFile::exists(target)) << "nothing is created through the link";
}

TEST_F(E2EReportTest, ALineDescribesWindowsWidgetsStacksTabsAndMenusWithoutUserText)
{
    auto window = makeWindow();
    E2EReport report(E2EReport::openReportFile(path(QStringLiteral("report.jsonl"))));
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !lines().isEmpty(); }, 5000))
        << "no line after the first expose";
    const QJsonObject line = lines().first();
    EXPECT_EQ(line.value(QStringLiteral("event")).toString(), "shown");
    EXPECT_GT(line.value(QStringLiteral("t")).toInteger(), 0);
    EXPECT_LE(line.value(QStringLiteral("t")).toInteger(), E2EReport::monotonicNanoseconds());

    const QJsonObject main = find(line.value(QStringLiteral("windows")).toArray(), QStringLiteral("main"));
    ASSERT_FALSE(main.isEmpty());
    const QJsonArray rect = main.value(QStringLiteral("rect")).toArray();
    EXPECT_EQ(rect.at(2).toInt(), 400);
    EXPECT_EQ(rect.at(3).toInt(), 300);

    EXPECT_EQ(line.value(QStringLiteral("stacks")).toObject().value(QStringLiteral("main-screen")).toString(),
        "home");
    const QJsonArray widgets = line.value(QStringLiteral("widgets")).toArray();
    const QJsonObject field = find(widgets, QStringLiteral("signin-email"));
    ASSERT_FALSE(field.isEmpty());
    EXPECT_TRUE(field.value(QStringLiteral("enabled")).toBool());
    EXPECT_FALSE(field.contains(QStringLiteral("checked")));
    const QJsonObject check = find(widgets, QStringLiteral("follow-transcript"));
    EXPECT_EQ(check.value(QStringLiteral("checked")), QJsonValue(false));
    for (const QJsonValue& w : widgets)
        EXPECT_FALSE(w.toObject().value(QStringLiteral("id")).toString().startsWith(QLatin1String("qt_")));

    const QJsonArray tabList = line.value(QStringLiteral("tabs")).toArray();
    ASSERT_EQ(tabList.size(), 2);
    EXPECT_TRUE(find(tabList, QStringLiteral("listening")).value(QStringLiteral("current")).toBool());
    EXPECT_EQ(find(tabList, QStringLiteral("hotkeys")).value(QStringLiteral("current")), QJsonValue(false));

    ASSERT_FALSE(find(line.value(QStringLiteral("menus")).toArray(), QStringLiteral("hints-menu")).isEmpty());
    const QJsonArray items = line.value(QStringLiteral("items")).toArray();
    EXPECT_EQ(items.size(), 2) << "unnamed entries are left out";
    const QJsonObject show = find(items, QStringLiteral("show-hints"));
    EXPECT_EQ(show.value(QStringLiteral("enabled")), QJsonValue(false));
    EXPECT_TRUE(show.value(QStringLiteral("rect")).isNull()) << "no place while the menu is closed";
    EXPECT_TRUE(find(items, QStringLiteral("always-on-top")).value(QStringLiteral("checked")).toBool());

    QFile file(path(QStringLiteral("report.jsonl")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    for (const char* text : { "secret-user-text", "Listening", "Show", "unnamed" })
        EXPECT_FALSE(bytes.contains(text)) << text;
}

TEST_F(E2EReportTest, PageChangesAndHidesAddOneLineEach)
{
    auto window = makeWindow();
    E2EReport report(E2EReport::openReportFile(path(QStringLiteral("report.jsonl"))));
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines().size() == 1; }, 5000));

    // Several changes in one turn give one line, stamped at the first.
    const qint64 before = E2EReport::monotonicNanoseconds();
    stack->setCurrentIndex(1);
    tabs->setCurrentIndex(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines().size() == 2; }, 5000));
    QTest::qWait(50);
    ASSERT_EQ(lines().size(), 2);
    const QJsonObject route = lines().at(1);
    EXPECT_EQ(route.value(QStringLiteral("event")).toString(), "route");
    EXPECT_GE(route.value(QStringLiteral("t")).toInteger(), before);
    EXPECT_EQ(
        route.value(QStringLiteral("stacks")).toObject().value(QStringLiteral("main-screen")).toString(),
        "QPushButton");
    EXPECT_TRUE(find(route.value(QStringLiteral("tabs")).toArray(), QStringLiteral("hotkeys"))
                    .value(QStringLiteral("current"))
                    .toBool());
    EXPECT_TRUE(
        find(route.value(QStringLiteral("widgets")).toArray(), QStringLiteral("signin-email")).isEmpty())
        << "a hidden page's widgets are not listed";

    window->hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines().size() == 3; }, 5000));
    EXPECT_EQ(lines().at(2).value(QStringLiteral("event")).toString(), "hidden");
    EXPECT_TRUE(lines().at(2).value(QStringLiteral("windows")).toArray().isEmpty());
}

TEST_F(E2EReportTest, AnOpenMenuGivesItsEntriesPlaces)
{
    auto window = makeWindow();
    E2EReport report(E2EReport::openReportFile(path(QStringLiteral("report.jsonl"))));
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines().size() == 1; }, 5000));
    auto* menu = window->findChild<QMenu*>(QStringLiteral("hints-menu"));
    menu->popup(window->mapToGlobal(QPoint(10, 10)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines().size() == 2; }, 5000));
    const QJsonObject line = lines().at(1);
    EXPECT_EQ(line.value(QStringLiteral("event")).toString(), "shown");
    const QJsonArray rect
        = find(line.value(QStringLiteral("items")).toArray(), QStringLiteral("always-on-top"))
              .value(QStringLiteral("rect"))
              .toArray();
    ASSERT_EQ(rect.size(), 4);
    EXPECT_GT(rect.at(2).toInt(), 0);
    EXPECT_GT(rect.at(3).toInt(), 0);
    menu->close();
}

// A page in a scroll area sized to its width, its text wrapped: it takes more than one round of layouts to
// settle, and the line must give the places that are on screen once it has.
TEST_F(E2EReportTest, APageShownInAScrollAreaIsReportedWhereItSettles)
{
    auto window = makeWindow();
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    for (int i = 0; i < 6; ++i) {
        auto* text = new QLabel(QStringLiteral("words ").repeated(40));
        text->setWordWrap(true);
        column->addWidget(text);
    }
    auto* card = new QWidget;
    auto* row = new QHBoxLayout(card);
    auto* button = new QPushButton(QStringLiteral("Sign out"));
    button->setObjectName(QStringLiteral("account-sign-out"));
    row->addWidget(button);
    column->addWidget(card);
    column->addStretch(1);
    scroll->setWidget(content);
    stack->addWidget(scroll);

    E2EReport report(E2EReport::openReportFile(path(QStringLiteral("report.jsonl"))));
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines().size() == 1; }, 5000));
    stack->setCurrentWidget(scroll);
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines().size() == 2; }, 5000));
    QTest::qWait(50);
    const QJsonArray rect
        = find(lines().at(1).value(QStringLiteral("widgets")).toArray(), QStringLiteral("account-sign-out"))
              .value(QStringLiteral("rect"))
              .toArray();
    ASSERT_EQ(rect.size(), 4);
    const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
    EXPECT_EQ(
        QRect(rect.at(0).toInt(), rect.at(1).toInt(), rect.at(2).toInt(), rect.at(3).toInt()), onScreen);
    EXPECT_GT(onScreen.height(), 0);
}

// Home's Start and Stop are one button, renamed as listening starts and ends: the change in place is a line.
TEST_F(E2EReportTest, ANamedControlRenamedAndEnabledInPlaceAddsALine)
{
    auto window = makeWindow();
    auto* control = window->findChild<QPushButton*>(QStringLiteral("follow-transcript"));
    control->setObjectName(QStringLiteral("stop-listening"));
    E2EReport report(E2EReport::openReportFile(path(QStringLiteral("report.jsonl"))));
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines().size() == 1; }, 5000));

    control->setEnabled(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines().size() == 2; }, 5000));
    EXPECT_EQ(find(lines().at(1).value(QStringLiteral("widgets")).toArray(), QStringLiteral("stop-listening"))
                  .value(QStringLiteral("enabled")),
        QJsonValue(false));

    control->setObjectName(QStringLiteral("start-listening"));
    control->setEnabled(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines().size() == 3; }, 5000));
    const QJsonArray widgets = lines().at(2).value(QStringLiteral("widgets")).toArray();
    EXPECT_EQ(lines().at(2).value(QStringLiteral("event")).toString(), "route");
    EXPECT_EQ(
        find(widgets, QStringLiteral("start-listening")).value(QStringLiteral("enabled")), QJsonValue(true));
    EXPECT_TRUE(find(widgets, QStringLiteral("stop-listening")).isEmpty());
}

TEST(E2EReportEnvironmentTest, NothingWithoutTheVariableOrWithAnUnusablePath)
{
    qunsetenv(E2EReport::environmentVariable);
    EXPECT_EQ(E2EReport::fromEnvironment(), nullptr);
    qputenv(E2EReport::environmentVariable, "/nonexistent-folder/report.jsonl");
    EXPECT_EQ(E2EReport::fromEnvironment(), nullptr);
    qunsetenv(E2EReport::environmentVariable);
}

} // namespace
} // namespace tessary
