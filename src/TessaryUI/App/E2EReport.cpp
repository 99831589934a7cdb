/*
 * Writes JSON lines that describe which windows, widgets, menus and tabs are on screen and where,
 * to a file named by an environment variable. An event filter on the application picks out the
 * shows, hides, exposes and enabled changes that matter and passes them to schedule(), which
 * merges those of one event-loop turn into one pending line. writePending() then lets layouts
 * settle, repeats snapshot() until it stops changing and appends the result. `awaitingExpose_`
 * holds windows that were shown but not yet exposed, which delays their report until then.
 */
#include "TessaryUI/App/E2EReport.h"

#include "TessaryUI/App/RootView.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace tessary {

namespace {

QJsonArray rectValue(const QRect& r)
{
    return QJsonArray { r.x(), r.y(), r.width(), r.height() };
}

// A child's own geometry is relative to its parent, so its origin is mapped to global coordinates
// to match the windows' rectangles.
QRect globalRect(const QWidget* widget)
{
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// Our own names only: Qt names its internal parts "qt_…".
bool isOurName(const QString& name)
{
    return !name.isEmpty() && !name.startsWith(QLatin1String("qt_"));
}

QString identifier(const QObject* object)
{
    if (isOurName(object->objectName()))
        return object->objectName();
    // Unnamed objects go by their class without its namespaces: in "tessary::RootView" the last
    // "::" is at 7, so the text from 9 on, "RootView", is used.
    const QString type = QString::fromLatin1(object->metaObject()->className());
    const qsizetype colons = type.lastIndexOf(QLatin1String("::"));
    return colons < 0 ? type : type.mid(colons + 2);
}

const char* routeName(RootView::Route route)
{
    switch (route) {
    case RootView::Route::screenAccessGate:
        return "screenAccessGate";
    case RootView::Route::configProblem:
        return "configProblem";
    case RootView::Route::services:
        return "services";
    case RootView::Route::main:
        break;
    }
    return "main";
}

// "shown" outranks "hidden", which outranks "route", when several happen in one turn.
int rank(const QString& event)
{
    if (event == QLatin1String("shown"))
        return 2;
    return event == QLatin1String("hidden") ? 1 : 0;
}

// Titles are listed only while the bar is visible, but named items are listed even when their menu
// is closed, with a null rectangle. A reader can thus check whether an item is enabled or checked
// without opening the menu.
void addMenuBar(const QMenuBar* bar, QJsonArray& menus, QJsonArray& items)
{
    for (QAction* action : bar->actions()) {
        QMenu* menu = action->menu();
        if (!menu)
            continue;
        const QRect title = bar->actionGeometry(action);
        if (bar->isVisible() && title.isValid())
            menus.append(QJsonObject { { QStringLiteral("id"), identifier(menu) },
                { QStringLiteral("rect"), rectValue(title.translated(bar->mapToGlobal(QPoint(0, 0)))) } });
        for (QAction* item : menu->actions()) {
            // Leaves out separators and other actions that were given no name.
            if (!isOurName(item->objectName()))
                continue;
            QJsonValue rect = QJsonValue::Null;
            const QRect at = menu->actionGeometry(item);
            if (menu->isVisible() && at.isValid())
                rect = rectValue(at.translated(menu->mapToGlobal(QPoint(0, 0))));
            items.append(QJsonObject { { QStringLiteral("id"), item->objectName() },
                { QStringLiteral("menu"), identifier(menu) },
                { QStringLiteral("enabled"), item->isEnabled() },
                { QStringLiteral("checked"), item->isChecked() }, { QStringLiteral("rect"), rect } });
        }
    }
}

} // namespace

qint64 E2EReport::monotonicNanoseconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication, so the product does not overflow where
    // time_t has 32 bits. 5 s and 250 ns give 5000000250.
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int E2EReport::openReportFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    int fd = -1;
    do {
        // Earlier contents are kept and each write goes to the end. The open fails when the last
        // part of the path is a symbolic link, a newly created file is for its owner only, and
        // programs started by exec do not inherit the descriptor.
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::unique_ptr<E2EReport> E2EReport::fromEnvironment()
{
    const QString path = qEnvironmentVariable(environmentVariable);
    // An unset variable and an empty one both mean that no report is made.
    if (path.isEmpty())
        return nullptr;
    const int fd = openReportFile(path);
    if (fd < 0) {
        qWarning(
            "The report file named by %s cannot be opened: %s", environmentVariable, std::strerror(errno));
        return nullptr;
    }
    // The report now owns the descriptor and closes it in its destructor.
    return std::make_unique<E2EReport>(fd);
}

E2EReport::E2EReport(int fd, QObject* parent)
    : QObject(parent)
    , fd_(fd)
{
    qApp->installEventFilter(this);
}

E2EReport::~E2EReport()
{
    // The report has to be destroyed while the application object still exists, because the filter
    // is removed through it.
    qApp->removeEventFilter(this);
    if (fd_ >= 0)
        ::close(fd_);
}

// The arrays and `stacks` are present even when empty, but `root` appears only if a visible window
// contains a RootView.
QJsonObject E2EReport::snapshot(const QString& event)
{
    QJsonObject line { { QStringLiteral("event"), event } };
    QJsonArray windows, widgets, menus, items, tabs;
    QJsonObject stacks;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible())
            continue;
        windows.append(QJsonObject { { QStringLiteral("id"), identifier(window) },
            { QStringLiteral("rect"), rectValue(window->geometry()) },
            { QStringLiteral("active"), window->isActiveWindow() } });
        // Asks for menuWidget() because menuBar() would create a bar in a window that has none,
        // and the report would change what it describes.
        if (const auto* main = qobject_cast<const QMainWindow*>(window); main && main->menuWidget())
            if (const auto* bar = qobject_cast<const QMenuBar*>(main->menuWidget()))
                addMenuBar(bar, menus, items);
        if (const auto* root = window->findChild<const RootView*>())
            line.insert(QStringLiteral("root"), QString::fromLatin1(routeName(root->currentRoute())));
        for (const QWidget* widget : window->findChildren<const QWidget*>()) {
            if (!widget->isVisible())
                continue;
            // Maps the stack's name to its current page, so a page without a name still shows up,
            // by its class.
            if (const auto* stack = qobject_cast<const QStackedWidget*>(widget);
                stack && isOurName(stack->objectName()) && stack->currentWidget())
                stacks.insert(stack->objectName(), identifier(stack->currentWidget()));
            // Tabs are not widgets of their own, so the bar is asked for each one. This comes
            // before the name check below, so an unnamed bar still reports its tabs.
            if (const auto* bar = qobject_cast<const QTabBar*>(widget)) {
                for (int i = 0; i < bar->count(); ++i)
                    tabs.append(QJsonObject { { QStringLiteral("id"), bar->tabData(i).toString() },
                        { QStringLiteral("rect"),
                            rectValue(bar->tabRect(i).translated(bar->mapToGlobal(QPoint(0, 0)))) },
                        { QStringLiteral("current"), bar->currentIndex() == i } });
            }
            if (!isOurName(widget->objectName()))
                continue;
            QJsonObject entry { { QStringLiteral("id"), widget->objectName() },
                { QStringLiteral("rect"), rectValue(globalRect(widget)) },
                { QStringLiteral("enabled"), widget->isEnabled() } };
            // A button that cannot be checked gets no `checked` key, which keeps it apart from one
            // that is unchecked.
            if (const auto* button = qobject_cast<const QAbstractButton*>(widget);
                button && button->isCheckable())
                entry.insert(QStringLiteral("checked"), button->isChecked());
            widgets.append(entry);
        }
    }
    line.insert(QStringLiteral("stacks"), stacks);
    line.insert(QStringLiteral("windows"), windows);
    line.insert(QStringLiteral("widgets"), widgets);
    line.insert(QStringLiteral("menus"), menus);
    line.insert(QStringLiteral("items"), items);
    line.insert(QStringLiteral("tabs"), tabs);
    return line;
}

bool E2EReport::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
        // Spontaneous events come from the window system, for example when the user minimizes a
        // window, and are not reported as the program's doing.
        if (auto* widget = qobject_cast<QWidget*>(watched); widget && !event->spontaneous()) {
            const bool shown = event->type() == QEvent::Show;
            if (widget->isWindow()) {
                // A shown window may have nothing on screen yet, so it only waits here and the
                // Expose case reports it. A hidden one has nothing to wait for.
                if (shown) {
                    if (QWindow* handle = widget->windowHandle())
                        awaitingExpose_.insert(handle);
                } else {
                    schedule(QStringLiteral("hidden"));
                }
            } else if ((isOurName(widget->objectName())
                           || qobject_cast<QStackedWidget*>(widget->parentWidget()))
                && isInShownWindow(*widget)) {
                // A stack's page counts even without a name, because switching pages is a change
                // of route.
                schedule(QStringLiteral("route"));
            }
        }
        break;
    case QEvent::EnabledChange:
        // A control can change its part in place (home's Start and Stop are one button, renamed): its state
        // is news even when nothing is shown or hidden.
        if (auto* widget = qobject_cast<QWidget*>(watched); widget && isOurName(widget->objectName())
            && !widget->isWindow() && widget->isVisible() && isInShownWindow(*widget))
            schedule(QStringLiteral("route"));
        break;
    case QEvent::Expose:
        // remove() succeeds only for a window that was waiting, so later exposes of the same
        // window, such as after being uncovered, schedule nothing.
        if (auto* window = qobject_cast<QWindow*>(watched);
            window && window->isExposed() && awaitingExpose_.remove(window))
            schedule(QStringLiteral("shown"));
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

bool E2EReport::isInShownWindow(const QWidget& widget) const
{
    // Children shown with their window are part of its showing, reported at its expose.
    QWindow* handle = widget.window()->windowHandle();
    return widget.window()->isVisible() && handle && handle->isExposed() && !awaitingExpose_.contains(handle);
}

// The first event of a turn sets the time and starts the timer; later ones can only raise the
// event's name. "route", then "shown", then "hidden" gives one "shown" line with the time of
// "route".
void E2EReport::schedule(const QString& event)
{
    if (!scheduled_) {
        scheduled_ = true;
        pendingEvent_ = event;
        pendingStamp_ = monotonicNanoseconds();
        QTimer::singleShot(0, this, &E2EReport::writePending);
    } else if (rank(event) > rank(pendingEvent_)) {
        pendingEvent_ = event;
    }
}

void E2EReport::writePending()
{
    // Cleared before the passes, so that an event raised while layouts settle can schedule a line
    // of its own.
    scheduled_ = false;
    // Layouts requested by what was just shown settle first, so the rectangles are the ones on screen. One
    // pass is not enough: a layout that settles can ask for more (wrapped text in a scroll area sized to its
    // width, a scroll bar coming up), and requests made during a pass wait for the next. A driver that
    // aimed at the rectangles of a half-done layout would miss its target, so passes repeat until the
    // places hold still, bounded in case a layout never does.
    constexpr int maximumPasses = 16;
    QJsonObject line;
    for (int pass = 0; pass < maximumPasses; ++pass) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QJsonObject settled = snapshot(pendingEvent_);
        // The first pass compares with an empty object, so at least two snapshots are taken. If
        // the places still move after 16 passes, the last snapshot is the one written.
        if (settled == line)
            break;
        line = std::move(settled);
    }
    // This is the time of the event, not of the writing, so the settling passes do not count
    // towards it.
    line.insert(QStringLiteral("t"), pendingStamp_);
    QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact);
    bytes.append('\n');
    // A failed write drops the line: the report never stops the program.
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, size_t(left));
        // An interrupted write is tried again from the same place. A short one moves on: after 300
        // of 500 bytes, the next round writes the remaining 200.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        data += written;
        left -= written;
    }
}

} // namespace tessary
