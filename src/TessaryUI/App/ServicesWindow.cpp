#include "TessaryUI/App/ServicesWindow.h"

#include "Async/TaskHandle.h"
#include "Localization/Localizer.h"
#include "TessaryUI/App/TessaryApp.h"
#include "TessaryUI/Screens/Branding.h"
#include "TessaryUI/Screens/ServicesView.h"
#include "TessaryUI/Style/DarkTitleBar.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

namespace tessary {

namespace {

QPointer<QWidget> shownWindow;

QLabel* textLine(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    ViewStyle::setTextColor(label, color);
    return label;
}

// After a Save: the configuration read again, and what became of it on `line`.
QCoro::Task<> readAgain(QPointer<AppState> state, QPointer<QLabel> line)
{
    if (!state)
        co_return;
    const std::optional<QString> why = co_await state->reload(false);
    if (!line)
        co_return;
    line->setText(why ? Localizer::string(QStringLiteral("Saved, but the file does not load: %1$@"), { *why })
                      : Localizer::string("Saved: the next Start uses these services."));
    ViewStyle::setTextColor(line, why ? ViewStyle::orange() : OverlayTheme::appSecondaryText);
    line->show();
}

} // namespace

namespace ServicesWindow {

QWidget* current()
{
    return shownWindow.data();
}

void open(AppState& state)
{
    if (!shownWindow) {
        auto* window = new QWidget(nullptr, Qt::Window);
        window->setObjectName(QStringLiteral("services-window"));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(Localizer::string("Your own services"));
        window->setPalette(OverlayTheme::appPalette(window->palette()));
        window->setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 12);
        layout->setSpacing(6);
        auto* view = new ServicesView(ServicesView::Hooks::real(), window);
        layout->addWidget(view, 1);
        QLabel* line = textLine(
            QString(), ViewStyle::font(ViewStyle::TextStyle::callout), OverlayTheme::appSecondaryText, window);
        line->setObjectName(QStringLiteral("services-reload-line"));
        line->setContentsMargins(16, 0, 16, 0);
        line->hide();
        layout->addWidget(line);
        QObject::connect(view, &ServicesView::saved, window,
            [state = QPointer<AppState>(&state), line = QPointer<QLabel>(line)] {
                async::spawn(line.data(), [state, line] { return readAgain(state, line); });
            });
        window->resize(600, 760);
        DarkTitleBar::follow(window);
        shownWindow = window;
    }
    shownWindow->show();
    shownWindow->raise();
    shownWindow->activateWindow();
}

} // namespace ServicesWindow

QWidget* makeServicesFirstScreen(AppState& state, QWidget* parent)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("services-first-screen"));
    page->setPalette(OverlayTheme::appPalette(page->palette()));
    page->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 20, 0, 12);
    layout->setSpacing(8);
    layout->addWidget(new LogoView(26, page), 0, Qt::AlignHCenter);
    QLabel* title = textLine(Localizer::string("Set up your services"), OverlayTheme::sansFont(20, QFont::Bold),
        OverlayTheme::textPrimary, page);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    QLabel* lead = textLine(Localizer::string("This build has no account server: the answers and the "
                                              "transcription come from services of your own, with your keys."),
        ViewStyle::font(ViewStyle::TextStyle::callout), OverlayTheme::appSecondaryText, page);
    lead->setAlignment(Qt::AlignCenter);
    lead->setContentsMargins(24, 0, 24, 0);
    layout->addWidget(lead);
    auto* view = new ServicesView(ServicesView::Hooks::real(), page);
    layout->addWidget(view, 1);
    QLabel* line = textLine(
        QString(), ViewStyle::font(ViewStyle::TextStyle::callout), OverlayTheme::appSecondaryText, page);
    line->setObjectName(QStringLiteral("services-reload-line"));
    line->setContentsMargins(16, 0, 16, 0);
    line->hide();
    layout->addWidget(line);
    QObject::connect(view, &ServicesView::saved, page,
        [state = QPointer<AppState>(&state), line = QPointer<QLabel>(line)] {
            async::spawn(line.data(), [state, line] { return readAgain(state, line); });
        });
    return page;
}

} // namespace tessary
