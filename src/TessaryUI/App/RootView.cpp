#include "TessaryUI/App/RootView.h"

#include "TessaryUI/App/ScreenAccessGate.h"
#include "TessaryUI/App/TessaryApp.h"
#include "TessaryUI/Screens/ConfigProblemView.h"
#include "TessaryUI/Screens/TessaryView.h"
#include "TessaryUI/Style/MainWindow.h"

#include <QMainWindow>
#include <QPointer>

namespace tessary {

RootView::Route RootView::route(bool authorized, bool granted, bool ready)
{
    if (authorized && !granted)
        return Route::screenAccessGate;
    return ready ? Route::main : Route::configProblem;
}

RootView::RootView(AppState& state, QWidget* parent)
    : QStackedWidget(parent)
    , state_(state)
{
    setObjectName(QStringLiteral("root-view"));
    connect(&state_, &AppState::changed, this, &RootView::sync);
    sync();
}

void RootView::sync()
{
    ScreenAccessGate* gate = state_.gate();
    const AppState::Phase& phase = state_.phase();
    route_ = route(gate && gate->isAuthorized(), gate && gate->isGranted(), phase.isReady());
    switch (route_) {
    case Route::screenAccessGate:
        if (!gatePage_) {
            gatePage_ = new ScreenAccessGateView(gate);
            addWidget(gatePage_);
        }
        setCurrentWidget(gatePage_);
        break;
    case Route::configProblem:
        if (!configProblemPage_) {
            configProblemPage_ = new ConfigProblemView(*phase.configProblem());
            addWidget(configProblemPage_);
        }
        setCurrentWidget(configProblemPage_);
        break;
    case Route::main:
        if (!mainPage_) {
            mainPage_ = new TessaryView(*phase.model(), state_.overlay(), state_.hotkeys());
            addWidget(mainPage_);
        }
        setCurrentWidget(mainPage_);
        break;
    }
}

void RootView::showEvent(QShowEvent* event)
{
    QStackedWidget::showEvent(event);
    // The one main window is kept when closed; opening "a new one" brings it back.
    MainWindow::openNewWindow = [window = QPointer<QWidget>(window())] {
        if (window)
            window->show();
    };
}

} // namespace tessary
