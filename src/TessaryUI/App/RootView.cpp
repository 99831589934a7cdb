#include "TessaryUI/App/RootView.h"

#include "Async/TaskHandle.h"
#include "TessaryUI/App/ScreenAccessGate.h"
#include "TessaryUI/App/ServicesWindow.h"
#include "TessaryUI/App/TessaryApp.h"
#include "TessaryUI/Screens/ConfigProblemView.h"
#include "TessaryUI/Screens/TessaryView.h"
#include "TessaryUI/Style/MainWindow.h"

#include <QMainWindow>
#include <QPointer>

namespace tessary {

RootView::Route RootView::route(bool authorized, bool granted, bool ready)
{
    return route(authorized, granted, ready, false);
}

RootView::Route RootView::route(bool authorized, bool granted, bool ready, bool needsServices)
{
    if (authorized && !granted)
        return Route::screenAccessGate;
    if (needsServices)
        return Route::services;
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
    route_ = route(gate && gate->isAuthorized(), gate && gate->isGranted(), phase.isReady(), phase.needsServices());
    switch (route_) {
    case Route::screenAccessGate:
        if (!gatePage_) {
            gatePage_ = new ScreenAccessGateView(gate);
            addWidget(gatePage_);
        }
        setCurrentWidget(gatePage_);
        break;
    case Route::configProblem:
        if (configProblemPage_ && problemGeneration_ != state_.phaseGeneration()) {
            removeWidget(configProblemPage_);
            configProblemPage_->deleteLater();
            configProblemPage_ = nullptr;
        }
        if (!configProblemPage_) {
            configProblemPage_ = makeProblemPage(*phase.problem());
            problemGeneration_ = state_.phaseGeneration();
            addWidget(configProblemPage_);
        }
        setCurrentWidget(configProblemPage_);
        break;
    case Route::services:
        if (!servicesPage_) {
            servicesPage_ = makeServicesPage();
            addWidget(servicesPage_);
        }
        setCurrentWidget(servicesPage_);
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

QWidget* RootView::makeProblemPage(const AppState::Phase::ConfigProblem& problem)
{
    if (!problem.file)
        return new ConfigProblemView(problem.error);
    const QPointer<AppState> state(&state_);
    ConfigProblemView::FileActions actions;
    actions.openFile = [file = *problem.file] { return ConfigProblemView::openInEditor(file); };
    actions.readAgain = [state] {
        if (state)
            async::spawn(state.data(), [state]() -> QCoro::Task<> {
                if (state)
                    co_await state->reload(false);
            });
    };
    if (problem.builtInAvailable) {
        actions.useBuiltIn = [state] {
            if (state)
                async::spawn(state.data(), [state]() -> QCoro::Task<> {
                    if (state)
                        co_await state->reload(true);
                });
        };
    }
    return new ConfigProblemView(problem.error, *problem.file, std::move(actions));
}

QWidget* RootView::makeServicesPage()
{
    return makeServicesFirstScreen(state_);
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
