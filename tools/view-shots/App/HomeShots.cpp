// The brand mark at the heights of its screens, and the home screen in each phase of a run, on a main model
// whose one audio source holds its start and its stop until the shot has been taken.
#include "OfflineAccountAPI.h"
#include "ViewShots.h"

#include "Account/AccountController.h"
#include "Account/TokenStore.h"
#include "Async/Async.h"
#include "Core/AnswerGenerator.h"
#include "Core/AudioSource.h"
#include "Localization/LanguageSettings.h"
#include "Localization/UserDefaults.h"
#include "Overlay/OverlayWindowController.h"
#include "Session/InMemorySessionStore.h"
#include "TessaryUI/App/TessaryApp.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Model/ToastCenter.h"
#include "TessaryUI/Screens/Branding.h"
#include "TessaryUI/Screens/HomeView.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QDateTime>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace {

using namespace tessary;
using namespace tessary::viewshots;
using namespace std::chrono_literals;

// MARK: - Brand mark

// A stand-in logo: the build has no maker's file, so the shot shows where one goes and how it sits.
QImage standInLogo()
{
    QImage image(128, 128, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so the corners outside the rounded square have to be
    // cleared first.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 128, 128);
    fill.setColorAt(0, Branding::teal);
    fill.setColorAt(1, Branding::navy);
    QPainterPath square;
    square.addRoundedRect(QRectF(0, 0, 128, 128), 28, 28);
    painter.fillPath(square, fill);
    painter.setPen(QPen(Qt::white, 12, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(44, 36), QPointF(44, 92));
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. Starting
    // at -90 and sweeping 180 degrees draws the right half of the ellipse, from (62, 72) through
    // (88, 54) to (62, 36).
    painter.drawArc(QRectF(36, 36, 52, 36), -90 * 16, 180 * 16);
    return image;
}

// Draws a LogoView on a plain surface with a 12-pixel margin. The frame is never shown: grab()
// renders a hidden widget too.
QImage logoShot(qreal height, bool withLogo, const QColor& surface)
{
    QWidget frame;
    QPalette palette = frame.palette();
    palette.setColor(QPalette::Window, surface);
    frame.setPalette(palette);
    frame.setAutoFillBackground(true);
    // Owned by the frame as its child, so it is not deleted here.
    auto* logo = new LogoView(height, &frame);
    // The logo is set before the size hint is read, so that the hint belongs to the mark as it
    // will be drawn.
    if (withLogo)
        logo->setLogo(standInLogo());
    const QSize mark = logo->sizeHint();
    logo->setGeometry(12, 12, mark.width(), mark.height());
    // Twice the margin: a mark of 100 by 26 would give a frame of 124 by 50.
    frame.resize(mark.width() + 24, mark.height() + 24);
    return frame.grab().toImage();
}

Register logo26 { "logo-26.png", [] { return logoShot(26, false, OverlayTheme::appBackground); } };
Register logo30 { "logo-30.png", [] { return logoShot(30, false, OverlayTheme::appBackground); } };
Register logo40 { "logo-40.png", [] { return logoShot(40, false, OverlayTheme::appBackground); } };
Register logo26Mark { "logo-26-mark.png", [] { return logoShot(26, true, OverlayTheme::appBackground); } };
Register logo30Mark { "logo-30-mark.png", [] { return logoShot(30, true, OverlayTheme::appBackground); } };
Register logo40Mark { "logo-40-mark.png", [] { return logoShot(40, true, OverlayTheme::appBackground); } };
// The one shot on a light surface; the others use the app's own background.
Register logo40Light { "logo-40-light.png", [] { return logoShot(40, true, QColor(246, 246, 246)); } };

// MARK: - Home screen

class NoGenerator : public AnswerGenerator {
public:
    // Hands out a stream that gets no event and is not finished here; the home shots need a
    // generator to build the model, not an answer from it.
    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest) override
    {
        return async::AsyncStream<AnswerEvent>::make();
    }
};

// A source whose start and stop wait for their gates, so that a shot can catch `starting` and `stopping`.
class HeldSource : public AudioSource {
public:
    AudioSourceKind kind() const override { return AudioSourceKind::system; }
    QCoro::Task<AudioSourceState> state() override
    {
        AudioSourceState copy = current;
        co_return copy;
    }
    QCoro::Task<AudioSourceStateStream> stateUpdates() override
    {
        // Each subscriber gets its own stream, which opens with the current state. It is kept in
        // the list so that release() can finish it; otherwise a reader would wait on it for ever.
        auto stream = async::AsyncStream<AudioSourceState>::make();
        stream->yield(current);
        states.append(stream);
        co_return stream;
    }
    QCoro::Task<AudioFrameStream> start() override
    {
        // The wait is on a copy held by the coroutine, so it relies on copies of a OneShot sharing
        // the state that release() fires through the member.
        auto gate = startGate;
        // The flag is read when start() runs, so a scene has to set holdStart before it asks the
        // model to listen.
        if (holdStart)
            co_await gate.wait();
        // The frame stream and the running state appear only after the gate has opened; until then
        // the source still counts as idle.
        frames = async::AsyncStream<AudioFrame>::make();
        current = AudioSourceState::running();
        AudioFrameStream out = frames;
        co_return out;
    }
    QCoro::Task<void> stop() override
    {
        auto gate = stopGate;
        if (holdStop)
            co_await gate.wait();
        // Null when stop() comes without a start() that got past its gate.
        if (frames)
            frames->finish();
        current = AudioSourceState::stopped();
    }
    // Opens both gates for good and ends the streams. The flags are cleared first, so that a
    // start() or stop() that comes afterwards passes straight through. A later stop() may finish
    // the same frame stream again.
    void release()
    {
        holdStart = holdStop = false;
        startGate.fire(true);
        stopGate.fire(true);
        if (frames)
            frames->finish();
        for (auto& s : states)
            s->finish();
    }

    bool holdStart = false;
    bool holdStop = false;
    async::OneShot<bool> startGate;
    async::OneShot<bool> stopGate;
    AudioFrameStream frames;
    QList<AudioSourceStateStream> states;
    AudioSourceState current = AudioSourceState::idle();
};

// A backend that is never reached: the menu shot needs a signed-in controller only.
class OfflineAPI : public viewshots::OfflineAccountAPI {
public:
    QCoro::Task<AccountInfo> me(QString, std::stop_token) override
    {
        // The address holds an ampersand, which Qt menu texts take as a shortcut mark unless it is
        // doubled, so the menu shot shows how the app treats it.
        co_return AccountInfo { QStringLiteral("r&d@example.com") };
    }
};

// Owns everything one home shot needs, from the preferences folder up to the view. The later
// members use the earlier ones, so the order of declaration matters as well as the order in the
// destructor.
struct HomeScene {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageSettings> language;
    std::shared_ptr<HeldSource> source = std::make_shared<HeldSource>();
    std::unique_ptr<TessaryModel> model;
    std::shared_ptr<OverlayWindowController> overlay;
    std::unique_ptr<HomeView> view;

    // withSpeech false leaves config.stt unset, which gives the "unavailable" shot. signedIn adds
    // an account with stored tokens and the overlay controller, as the menu shot needs.
    explicit HomeScene(bool withSpeech = true, bool signedIn = false)
    {
        ViewStyle::useDefaultIconTheme();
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
        config.context.language = QStringLiteral("en");
        // The model gets the same HeldSource that the scene keeps, so a shot can hold or release
        // it while the pipeline is using it.
        InterviewPipeline::AudioSources audio { { AudioSourceKind::system, source } };
        // The scheduler drops its callback and returns a cancel that does nothing, so no timer can
        // remove a toast before the grab.
        auto toasts = std::make_unique<ToastCenter>(
            1e9, [](std::function<void()>, double) { return ToastCenter::Cancel([] {}); });
        std::unique_ptr<AccountController> account;
        if (signedIn) {
            language->setInterviewLanguage(InterviewLanguage::en);
            const QDateTime now = QDateTime::currentDateTimeUtc();
            // Both tokens end in the future, the access token in an hour and the refresh token in
            // a day, so the stored sign-in has not expired.
            account = std::make_unique<AccountController>(std::make_shared<OfflineAPI>(),
                std::make_shared<InMemoryTokenStore>(StoredTokens(QStringLiteral("a"), now.addSecs(3600),
                    QStringLiteral("r"), now.addDays(1), QStringLiteral("r&d@example.com"))));
        }
        auto task = runInto(
            TessaryModel::make(
                config, std::make_shared<NoGenerator>(), std::make_shared<InMemorySessionStore>(), audio,
                std::move(account), [] { return true; }, std::move(toasts), defaults.get(), language.get()),
            &model);
        // make() is a coroutine. Spinning runs the event loop until runInto has stored its result
        // in model; the lines below dereference it.
        spinUntil([&] { return model != nullptr; });
        // Stays null in the signed-out scenes, and HomeView is then given a null overlay.
        if (signedIn)
            overlay = OverlayWindowController::make(WindowConfig {}, *defaults);
        view = std::make_unique<HomeView>(
            *model, overlay.get(), [] {}, [] {});
        view->resize(TessaryApp::defaultWindowSize);
        view->show();
        settle(50ms);
    }

    ~HomeScene()
    {
        // Has to come first: in the "stopping" shot stop() is still waiting at its gate, and
        // stopListening() below would wait with it.
        source->release();
        // The view was built on the model and the overlay, so it goes before either.
        view.reset();
        overlay.reset();
        if (model) {
            runToEnd(model->pipeline()->stopListening(), 5s);
        }
        model.reset();
        // Lets work queued by the teardown run while the preferences and their folder still exist.
        settle(30ms);
    }

    QImage grab()
    {
        settle(300ms); // the button's opacity eases over 0.2 s
        return view->grab().toImage();
    }
};

Register homeIdle { "home-idle.png", [] {
                       HomeScene scene;
                       return scene.grab();
                   } };

Register homeUnavailable { "home-unavailable.png", [] {
                              HomeScene scene(false);
                              return scene.grab();
                          } };

Register homeStarting { "home-starting.png", [] {
                           HomeScene scene;
                           // Set before the click. start() then waits at its gate until the
                           // destructor releases it, and the picture shows the state in between.
                           scene.source->holdStart = true;
                           scene.view->startOrStop();
                           return scene.grab();
                       } };

Register homeListening { "home-listening.png",
    [] {
        HomeScene scene;
        scene.view->startOrStop();
        // No gate is held here, so the run reaches listening by itself; the spin only waits for
        // it.
        spinUntil([&] { return scene.model->pipeline()->phase() == ListeningPhase::listening; });
        return scene.grab();
    } };

Register homeStopping { "home-stopping.png",
    [] {
        HomeScene scene;
        scene.view->startOrStop();
        spinUntil([&] { return scene.model->pipeline()->phase() == ListeningPhase::listening; });
        // Set only once the run is listening, and before the second startOrStop(), which asks for
        // the stop that is to hang.
        scene.source->holdStop = true;
        scene.view->startOrStop();
        spinUntil([&] { return scene.model->pipeline()->phase() == ListeningPhase::stopping; });
        return scene.grab();
    } };

Register homeNotice { "home-notice.png", [] {
                         HomeScene scene;
                         bool done = false;
                         // The lambda takes pointers as parameters and captures nothing:
                         // parameters are copied into the coroutine, while captures would live in
                         // the lambda object.
                         auto answer = [](TessaryModel* m, bool* finished) -> QCoro::Task<> {
                             co_await m->pipeline()->answerLastUtterance();
                             *finished = true;
                         };
                         auto task = answer(scene.model.get(), &done);
                         // Nothing has been heard in this scene, so asking for an answer to the
                         // last utterance is what brings up the notice.
                         spinUntil([&] { return done; });
                         return scene.grab();
                     } };

Register homeMenu { "home-menu.png", [] {
                       HomeScene scene(true, true);
                       QMenu* menu = scene.view->menu();
                       // The menu is never popped up, so the styling and sizing that showing it
                       // would bring are done by hand before the grab.
                       menu->ensurePolished();
                       menu->adjustSize();
                       return menu->grab().toImage();
                   } };

} // namespace
