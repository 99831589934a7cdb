// The screen-access gate screen, forced, and the configuration-problem screen.
#include "ViewShots.h"

#include "Localization/UserDefaults.h"
#include "TessaryUI/App/ScreenAccessGate.h"
#include "TessaryUI/Screens/ConfigProblemView.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

namespace {

using namespace tessary;

// Builds each gate or configuration-problem screen from fixed inputs and returns a picture of it.
// Each Register object ties a file name to a lambda; the lambda calls gateScreen or configProblem,
// which set up the view on the stack and end in grabShown. That last step resizes before showing,
// so that the first layout already has the final size, and lets events run before the grab. The
// result is a QImage of its own, so it outlives the view.
QImage grabShown(QWidget& view, QSize size)
{
    view.resize(size);
    view.show();
    viewshots::settle(std::chrono::milliseconds(30));
    return view.grab().toImage();
}

// none passes an empty program path, offered passes a path and leaves it alone, and failed also
// calls restart() with a launcher that reports failure.
enum class Restart { none, offered, failed };

// The gate without access and authorised: the only state in which its screen shows.
QImage gateScreen(Restart restart, QSize size = { 720, 640 })
{
    // Set before any widget is built, so that icons are looked up in the right theme from the
    // start.
    ViewStyle::useDefaultIconTheme();
    // The preferences go to a temporary folder that is removed on return. The objects below are
    // destroyed in reverse order, view first, so none outlives what it was given.
    QTemporaryDir folder;
    UserDefaults defaults(folder.filePath(QStringLiteral("preferences.json")));
    // Both checks answer false, and the last function drops the callback it is handed, so the
    // gate's state cannot change while the picture is taken.
    ScreenAccessGate gate([] { return false; }, [] { return false; }, [] {}, defaults,
        [](std::function<void()>) { return std::make_unique<QObject>(); });
    // The path is only text here: the launcher ignores it and returns false, so no program is
    // started.
    ScreenAccessGateView::Actions actions {
        restart == Restart::none ? QString() : QStringLiteral("/usr/bin/interview-tessary"),
        [](const QString&, const QStringList&) { return false; }, [] {}
    };
    ScreenAccessGateView view(&gate, actions);
    // Called before the grab so that the failure is already on the screen.
    if (restart == Restart::failed)
        view.restart();
    return grabShown(view, size);
}

viewshots::Register gateOffered { "gate-screen.png", [] { return gateScreen(Restart::offered); } };
viewshots::Register gateFailed { "gate-screen-restart-failed.png",
    [] { return gateScreen(Restart::failed); } };
viewshots::Register gateNoRestart { "gate-screen-no-restart.png", [] { return gateScreen(Restart::none); } };
// A narrow, tall window with the failure text, to show how the lines wrap.
viewshots::Register gateNarrow { "gate-screen-narrow.png", [] {
                                    return gateScreen(Restart::failed, { 340, 760 });
                                } };

QImage configProblem(const ConfigError& error, std::optional<QString> site, QSize size = { 620, 440 })
{
    ViewStyle::useDefaultIconTheme();
    ConfigProblemView view(error, std::move(site));
    return grabShown(view, size);
}

// Defined above the registrations whose lambdas read it, so it is initialised before them.
const QString kSite = QStringLiteral("https://parlanta.example");

viewshots::Register configShort { "config-problem.png",
    [] { return configProblem(ConfigError::noBackendURL(), kSite); } };
// nullopt stands for a build that names no website.
viewshots::Register configNoSite { "config-problem-no-site.png",
    [] { return configProblem(ConfigError::noBackendURL(), std::nullopt); } };
viewshots::Register configLong { "config-problem-long.png", [] {
                                    return configProblem(
                                        ConfigError::invalid(QStringLiteral("backend.address"),
                                            QStringLiteral("the address \"htp:/example\" has no host, and an "
                                                           "address without a host cannot reach any server; "
                                                           "rebuild the app with a complete https address")),
                                        kSite, { 420, 480 });
                                } };

} // namespace
