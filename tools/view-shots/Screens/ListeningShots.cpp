// The listening tab on a main model with the real pipeline over one audio source that the shot drives:
// idle with the permission block, listening with a moving level, a failed source with its issue, and the
// mock provider's line.
#include "ViewShots.h"

#include "Async/Async.h"
#include "Core/AnswerGenerator.h"
#include "Core/AudioSource.h"
#include "Localization/LanguageSettings.h"
#include "Localization/UserDefaults.h"
#include "Session/InMemorySessionStore.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Model/ToastCenter.h"
#include "TessaryUI/Screens/ListeningView.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>

namespace {

using namespace tessary;
using namespace tessary::viewshots;
using namespace std::chrono_literals;

// Ends every answer at once, so that no answer outlives the shot.
class NoGenerator : public AnswerGenerator {
public:
    // The stream is finished before it is returned, so a reader meets its end at once, without a
    // single event.
    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest) override
    {
        auto stream = async::AsyncStream<AnswerEvent>::make();
        stream->finish();
        return stream;
    }
};

// A system source that starts at once (or fails to), and plays a tone the shot feeds.
class ToneSource : public AudioSource {
public:
    AudioSourceKind kind() const override { return AudioSourceKind::system; }
    QCoro::Task<AudioSourceState> state() override
    {
        AudioSourceState copy = current;
        co_return copy;
    }
    // Each caller gets a stream of its own that begins with the state at the time of the call. The
    // stream is also kept in states, because release() has to end it.
    QCoro::Task<AudioSourceStateStream> stateUpdates() override
    {
        auto stream = async::AsyncStream<AudioSourceState>::make();
        stream->yield(current);
        states.append(stream);
        co_return stream;
    }
    // With a failure set, this throws before it touches anything: frames stays null and current
    // stays as it was. Otherwise each start makes a new stream, as one that stop() has finished
    // cannot be used again.
    QCoro::Task<AudioFrameStream> start() override
    {
        if (failure)
            throw *failure;
        frames = async::AsyncStream<AudioFrame>::make();
        current = AudioSourceState::running();
        AudioFrameStream out = frames;
        co_return out;
    }
    QCoro::Task<void> stop() override
    {
        // Null when nothing has started yet or when start() threw.
        if (frames)
            frames->finish();
        current = AudioSourceState::stopped();
        co_return;
    }
    // 20 ms of a 440 Hz tone at the given amplitude (0 to 1).
    void play(double amplitude)
    {
        // A call before start() is dropped without moving played_, so the first frame that goes
        // out still has timestamp 0.
        if (!frames)
            return;
        // A fiftieth of a second of samples, at two bytes each. At a rate of 16000 that would be
        // 320 samples in 640 bytes.
        constexpr int count = AudioFrame::sampleRate / 50;
        QByteArray samples(count * 2, Qt::Uninitialized);
        for (int i = 0; i < count; ++i) {
            // Time runs on from the earlier frames. A frame holds 8.8 periods of the tone (440 *
            // 0.02), so starting each one at zero would put a jump in the wave at every border.
            const double t = static_cast<double>(played_ + i) / AudioFrame::sampleRate;
            // An amplitude of 0.6 peaks at 19660. Above 1 the product no longer fits into 16 bits.
            const auto value
                = static_cast<qint16>(amplitude * 32767 * std::sin(2 * std::numbers::pi * 440 * t));
            qToLittleEndian(value, samples.data() + 2 * i);
        }
        AudioFrame frame;
        frame.samples = samples;
        // The start of the frame, so it is read before played_ grows: 0, 0.02, 0.04 seconds and so
        // on.
        frame.timestamp = static_cast<double>(played_) / AudioFrame::sampleRate;
        played_ += count;
        frames->yield(std::move(frame));
    }
    // Ends every stream handed out, so that no reader is left waiting for a frame or a state while
    // the scene is torn down.
    void release()
    {
        if (frames)
            frames->finish();
        for (auto& s : states)
            s->finish();
    }

    std::optional<AudioSourceError> failure;
    AudioFrameStream frames;
    QList<AudioSourceStateStream> states;
    AudioSourceState current = AudioSourceState::idle();

private:
    qint64 played_ = 0;
};

// The order of the members matters: the model gets plain pointers to defaults and language, and
// the view a reference to the model, so each stands below what it uses and is destroyed before it.
struct ListeningScene {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageSettings> language;
    std::shared_ptr<ToneSource> source = std::make_shared<ToneSource>();
    std::unique_ptr<TessaryModel> model;
    std::unique_ptr<ListeningView> view;

    explicit ListeningScene(STTProvider provider, std::optional<AudioSourceError> failure = std::nullopt)
    {
        ViewStyle::useDefaultIconTheme();
        source->failure = std::move(failure);
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("preferences.json")));
        language = std::make_unique<LanguageSettings>(*defaults);
        AppConfig config;
        STTConfig stt;
        stt.provider = provider;
        config.stt = stt;
        // Has to match ToneSource::kind() and the key under which the source is passed on below.
        config.audio.system = true;
        config.questionDetection.mode = QuestionDetectionMode::heuristic;
        config.context.language = QStringLiteral("en");
        InterviewPipeline::AudioSources audio { { AudioSourceKind::system, source } };
        // The scheduler drops the function it is given and returns a cancel that does nothing, so
        // no toast changes by timer during a shot.
        auto toasts = std::make_unique<ToastCenter>(
            1e9, [](std::function<void()>, double) { return ToastCenter::Cancel([] {}); });
        auto task = runInto(
            TessaryModel::make(
                config, std::make_shared<NoGenerator>(), std::make_shared<InMemorySessionStore>(), audio,
                nullptr, [] { return true; }, std::move(toasts), defaults.get(), language.get()),
            &model);
        // The model is made by a task that finishes on the event loop. The view takes a reference
        // to the model and cannot be built before it arrives.
        spinUntil([&] { return model != nullptr; });
        view = std::make_unique<ListeningView>(*model);
        view->setPalette(OverlayTheme::appPalette(view->palette()));
        view->setAutoFillBackground(true);
        view->resize(440, 360);
        view->show();
        settle(50ms);
    }

    // The streams end first, so that stopping finds no reader still waiting. The view goes before
    // the model it refers to, the pipeline gets up to 5 seconds to stop, and the last turn of the
    // event loop runs while the defaults and the folder still exist.
    ~ListeningScene()
    {
        source->release();
        view.reset();
        if (model) {
            runToEnd(model->pipeline()->stopListening(), 5s);
        }
        model.reset();
        settle(30ms);
    }

    void listen()
    {
        model->startListening();
        // Waits for the end of starting rather than for listening, because a source that fails
        // never gets to the latter.
        spinUntil([&] { return model->pipeline()->phase() != ListeningPhase::starting; }, 5s);
    }

    QImage grab()
    {
        settle(100ms);
        // The window's width; the height the content needs there.
        const int height = view->heightForWidth(440);
        // Qt gives -1 for a widget whose height does not depend on its width; the size hint is
        // used then.
        view->resize(440, height > 0 ? height : view->sizeHint().height());
        settle(30ms);
        return view->grab().toImage();
    }
};

Register idle { "listening-idle.png", [] {
                   // listen() is not called, so the source is never started.
                   ListeningScene scene(STTProvider::deepgram);
                   return scene.grab();
               } };

Register listening { "listening-listening.png", [] {
                        ListeningScene scene(STTProvider::mock);
                        scene.listen();
                        // Long enough for a few level publications.
                        QTimer tone;
                        // One frame of 20 ms every 20 ms keeps the tone at real speed, about 30
                        // frames in the 600 ms below. The timer is declared after the scene and so
                        // stops before it goes, and it still runs during grab(), which keeps the
                        // level up in the picture.
                        QObject::connect(&tone, &QTimer::timeout, [&] { scene.source->play(0.6); });
                        tone.start(20ms);
                        settle(600ms);
                        return scene.grab();
                    } };

Register failedSource { "listening-failed-source.png", [] {
                           ListeningScene scene(STTProvider::mock, AudioSourceError::permissionDenied());
                           scene.listen();
                           // The end of starting does not prove that the issue has been published,
                           // so it is waited for separately.
                           spinUntil([&] { return !scene.model->pipeline()->issues().isEmpty(); }, 5s);
                           return scene.grab();
                       } };

Register mockProvider { "listening-mock.png", [] {
                           ListeningScene scene(STTProvider::mock);
                           return scene.grab();
                       } };

} // namespace
