// The main window of a build without a server address: the configuration-problem screen under the menus.
#include "ViewShots.h"

#include "TessaryUI/App/TessaryApp.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QEventLoop>

namespace {

using namespace tessary;

// Creates the app state from an empty build description, puts it in a main window and grabs that
// window without showing it. The state comes from a coroutine, so the shot starts build() and, if
// needed, waits in a local event loop. build() stores the result before it quits the loop, so the
// state is there once the wait ends. Both pointers must stay valid until then.
QCoro::Task<> build(std::unique_ptr<AppState>* out, QEventLoop* loop)
{
    AppState::Loading loading;
    loading.info = QJsonObject(); // no address: the configuration-problem phase
    *out = co_await AppState::create(std::move(loading));
    loop->quit();
}

viewshots::Register configProblem { "main-window-config-problem.png", [] {
                                       ViewStyle::useDefaultIconTheme();
                                       std::unique_ptr<AppState> state;
                                       QEventLoop loop;
                                       auto task = build(&state, &loop);
                                       // If build() finished without suspending, its quit() came
                                       // before the loop was running and had no effect; exec()
                                       // would then never return.
                                       if (!state)
                                           loop.exec();
                                       // Declared after the state it is built on, so it is
                                       // destroyed first.
                                       std::unique_ptr<QMainWindow> window
                                           = TessaryApp::makeMainWindow(*state);
                                       window->ensurePolished();
                                       return window->grab().toImage();
                                   } };

} // namespace
