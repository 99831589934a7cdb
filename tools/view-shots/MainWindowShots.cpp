// The main window as the launch shows it, before its content exists.
#include "ViewShots.h"

#include "TessaryUI/TessaryApp.h"
#include "TessaryUI/ViewStyle.h"

#include <QEventLoop>

namespace {

using namespace tessary;

QCoro::Task<> build(std::unique_ptr<AppState>* out, QEventLoop* loop)
{
    AppState::Loading loading;
    loading.info = QJsonObject(); // no address: nothing is loaded, the window is the same
    *out = co_await AppState::create(std::move(loading));
    loop->quit();
}

viewshots::Register placeholder { "main-window-placeholder.png", [] {
                                     ViewStyle::useDefaultIconTheme();
                                     std::unique_ptr<AppState> state;
                                     QEventLoop loop;
                                     auto task = build(&state, &loop);
                                     if (!state)
                                         loop.exec();
                                     std::unique_ptr<QMainWindow> window = TessaryApp::makeMainWindow(*state);
                                     window->ensurePolished();
                                     return window->grab().toImage();
                                 } };

} // namespace
