#pragma once

#include "TessaryUI/App/TessaryApp.h"

#include <QStackedWidget>

namespace tessary {

class TessaryView;

// The main window's central widget: the screen-access gate screen, the configuration-problem screen or the
// main content, chosen again on every change of the state. Each screen is built when first needed and
// kept. Main thread only.
class RootView : public QStackedWidget {
    Q_OBJECT

public:
    enum class Route { screenAccessGate, configProblem, services, main };
    // In this order: an authorised user without access, a configuration problem, the main content.
    static Route route(bool authorized, bool granted, bool ready);
    // The same, where a build without services of its own and no file of the user's shows the Services page.
    static Route route(bool authorized, bool granted, bool ready, bool needsServices);

    // `state` must outlive the view.
    explicit RootView(AppState& state, QWidget* parent = nullptr);

    Route currentRoute() const { return route_; }
    // Null until first routed to.
    QWidget* gatePage() const { return gatePage_; }
    QWidget* configProblemPage() const { return configProblemPage_; }
    QWidget* servicesPage() const { return servicesPage_; }
    TessaryView* mainPage() const { return mainPage_; }

    // Routes on the state as it is now.
    void sync();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeProblemPage(const AppState::Phase::ConfigProblem& problem);
    // The Services page as the whole window; Save reads the configuration again.
    QWidget* makeServicesPage();

    AppState& state_;
    Route route_ = Route::main;
    QWidget* gatePage_ = nullptr;
    QWidget* configProblemPage_ = nullptr;
    // The phase the problem page was built for: another phase builds it anew.
    int problemGeneration_ = 0;
    QWidget* servicesPage_ = nullptr;
    TessaryView* mainPage_ = nullptr;
};

} // namespace tessary
