// The first-run language chooser (unfiltered, filtered, filtered to nothing) and the settings picker idle
// and with its pending line while listening.
#include "ViewShots.h"

#include "Async/Async.h"
#include "Core/AnswerGenerator.h"
#include "Localization/LanguageSettings.h"
#include "Localization/UserDefaults.h"
#include "Session/InMemorySessionStore.h"
#include "TessaryUI/App/TessaryApp.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Model/ToastCenter.h"
#include "TessaryUI/Screens/LanguageChoiceView.h"
#include "TessaryUI/Screens/LanguageSettingsView.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <chrono>
#include <memory>

namespace {

using namespace tessary;
using namespace tessary::viewshots;
using namespace std::chrono_literals;

// Ends every answer at once, so that no answer outlives the shot.
class NoGenerator : public AnswerGenerator {
public:
    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest) override
    {
        auto stream = async::AsyncStream<AnswerEvent>::make();
        stream->finish();
        return stream;
    }
};

// Preferences in a temporary folder with the language settings on top. Members are destroyed in
// reverse order, so the settings go before the preferences they refer to, and the folder goes
// last.
struct Store {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageSettings> language;

    Store()
    {
        ViewStyle::useDefaultIconTheme();
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("preferences.json")));
        language = std::make_unique<LanguageSettings>(*defaults);
    }
};

QImage chooserShot(const QString& query)
{
    Store store;
    // Fixes the suggested language, so that the picture does not depend on the machine's locale.
    store.language->showDefaultInterviewLanguage(InterviewLanguage::ru);
    LanguageChoiceView view(*store.language);
    view.setPalette(OverlayTheme::appPalette(view.palette()));
    view.setAutoFillBackground(true);
    view.resize(TessaryApp::defaultWindowSize);
    // Set before the view is shown, so the first layout already has the filtered list.
    view.setQuery(query);
    view.show();
    settle(50ms);
    return view.grab().toImage();
}

// An empty query leaves the list unfiltered.
Register chooser { "language-chooser.png", [] { return chooserShot({}); } };
// Spaces and capitals around the query are deliberate input: the shot shows what the filter makes
// of them.
Register chooserFiltered { "language-chooser-filtered.png",
    [] { return chooserShot(QStringLiteral(" DE ")); } };
Register chooserEmpty { "language-chooser-no-match.png", [] { return chooserShot(QStringLiteral("x")); } };

// The picker on a main model whose mock run listens as soon as it is asked to.
QImage settingsShot(bool pending)
{
    Store store;
    store.language->setInterviewLanguage(InterviewLanguage::en);
    AppConfig config;
    STTConfig stt;
    stt.provider = STTProvider::mock;
    config.stt = stt;
    config.audio.system = true;
    config.questionDetection.mode = QuestionDetectionMode::heuristic;
    config.context.language = QStringLiteral("en");
    // The scheduler never runs its callback, so toasts are not timed out during the shot.
    auto toasts = std::make_unique<ToastCenter>(
        1e9, [](std::function<void()>, double) { return ToastCenter::Cancel([] {}); });
    std::unique_ptr<TessaryModel> model;
    auto task = runInto(
        TessaryModel::make(
            config, std::make_shared<NoGenerator>(), std::make_shared<InMemorySessionStore>(), std::nullopt,
            nullptr, [] { return true; }, std::move(toasts), store.defaults.get(), store.language.get()),
        &model);
    // Runs the event loop until the coroutine has delivered the model, which the settings view
    // takes by reference.
    spinUntil([&] { return model != nullptr; });

    // Declared after the model and the store, so it and the view inside it are destroyed before
    // them.
    QWidget frame;
    frame.setPalette(OverlayTheme::appPalette(frame.palette()));
    frame.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(16, 16, 16, 16);
    auto* view = new LanguageSettingsView(*model, *store.language, &frame);
    layout->addWidget(view);
    // Takes up the spare height, so the picker keeps its natural size at the top.
    layout->addStretch(1);
    frame.resize(TessaryApp::defaultWindowSize.width(), 220);
    frame.show();
    if (pending) {
        model->startListening();
        // The choice has to be made while listening, since that is when the picker shows its
        // pending line instead of just switching.
        spinUntil([&] { return model->pipeline()->phase() == ListeningPhase::listening; }, 5s);
        // The items carry the enum value as an int, so the lookup needs the same cast.
        const int index = view->picker()->findData(static_cast<int>(InterviewLanguage::de));
        view->picker()->setCurrentIndex(index);
        // setCurrentIndex() from code does not emit activated(), which Qt keeps for a choice by
        // the user, so the signal is sent by hand.
        emit view->picker()->activated(index);
    }
    settle(50ms);
    // The 220 pixels were only a start. Once events have run, the hint includes the pending line
    // if there is one, and the frame is cut to it; the second settle lets the layout follow.
    frame.resize(frame.width(), frame.sizeHint().height());
    settle(30ms);
    QImage image = frame.grab().toImage();

    frame.hide();
    // Comes after the grab, because stopping would end the state the picture is meant to show. It
    // runs in the idle case too, and must finish before the model is destroyed.
    runToEnd(model->pipeline()->stopListening(), 5s);
    return image;
}

Register settingsIdle { "language-settings-idle.png", [] { return settingsShot(false); } };
Register settingsPending { "language-settings-pending.png", [] { return settingsShot(true); } };

} // namespace
