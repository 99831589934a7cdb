/*
 * Builds the services page in two settings, a window of its own and a page for the main window,
 * with the same follow-up to a Save in both. The view's saved signal spawns a task that reloads
 * the AppState and then writes the outcome on a line below the page. One file-wide pointer
 * remembers the window, so a second open brings the existing one forward and an open after closing
 * builds a new one. The reload suspends, so the state and the line travel as QPointer and are
 * tested before use.
 */
#include "TessaryUI/App/ServicesWindow.h"

#include "Async/TaskHandle.h"
#include "Localization/Localizer.h"
#include "TessaryUI/App/TessaryApp.h"
#include "TessaryUI/Screens/Branding.h"
#include "TessaryUI/Screens/ServicesView.h"
#include "TessaryUI/Style/DarkTitleBar.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

namespace tessary {

namespace {

// Turns null by itself when the window is deleted, which WA_DeleteOnClose does at closing; open
// then builds a fresh window.
QPointer<QWidget> shownWindow;

QLabel* textLine(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Plain text keeps markup characters literal. The reload line shows a reason that comes from
    // outside this code, and a "<" in it must not be taken for a tag.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    ViewStyle::setTextColor(label, color);
    return label;
}

// The page brings a dark surface of its own; on the window's, the lines around it stand on the same colour.
ServicesView* onAppBackground(ServicesView* view)
{
    QPalette palette = view->palette();
    // All three groups are set, because a widget switches to the Inactive group when its window
    // loses focus and would change colour there.
    for (auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled })
        palette.setColor(group, QPalette::Window, OverlayTheme::appBackground);
    view->setPalette(palette);
    return view;
}

// The line under the page after a Save: on a rule, as the workspace's status line is, at the page's own side
// margins. It and its rule are hidden until the first Save.
QLabel* addReloadLine(QVBoxLayout* layout, QWidget* parent)
{
    auto* footer = new QWidget(parent);
    footer->setObjectName(QStringLiteral("services-reload-footer"));
    auto* column = new QVBoxLayout(footer);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* rule = new QFrame(footer);
    rule->setFrameShape(QFrame::NoFrame);
    rule->setFixedHeight(1);
    // The rule has no frame to draw: what shows is its one pixel of height filled with the
    // palette's Window colour, so without the automatic fill it would be invisible.
    rule->setAutoFillBackground(true);
    QPalette rulePalette = rule->palette();
    rulePalette.setColor(QPalette::Window, OverlayTheme::cardBorder);
    rule->setPalette(rulePalette);
    column->addWidget(rule);
    QLabel* line = textLine(
        QString(), ViewStyle::font(ViewStyle::TextStyle::callout), OverlayTheme::appSecondaryText, footer);
    line->setObjectName(QStringLiteral("services-reload-line"));
    // The inset is on the label alone, so the rule above it runs the full width of the footer.
    line->setContentsMargins(20, 0, 20, 0);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(line);
    // readAgain shows this footer again as the parent of the line, so the label has to stay its
    // direct child.
    footer->hide();
    layout->addWidget(footer);
    return line;
}

// After a Save: the configuration read again, and what became of it on `line`.
QCoro::Task<> readAgain(QPointer<AppState> state, QPointer<QLabel> line)
{
    if (!state)
        co_return;
    const std::optional<QString> why = co_await state->reload(false);
    // The page may have been closed while the reload was suspended; the configuration is loaded by
    // then, and just the message is left out.
    if (!line)
        co_return;
    line->setText(why ? Localizer::string(QStringLiteral("Saved, but the file does not load: %1$@"), { *why })
                      : Localizer::string("Saved: the next Start uses these services."));
    // The colour is set on both outcomes, so a good Save after a failed one takes the orange away
    // again.
    ViewStyle::setTextColor(line, why ? ViewStyle::orange() : OverlayTheme::appSecondaryText);
    line->parentWidget()->show(); // its footer, with the rule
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
        auto* view = onAppBackground(new ServicesView(ServicesView::Hooks::real(), window));
        layout->addWidget(view, 1);
        QLabel* line = addReloadLine(layout, window);
        QObject::connect(view, &ServicesView::saved, window,
            [state = QPointer<AppState>(&state), line = QPointer<QLabel>(line)] {
                // readAgain takes both pointers by value, so its coroutine keeps copies of its own
                // and doesn't depend on this lambda's captures after a suspension.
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

// Unlike the window, each call builds a new page and nothing here remembers it: the parent owns
// it, or the caller when there is no parent.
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
    auto* view = onAppBackground(new ServicesView(ServicesView::Hooks::real(), page));
    layout->addWidget(view, 1);
    QLabel* line = addReloadLine(layout, page);
    QObject::connect(view, &ServicesView::saved, page,
        [state = QPointer<AppState>(&state), line = QPointer<QLabel>(line)] {
            async::spawn(line.data(), [state, line] { return readAgain(state, line); });
        });
    return page;
}

} // namespace tessary
