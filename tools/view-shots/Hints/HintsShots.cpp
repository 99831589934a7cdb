// The hints window in the real floating panel: the panel controller hosting the view on a main model with
// the real pipeline (scripted transcription, a generator whose stream the shot feeds). Meant to run on a
// real X server (QT_QPA_PLATFORM=xcb under Xvfb); each shot is laid over a light desktop so that the
// panel's translucent parts show what they cover.
#include "ViewShots.h"

#include "Async/Async.h"
#include "Core/AnswerGenerator.h"
#include "Core/MockAudioSource.h"
#include "Localization/LanguageSettings.h"
#include "Localization/UserDefaults.h"
#include "Overlay/OverlayPanel.h"
#include "Overlay/OverlayPreferences.h"
#include "Overlay/OverlayWindowController.h"
#include "Persistence/PersistentSessionStore.h"
#include "Persistence/SQLiteDatabase.h"
#include "ScreenshotOCR/Screenshot.h"
#include "ScreenshotOCR/ScreenshotError.h"
#include "Session/InMemorySessionStore.h"
#include "TessaryUI/Hints/CommandBlock.h"
#include "TessaryUI/Hints/HintsLayout.h"
#include "TessaryUI/Hints/HintsView.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Model/ToastCenter.h"
#include "TessaryUI/Style/LineLimitedLabel.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QToolButton>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

using namespace tessary;
using namespace tessary::viewshots;
using namespace std::chrono_literals;

// Hands out streams that the shot feeds.
class ShotGenerator : public AnswerGenerator {
public:
    // The request is ignored: each call opens a new, empty stream and keeps a second reference to
    // it, so that the shot can write to the stream the pipeline is reading.
    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest) override
    {
        auto stream = async::AsyncStream<AnswerEvent>::make();
        streams.append(stream);
        return stream;
    }

    // In order of the requests, so the last one belongs to the newest answer. They stay open until
    // the scene's destructor finishes them.
    QList<std::shared_ptr<async::AsyncStream<AnswerEvent>>> streams;
};

// A plain colour with a white frame and a diagonal, so that thumbnails can be told apart and a
// crop shows. At 640 x 400 the frame starts at (10, 10) and measures 620 x 380.
Screenshot shot(const QColor& color, const QString& name, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QPainter painter(&image);
    painter.setPen(QPen(Qt::white, 6));
    painter.drawRect(image.rect().adjusted(10, 10, -10, -10));
    painter.drawLine(0, 0, width, height);
    painter.end();
    return Screenshot::fromImage(image, name);
}

// Has a heading, bold text, a list and inline code. It stops inside the list without a line break,
// like an answer still being written.
const char* const kAnswer = "## Goroutines\n"
                            "I have used goroutines **every day** for three years, mostly in services that "
                            "fan requests out to several backends.\n"
                            "- a worker pool fed by a buffered `chan Job`\n"
                            "- `context.Context` to cancel";

// One panel with its view on a fresh model.
struct Scene {
    // Members are destroyed in reverse order, so the folder declared first is removed last, after
    // the objects whose files lie in it. `language` refers to `defaults` and therefore follows it.
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageSettings> language;
    // Shared with the model, so the scene can still reach the streams after handing the generator
    // over.
    std::shared_ptr<ShotGenerator> generator = std::make_shared<ShotGenerator>();
    std::unique_ptr<TessaryModel> model;
    std::unique_ptr<OverlayWindowController> controller;
    // Not owned: the controller holds the view once `setContent` has taken it, so this pointer is
    // valid only while the controller lives.
    HintsView* view = nullptr;

    // With `persistent`, the session goes to a database store in the scene's folder, with short waits.
    std::shared_ptr<PersistentSessionStore> persistent;

    // Builds the parts in the order they depend on each other: store, preferences, model,
    // controller, then the view on top of them. Without `withSpeech` there is neither a
    // transcription setting nor an audio source.
    explicit Scene(bool withSpeech = true, int width = 360, bool withDatabase = false)
    {
        ViewStyle::useDefaultIconTheme();
        std::shared_ptr<SessionStore> store = std::make_shared<InMemorySessionStore>();
        if (withDatabase) {
            // `sessionStorage` holds a lock on the database: short waits make a blocked write show
            // up, and a later retry succeed, within the time of a shot.
            PersistentStoreTiming timing;
            timing.busyTimeout = 20ms;
            timing.retryInterval = 30ms;
            auto opening = runInto(PersistentSessionStore::open(
                                       dir.filePath(QStringLiteral("store")), true, std::nullopt, {}, timing),
                &persistent);
            // The store is handed to the model below, so the pointer has to be filled in before it
            // is copied.
            spinUntil([&] { return persistent != nullptr; });
            store = persistent;
        }
        // Kept in the temporary folder, so each scene starts without earlier preferences and
        // leaves the user's own untouched.
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("preferences.json")));
        language = std::make_unique<LanguageSettings>(*defaults);
        AppConfig config;
        if (withSpeech) {
            STTConfig stt;
            stt.provider = STTProvider::mock;
            config.stt = stt;
        }
        config.audio.system = true;
        config.questionDetection.mode = QuestionDetectionMode::heuristic;
        config.questionDetection.sensitivity = 0.5;
        config.context.language = QStringLiteral("en");
        // `expanded` queues three screenshots, which stays under this limit.
        config.context.maxImages = 4;
        config.llm.supportsImages = true;
        // A short run: the scripted lines, then the source ends and the pipeline says so.
        InterviewPipeline::AudioSources audio;
        // 80 frames of silence at 20 ms each, stamped from 0 to 1.58 s, last about 1.6 s. Each has
        // 640 bytes, or 320 samples of 16 bits. The words come from the mock transcription, not
        // from this audio.
        QList<AudioFrame> frames;
        for (int i = 0; i < 80; ++i)
            frames.append(
                { AudioSourceKind::system, PCMSampleFormat::int16, QByteArray(640, '\0'), i * 0.02 });
        audio.insert(AudioSourceKind::system,
            std::make_shared<MockAudioSource>(AudioSourceKind::system, std::move(frames), 20ms));
        // The scheduler drops the callback it is given and returns a cancel that does nothing, so
        // no toast is ever timed out while a shot waits.
        auto toasts = std::make_unique<ToastCenter>(
            1e9, [](std::function<void()>, double) { return ToastCenter::Cancel([] {}); });
        auto task
            = runInto(TessaryModel::make(
                          config, generator, store, withSpeech ? std::optional(audio) : std::nullopt, nullptr,
                          [] { return true; }, std::move(toasts), defaults.get(), language.get()),
                &model);
        // The view below takes `model.get()`, so the model must exist before going on.
        spinUntil([&] { return model != nullptr; });

        WindowConfig window;
        // The frame is written to the preferences before the controller is made from the same
        // preferences, so the panel opens with the wanted width.
        OverlayPreferences(window, *defaults).setFrame(QRectF(60, 60, width, 600));
        controller = std::make_unique<OverlayWindowController>(window, *defaults);
        // The view's callbacks capture this plain pointer. The controller owns the view, so it is
        // there for as long as the view can call it.
        OverlayWindowController* c = controller.get();
        auto content = std::make_unique<HintsView>(
            model.get(), [c] { c->toggleCollapsed(); }, [c] { c->hide(); }, c->collapseState(),
            c->clickThroughState(),
            [](OverlayHotkeyAction action) -> std::optional<QString> {
                // One action has no shortcut on purpose, so the view is also drawn with a hotkey
                // left unset. The return after the switch covers values outside the enumerators.
                switch (action) {
                case OverlayHotkeyAction::toggleVisibility:
                    return QStringLiteral("Ctrl+B");
                case OverlayHotkeyAction::captureFullScreen:
                    return QStringLiteral("Ctrl+H");
                case OverlayHotkeyAction::removeLastScreenshot:
                    return std::nullopt;
                case OverlayHotkeyAction::toggleListening:
                    return QStringLiteral("Ctrl+L");
                }
                return std::nullopt;
            },
            [] {}, [c] { c->setClickThrough(!c->isClickThrough()); });
        // Taken before the move below, which leaves `content` empty.
        view = content.get();
        controller->useTransparentBackground();
        controller->setContent(std::move(content));
        controller->show();
        settle(150ms);
    }

    // Takes the scene apart from the outside in: answers first, then listening, then the window,
    // and last the model that the window shows.
    ~Scene()
    {
        // No shot finishes its answer, so the streams are closed here; otherwise a reader would go
        // on waiting for the next token.
        for (const auto& stream : generator->streams)
            stream->finish();
        if (model) {
            runToEnd(model->pipeline()->stopListening(), 10s);
            settle(50ms);
        }
        // The view holds a pointer to the model, so the controller and its view must go first.
        controller.reset();
        model.reset();
        // Leaves time for work still in the event loop while the preferences and the folder exist,
        // since the members are destroyed only after this body.
        settle(50ms);
    }

    // The scripted interview: lines, a detected question, its answer streaming, then the source's end.
    void listenThroughDemo()
    {
        // Drives the run from start to idle. The answer's stream is still open afterwards, so
        // `stream` can add text to it.
        model->startListening();
        // Both are needed: a detected question alone does not mean that an answer has been
        // requested. On a timeout a message is printed and the shot is still taken.
        if (!spinUntil(
                [&] { return !model->pipeline()->questions().isEmpty() && !generator->streams.isEmpty(); }))
            std::fprintf(stderr, "hints shots: no question from the script\n");
        // The audio source runs out by itself, so the phase returns to idle without a call to
        // stop.
        spinUntil([&] { return model->pipeline()->phase() == ListeningPhase::idle; });
    }

    // Adds the text to the newest answer as a single token and leaves it streaming. Before any
    // answer has been requested it does nothing, so call it after `listenThroughDemo`.
    void stream(const QString& text)
    {
        if (generator->streams.isEmpty())
            return;
        generator->streams.last()->yield(AnswerEvent::token(text));
        settle(150ms);
    }

    // Queues `count` pictures through the model's own capture path, with colours repeating after
    // three. The widths grow by 200, so three shots are 640, 840 and 1040 wide.
    void queueShots(int count)
    {
        const QColor colors[] = { QColor(40, 90, 160), QColor(150, 60, 60), QColor(60, 130, 80) };
        for (int i = 0; i < count; ++i) {
            const Screenshot s = shot(colors[i % 3], QStringLiteral("Selected area"), 640 + 200 * i, 400);
            // The coroutine reads `s` from the lambda object, not from a copy in its own frame, so
            // the lambda must live until the capture ends. Waiting for each capture before setting
            // the next capturer ensures that.
            model->setRegionCapturer([s]() -> QCoro::Task<std::optional<Screenshot>> { co_return s; });
            runToEnd(model->captureScreenshot());
        }
        settle(150ms);
    }

    // The panel over a light desktop, with a margin around it; `popup`, a window of its own, where it sits.
    QImage grab(QWidget* popup = nullptr) const
    {
        settle(150ms);
        OverlayPanel* panel = controller->panel();
        const QImage window = panel->grab().toImage();
        // The 48 extra pixels are a margin of 24 on each side: a 360 x 600 grab gives a picture of
        // 408 x 648.
        QImage out(window.size() + QSize(48, 48), QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&out);
        QLinearGradient desktop(0, 0, out.width(), out.height());
        desktop.setColorAt(0, QColor(214, 222, 232));
        desktop.setColorAt(1, QColor(240, 236, 228));
        painter.fillRect(out.rect(), desktop);
        painter.setPen(QColor(120, 120, 130));
        // The lines are painted before the panel, so they show through wherever it is translucent.
        // Each line's number is its own y position: 30, 52, 74 and so on.
        for (int y = 30; y < out.height(); y += 22)
            painter.drawText(
                12, y, QStringLiteral("Meeting notes · the window behind the panel · line %1").arg(y));
        painter.drawImage(24, 24, window);
        if (popup) {
            // Turns the popup's screen position into one in the picture: with the panel at (60,
            // 60), a popup at (100, 200) lands at (64, 164). The 24 is the margin the panel itself
            // was drawn with.
            const QPoint at = popup->frameGeometry().topLeft() - panel->geometry().topLeft() + QPoint(24, 24);
            painter.drawImage(at, popup->grab().toImage());
        }
        return out;
    }
};

// The order matters: the demo opens the stream that the last step writes to, and without it the
// answer text would be dropped.
viewshots::Register expanded { "hints-panel-expanded.png", [] {
                                  Scene scene;
                                  scene.listenThroughDemo();
                                  scene.queueShots(3);
                                  scene.stream(QString::fromUtf8(kAnswer));
                                  return scene.grab();
                              } };

// The toast is raised while the panel is still open, so the picture shows what remains of it after
// collapsing.
viewshots::Register collapsed { "hints-panel-collapsed.png", [] {
                                   Scene scene;
                                   scene.model->toasts()->show(
                                       QStringLiteral("System audio"), QStringLiteral("Capture failed."));
                                   scene.controller->toggleCollapsed();
                                   settle(150ms);
                                   return scene.grab();
                               } };

viewshots::Register collapsedClickThrough { "hints-panel-collapsed-click-through.png", [] {
                                               Scene scene;
                                               scene.controller->toggleCollapsed();
                                               scene.controller->setClickThrough(true);
                                               settle(150ms);
                                               return scene.grab();
                                           } };

// One toast has a title and a message, the other also a third text, so both layouts are seen
// stacked.
viewshots::Register toasts { "hints-panel-two-toasts.png",
    [] {
        Scene scene;
        scene.model->toasts()->show(
            QStringLiteral("System audio"), QStringLiteral("Capture failed: the sound server went away."));
        scene.model->toasts()->show(QStringLiteral("Transcription"),
            QStringLiteral("The speech-to-text service closed the connection (1011): internal error."),
            QStringLiteral("It reconnects by itself; check the network if this repeats."));
        settle(400ms);
        return scene.grab();
    } };

// Asks for an answer in a scene with neither a transcription setting nor an audio source.
viewshots::Register unavailable { "hints-panel-unavailable.png", [] {
                                     Scene scene(false);
                                     scene.model->answerLastUtterance();
                                     settle(300ms);
                                     return scene.grab();
                                 } };

viewshots::Register reminder { "hints-panel-reminder.png", [] {
                                  Scene scene;
                                  scene.model->setHotkeysHintVisible(true);
                                  settle(150ms);
                                  return scene.grab();
                              } };

// Opens the popover by a real click on the button. It is a window of its own, so it is passed to
// `grab` to be painted in; if it did not open, the null pointer gives a picture of the panel
// alone.
viewshots::Register popover { "hints-panel-settings-popover.png", [] {
                                 Scene scene;
                                 scene.view->settingsButton()->click();
                                 settle(300ms);
                                 PopoverFrame* frame = scene.view->settingsAnchor()->popover();
                                 if (!frame)
                                     std::fprintf(stderr, "hints shots: the settings popover did not open\n");
                                 return scene.grab(frame);
                             } };

// The hotkeys hint is made visible first, so the picture shows it together with the click-through
// state.
viewshots::Register clickThrough { "hints-panel-click-through.png", [] {
                                      Scene scene;
                                      scene.model->setHotkeysHintVisible(true);
                                      scene.controller->setClickThrough(true);
                                      settle(150ms);
                                      return scene.grab();
                                  } };

// The status line after a full-screen capture that ended in `error`, as the desktop portal's answers give
// them; `copied`: after a click on the Copy button of the command the error ends in.
QImage captureError(const ScreenshotError& error, bool copied = false, int width = 360)
{
    Scene scene(true, width);
    // The `co_return` after the throw is never reached, but it makes the lambda a coroutine. The
    // exception is then kept in the task and surfaces when the task is awaited, not at the call.
    scene.model->setFullScreenCapturer([error]() -> QCoro::Task<std::optional<Screenshot>> {
        throw error;
        co_return std::nullopt;
    });
    runToEnd(scene.model->captureFullScreen(false));
    settle(150ms);
    // A message that ends in a command is split: the status line shows the text before it and the
    // command block the command. Without a command the line shows the whole message and the block
    // stays hidden.
    const std::optional<CommandInText> command = commandInText(error.message());
    if (scene.view->statusLabel()->fullText() != (command ? command->lead : error.message()))
        std::fprintf(stderr, "hints shots: the status line does not show the capture's error\n");
    CommandBlock* block = scene.view->statusCommand();
    // `command` is read only after the check that it has a value. A mismatch is printed, but the
    // picture is still made.
    if (block->isVisible() != command.has_value() || (command && block->command() != command->command))
        std::fprintf(stderr, "hints shots: the command block does not show the error's command\n");
    // The wait at the start of `grab` gives the button time to change its look.
    if (copied)
        block->copyButton()->click();
    return scene.grab();
}

viewshots::Register notTaken { "hints-panel-capture-not-taken.png",
    [] { return captureError(ScreenshotError::notTaken()); } };
viewshots::Register failedWithoutDialog { "hints-panel-capture-failed-without-dialog.png",
    [] { return captureError(ScreenshotError::failedWithoutDialog(QString())); } };
// The same error as above, but with a folder named, which the message can then mention.
viewshots::Register failedWithoutPictures { "hints-panel-capture-failed-without-pictures-folder.png",
    [] { return captureError(ScreenshotError::failedWithoutDialog(QStringLiteral("~/Pictures"))); } };
viewshots::Register failedWithoutPicturesNarrow {
    "hints-panel-capture-failed-without-pictures-folder-narrowest.png",
    [] {
        // 320 instead of the default 360, to see how the longer message and its command wrap.
        return captureError(ScreenshotError::failedWithoutDialog(QStringLiteral("~/Pictures")), false, 320);
    }
};
viewshots::Register refusedInDialog { "hints-panel-capture-refused-in-dialog.png",
    [] { return captureError(ScreenshotError::refusedInDialog(QString())); } };
// The only shot that presses the Copy button before the grab.
viewshots::Register refusedInDialogCopied { "hints-panel-capture-refused-in-dialog-copied.png",
    [] { return captureError(ScreenshotError::refusedInDialog(QString()), true); } };
viewshots::Register refusedEarlier { "hints-panel-capture-refused-earlier.png",
    [] { return captureError(ScreenshotError::refusedEarlier(QString())); } };
// Passes an application id where the shot above passes an empty string.
viewshots::Register refusedEarlierByID { "hints-panel-capture-refused-earlier-by-id.png",
    [] { return captureError(ScreenshotError::refusedEarlier(QStringLiteral("interview-tessary"))); } };
viewshots::Register refusedEarlierNarrow { "hints-panel-capture-refused-earlier-narrowest.png",
    [] { return captureError(ScreenshotError::refusedEarlier(QString()), false, 320); } };
viewshots::Register notAllowed { "hints-panel-capture-not-allowed.png",
    [] { return captureError(ScreenshotError::notAllowed()); } };
viewshots::Register noService { "hints-panel-capture-no-service.png",
    [] { return captureError(ScreenshotError::serviceUnavailable()); } };
viewshots::Register noAnswer { "hints-panel-capture-no-answer.png",
    [] { return captureError(ScreenshotError::noAnswer()); } };
// The panel at its smallest width with the longest text that has no command.
viewshots::Register noServiceNarrow { "hints-panel-capture-no-service-narrowest.png",
    [] { return captureError(ScreenshotError::serviceUnavailable(), false, 320); } };
viewshots::Register noAnswerNarrow { "hints-panel-capture-no-answer-narrowest.png",
    [] { return captureError(ScreenshotError::noAnswer(), false, 320); } };
viewshots::Register grabFailed { "hints-panel-capture-grab-failed.png",
    [] { return captureError(ScreenshotError::captureFailed()); } };

// A run whose session cannot be saved (another program holds the database's write lock), and the same run
// once the lock is gone and the waiting events are written; `width` 320 is the panel's smallest.
QImage sessionStorage(bool savedAgain, int width = 360)
{
    // The scene comes first, so its store is opened before the lock is taken and only the later
    // writes are held up.
    Scene scene(true, width, true);
    // A second connection to the scene's own database file. `BEGIN EXCLUSIVE` keeps the store's
    // connection from writing until this one commits.
    SQLiteDatabase lock(scene.dir.filePath(QStringLiteral("store/sessions.sqlite")));
    lock.execute(QStringLiteral("BEGIN EXCLUSIVE"));
    scene.listenThroughDemo();
    scene.stream(QString::fromUtf8(kAnswer));
    // The problem is reported only after a write has failed, so the shot waits for it and does not
    // grab at once.
    if (!spinUntil([&] { return scene.model->storageProblem().has_value(); }))
        std::fprintf(stderr, "hints shots: no word of the unsaved session\n");
    if (savedAgain) {
        // Releases the lock; the store's next retry can then write the waiting events, and the
        // problem clears.
        lock.execute(QStringLiteral("COMMIT"));
        if (!spinUntil([&] { return !scene.model->storageProblem().has_value(); }))
            std::fprintf(stderr, "hints shots: the session was not saved again\n");
    }
    QImage image = scene.grab();
    // Done after the grab, so the picture shows the unsaved state, but before the scene is
    // destroyed, so the waiting events can still be written while it shuts down.
    if (!savedAgain)
        lock.execute(QStringLiteral("COMMIT"));
    return image;
}

viewshots::Register sessionNotSaved { "hints-panel-session-not-saved.png",
    [] { return sessionStorage(false); } };
viewshots::Register sessionSavedAgain { "hints-panel-session-saved-again.png",
    [] { return sessionStorage(true); } };
viewshots::Register sessionNotSavedNarrow { "hints-panel-session-not-saved-narrowest.png",
    [] { return sessionStorage(false, 320); } };

// The panel beside the desktop's window that asks to add the hotkeys, saying why it moved.
QImage desktopQuestion(int width)
{
    // The notice is set once the run is idle, and the answer text follows, so the picture has the
    // notice above a feed with content.
    Scene scene(true, width);
    scene.listenThroughDemo();
    scene.model->setPanelNotice(HintsLayout::desktopQuestionNotice());
    scene.stream(QString::fromUtf8(kAnswer));
    return scene.grab();
}

viewshots::Register desktopQuestionShot { "hints-panel-desktop-question.png", [] { return desktopQuestion(360); } };
// The same scene at the panel's smallest width, where the notice has the least room.
viewshots::Register desktopQuestionNarrow { "hints-panel-desktop-question-narrowest.png",
    [] { return desktopQuestion(320); } };

} // namespace
