/*
 * Exercises `TessaryModel` over a real pipeline with a fake generator: which flags it stores, what
 * it takes from configuration and settings, when listening may start or must stop, and which
 * message or toast follows. A test seeds `defaults`, `language` or `Options` first, because the
 * model reads them while it is built; then it drives the model and compares getters, signal counts
 * and the pipeline's phase. A start shows at once, while reaching the listening or idle phase
 * takes turns of the event loop and is waited for. The account tests share one backend process per
 * suite, so its version policy is set back before each test.
 */
#include "TessaryUI/Model/TessaryModelTestSupport.h"

#include "Account/AccountTestSupport.h"
#include "AudioCapture/SystemAudioSource.h"
#include "InterviewPipeline/PipelineFactories.h"
#include "Localization/Localizer.h"
#include "ScreenshotOCR/ScreenshotError.h"

#include <QFile>
#include <QGuiApplication>

namespace tessary::test {
namespace {

// The tests write and read these keys directly in `defaults`, past the model, so they must stay
// equal to the keys the model uses.
const QString kFollowKey = QStringLiteral("tessary.transcript.follow");
const QString kHiddenKey = QStringLiteral("tessary.hotkeysHint.hidden");
// Compared word for word with the pipeline's `listeningUnavailableReason()`, so a change of the
// wording in the model has to be repeated here.
const QString kSignInText = QStringLiteral(
    "Sign-in required: sign in with your email on the sign-in screen, then press \"Start\".");
const QString kLanguageText = QStringLiteral(
    "Choose the interview language first: pick it on the welcome screen, then press \"Start\".");

// Sets the model's message through a refused capture, to see which operations clear it.
void putMessage(TessaryModel& model)
{
    // The refusing check stays in the model after this call, so a later capture in the same test
    // would be refused as well.
    model.setScreenCaptureAllowed([] { return false; });
    runUntilDone(model.captureScreenshot());
    // A failed ASSERT returns from this helper alone and the calling test goes on. It also needs a
    // function returning void.
    ASSERT_FALSE(model.message().isEmpty());
}

// MARK: - The persisted flags

struct FlagCase {
    const char* name;
    QVariant follow; // invalid: not stored
    QVariant hidden;
    bool expectedFollow;
    bool expectedHidden;
};

// The fixture already derives from `::testing::Test`, so the parameter comes through
// `WithParamInterface`; `TestWithParam` would bring in a second `Test` base.
class TessaryModelFlagsTest : public TessaryModelTest, public ::testing::WithParamInterface<FlagCase> { };

TEST_P(TessaryModelFlagsTest, AreReadFromTheStoreAtConstruction)
{
    const FlagCase& c = GetParam();
    // An invalid QVariant leaves the key out of the store altogether, which is how the fresh
    // install is played. The writes have to come before `build()`, as the flags are read at
    // construction.
    if (c.follow.isValid())
        defaults->setValue(kFollowKey, c.follow);
    if (c.hidden.isValid())
        defaults->setValue(kHiddenKey, c.hidden);
    build();
    EXPECT_EQ(model->followTranscript(), c.expectedFollow);
    EXPECT_EQ(model->hideHotkeysHint(), c.expectedHidden);
    // The visibility of the reminder is a separate state from the stored "hidden" flag: it starts
    // as false whatever was stored.
    EXPECT_FALSE(model->hotkeysHintVisible());
}

// In "Numbers" the stored 0 is no Boolean, so following falls back to its default, true, whereas 1
// is truthy and hides the reminder. The lambda turns `name` into the test's suffix, so names must
// be unique and hold just letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(TessaryModel, TessaryModelFlagsTest,
    ::testing::Values(FlagCase { "FreshInstall", QVariant(), QVariant(), true, false },
        FlagCase { "Booleans", QVariant(false), QVariant(true), false, true },
        FlagCase { "BooleansTheOtherWay", QVariant(true), QVariant(false), true, false },
        // Only a stored Boolean counts for following; the reminder flag takes any truthy value.
        FlagCase { "Texts", QVariant(QStringLiteral("no")), QVariant(QStringLiteral("true")), true, true },
        FlagCase { "Numbers", QVariant(0), QVariant(1), true, true }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TessaryModelTest, EveryFlagAssignmentIsWrittenAndAnnounced)
{
    build();
    QSignalSpy follow(model.get(), &TessaryModel::followTranscriptChanged);
    QSignalSpy hidden(model.get(), &TessaryModel::hideHotkeysHintChanged);
    // `changed` accompanies each of the two specific signals, so its count below is their sum.
    QSignalSpy changed(model.get(), &TessaryModel::changed);

    model->setFollowTranscript(false);
    EXPECT_EQ(defaults->value(kFollowKey), QVariant(false));
    // The same value again is still written: something else changed the store meanwhile.
    defaults->setValue(kFollowKey, QStringLiteral("junk"));
    model->setFollowTranscript(false);
    EXPECT_EQ(defaults->value(kFollowKey), QVariant(false));

    model->setHideHotkeysHint(true);
    EXPECT_EQ(defaults->value(kHiddenKey), QVariant(true));
    // With the key gone, the second assignment of the same value has to bring it back; a setter
    // that returned early on an equal value would leave it missing.
    defaults->remove(kHiddenKey);
    model->setHideHotkeysHint(true);
    EXPECT_EQ(defaults->value(kHiddenKey), QVariant(true));

    // Two assignments per flag give 2 and 2, and 4 for `changed`. The direct writes to `defaults`
    // in between add nothing to these counts.
    EXPECT_EQ(follow.count(), 2);
    EXPECT_EQ(hidden.count(), 2);
    EXPECT_EQ(changed.count(), 4);
    EXPECT_FALSE(model->followTranscript());
    EXPECT_TRUE(model->hideHotkeysHint());

    // A new model reads what was written.
    model.reset();
    // Both models use the fixture's one `defaults` object, so this checks what was put into the
    // store, not that the file was read back from disk.
    build();
    EXPECT_FALSE(model->followTranscript());
    EXPECT_TRUE(model->hideHotkeysHint());
}

TEST_F(TessaryModelTest, TheReminderAndTheOverlayErrorAreNotStored)
{
    build();
    QSignalSpy changed(model.get(), &TessaryModel::changed);
    model->setHotkeysHintVisible(true);
    model->setOverlayError(QStringLiteral("Ctrl+B is taken"));
    EXPECT_TRUE(model->hotkeysHintVisible());
    EXPECT_EQ(model->overlayError(), QStringLiteral("Ctrl+B is taken"));
    EXPECT_EQ(changed.count(), 2);
    // The preferences start out empty in a new temporary folder, so an empty key list also shows
    // that building the model wrote nothing.
    EXPECT_EQ(defaults->keys(), QStringList {});
}

// MARK: - Construction

TEST_F(TessaryModelTest, ABuiltModelHoldsWhatItWasGiven)
{
    build();
    EXPECT_EQ(model->config(), test::offlineConfig());
    // Compares the pointers: the pipeline has to work on the very store that was handed in, not on
    // another one with equal content.
    EXPECT_EQ(pipeline().store(), store);
    EXPECT_EQ(model->storeWarning(), std::nullopt);
    EXPECT_EQ(model->account(), nullptr);
    EXPECT_EQ(model->languageSettings(), language.get());
    EXPECT_EQ(model->message(), QString());
    EXPECT_NE(model->hintsCommands(), nullptr);
    EXPECT_NE(model->permissions(), nullptr);
    EXPECT_TRUE(model->sendImages());
    EXPECT_FALSE(model->isCapturingFullScreen());
    EXPECT_TRUE(model->chatItems().isEmpty());
    // Without an account nothing gates the start.
    EXPECT_EQ(pipeline().listeningUnavailableReason(), std::nullopt);
    EXPECT_TRUE(pipeline().canStartListening());
}

TEST_F(TessaryModelTest, AModelWithoutAToastCentreMakesOneThatDismissesAfterTenSeconds)
{
    Options options;
    // Makes `build()` pass a null toast centre in place of the one that runs on the recorded
    // scheduler.
    options.ownToasts = true;
    build(std::move(options));
    ASSERT_NE(model->toasts(), nullptr);
    EXPECT_EQ(model->toasts()->autoDismissDelay(), 10);
}

TEST_F(TessaryModelTest, WithoutAStoreTheFactoryStoreAndItsWarningAreTaken)
{
    // The session folder's place is a plain file, so the database cannot open.
    QFile blocker(dir.filePath(QStringLiteral("not-a-folder")));
    // Opening for writing and closing again is enough to leave an empty file at that path.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Options options;
    // `build()` then hands a null store to `make`, which has to create one from
    // `config.persistence`.
    options.withStore = false;
    options.config.persistence.enabled = true;
    options.config.persistence.directory = blocker.fileName() + QStringLiteral("/sessions");
    build(std::move(options));
    ASSERT_TRUE(model->storeWarning());
    EXPECT_TRUE(model->storeWarning()->startsWith(
        QStringLiteral("Session storage is enabled but could not be opened")));
    // A failed opening still leaves the pipeline with a usable store pointer; the next check tells
    // it from the fixture's own store, which was not passed.
    EXPECT_NE(pipeline().store(), nullptr);
    EXPECT_NE(pipeline().store(), store);
}

TEST_F(TessaryModelTest, TheMicrophoneIsNeverCapturedAndOnlyTheOtherPartyIsExamined)
{
    Options options;
    options.config.audio.microphone = true;
    options.config.questionDetection.sources = QuestionSourcesMode::both;
    build(std::move(options));
    // The model reports the configuration as it was given; the restrictions are applied to the
    // configuration the pipeline receives. That is why the same two settings are expected with
    // different values here.
    EXPECT_TRUE(model->config().audio.microphone);
    EXPECT_EQ(model->config().questionDetection.sources, QuestionSourcesMode::both);
    EXPECT_FALSE(pipeline().config().audio.microphone);
    EXPECT_EQ(pipeline().config().questionDetection.sources, QuestionSourcesMode::system);

    listenThroughDemo();
    // The demo helper has waited for three transcript lines, so this loop has something to
    // examine.
    for (const TranscriptLine& line : pipeline().transcript())
        EXPECT_EQ(line.source, AudioSourceKind::system);
    EXPECT_FALSE(pipeline().activeSources().contains(AudioSourceKind::microphone));
}

// `kinds` is compared with `keys()` as a list, so it must name the sources in the order in which
// the map returns them.
struct AudioCase {
    const char* name;
    std::optional<STTProvider> provider;
    QList<AudioSourceKind> kinds;
};

// `defaultAudio` is static and needs no model, so this suite does without the model fixture.
class TessaryModelDefaultAudioTest : public ::testing::TestWithParam<AudioCase> { };

TEST_P(TessaryModelDefaultAudioTest, FollowsTheSpeechToTextProvider)
{
    const AudioCase& c = GetParam();
    AppConfig config;
    config.audio.microphone = true; // never put into the map for real capture
    if (c.provider) {
        STTConfig stt;
        stt.provider = *c.provider;
        config.stt = stt;
    }
    const InterviewPipeline::AudioSources audio = TessaryModel::defaultAudio(config);
    EXPECT_EQ(audio.keys(), c.kinds);
    // An empty `provider` compares unequal to `mock` and is false in the next condition too, so
    // the case without speech-to-text ends after the comparison of the keys.
    if (c.provider == STTProvider::mock) {
        EXPECT_EQ(audio.keys(), PipelineFactories::mockAudio(config).keys());
    } else if (c.provider) {
        // `value()` gives a null pointer for a missing key and the cast gives null for another
        // type, so this one check covers both presence and type.
        EXPECT_NE(
            std::dynamic_pointer_cast<SystemAudioSource>(audio.value(AudioSourceKind::system)), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(TessaryModel, TessaryModelDefaultAudioTest,
    ::testing::Values(AudioCase { "NoSpeechToText", std::nullopt, {} },
        AudioCase { "Mock", STTProvider::mock, { AudioSourceKind::system, AudioSourceKind::microphone } },
        AudioCase { "Deepgram", STTProvider::deepgram, { AudioSourceKind::system } },
        AudioCase { "Soniox", STTProvider::soniox, { AudioSourceKind::system } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TessaryModelTest, WithoutSpeechToTextTheDefaultAudioIsEmptyAndListeningCannotStart)
{
    Options options;
    // `options.audio` stays empty, so the model falls back to its default audio, which has no
    // sources without speech-to-text.
    options.config.stt = std::nullopt;
    build(std::move(options));
    EXPECT_TRUE(pipeline().listeningUnavailableReason().has_value());
    model->startListening();
    // Checked without a turn of the event loop: a refused start does not even pass through the
    // starting phase.
    EXPECT_EQ(pipeline().phase(), ListeningPhase::idle);
}

TEST_F(TessaryModelTest, ThePipelineTheRunnerAndThePermissionsChangeTheModelAtOnce)
{
    build();
    QSignalSpy changed(model.get(), &TessaryModel::changed);
    QSignalSpy message(model.get(), &TessaryModel::messageChanged);
    model->startListening(); // the message is cleared, the phase becomes starting
    // The message is already empty after `build()`, yet clearing it is still announced.
    EXPECT_EQ(message.count(), 1);
    EXPECT_GE(changed.count(), 2);

    changed.clear();
    // The task is not awaited and no event loop runs before the count is read, so the change has
    // to be announced within the call itself.
    pipeline().ask(QStringLiteral("Why?"), {}, false, {});
    EXPECT_GE(changed.count(), 1);

    changed.clear();
    model->permissions()->refresh();
    EXPECT_GE(changed.count(), 1);
}

// MARK: - The interview language

TEST_F(TessaryModelTest, AStoredLanguageReachesThePipeline)
{
    language->setInterviewLanguage(InterviewLanguage::de);
    build();
    EXPECT_EQ(pipeline().interviewLanguageCode(), QStringLiteral("de"));
    EXPECT_FALSE(pipeline().hasPendingInterviewLanguage());
}

TEST_F(TessaryModelTest, TheConfiguredLanguageIsPreselectedWithoutStoringIt)
{
    Options options;
    options.config.context.language = QStringLiteral("de");
    build(std::move(options));
    EXPECT_EQ(language->interviewLanguage(), InterviewLanguage::de);
    // Preselecting shows German in the settings but does not count as the user's choice: the
    // question stays open and the key stays absent.
    EXPECT_TRUE(language->needsInterviewLanguageChoice());
    EXPECT_FALSE(defaults->contains(LanguageSettings::interviewKey));
    EXPECT_EQ(pipeline().interviewLanguageCode(), QStringLiteral("de"));
}

TEST_F(TessaryModelTest, TheCurrentChoiceIsNotForwardedOnlyLaterOnes)
{
    // The settings show English, a code that is no interview language is configured: forwarding the
    // current value would replace the configured one.
    Options options;
    options.config.context.language = QStringLiteral("klingon");
    build(std::move(options));
    EXPECT_EQ(language->interviewLanguage(), InterviewLanguage::en);
    EXPECT_EQ(pipeline().interviewLanguageCode(), QStringLiteral("klingon"));
    EXPECT_FALSE(pipeline().hasPendingInterviewLanguage());

    QSignalSpy changed(model.get(), &TessaryModel::changed);
    language->setInterviewLanguage(InterviewLanguage::fr);
    // Nothing is running yet, so a later choice reaches the pipeline within the call instead of
    // being held as pending.
    EXPECT_EQ(pipeline().interviewLanguageCode(), QStringLiteral("fr"));
    EXPECT_GE(changed.count(), 1);

    // While a run goes, the choice waits for the next start.
    listenThroughDemo();
    language->setInterviewLanguage(InterviewLanguage::es);
    EXPECT_TRUE(pipeline().hasPendingInterviewLanguage());
}

// MARK: - Listening

TEST_F(TessaryModelTest, StartClearsTheMessageAndToggleStartsAndStops)
{
    build();
    putMessage(*model);
    model->startListening();
    EXPECT_EQ(model->message(), QString());
    EXPECT_TRUE(pipeline().isListening());

    model->toggleListening();
    // The idle phase has to be reached before the next toggle, since a toggle during stopping is
    // ignored.
    ASSERT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::idle; }));
    model->toggleListening();
    EXPECT_TRUE(pipeline().isListening());
}

TEST_F(TessaryModelTest, ToggleWhileStoppingDoesNothing)
{
    auto source = std::make_shared<test::FakeAudioSource>(AudioSourceKind::system);
    // Holds the source inside its stop, so the pipeline stays in the stopping phase until
    // `releaseAll()` below.
    source->stopStall.closed = true;
    Options options;
    options.audio = InterviewPipeline::AudioSources { { AudioSourceKind::system, source } };
    build(std::move(options));

    model->toggleListening();
    ASSERT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::listening; }));
    model->toggleListening();
    ASSERT_TRUE(waitFor([&] { return source->stopCalls == 1; }));
    ASSERT_EQ(pipeline().phase(), ListeningPhase::stopping);

    model->toggleListening();
    // Gives a wrongly started run or a second stop time to appear in the counters. 20 ms is far
    // below the 500 ms `componentStopTimeout` of the short timing, so the held stop is not cut off
    // meanwhile.
    spinFor(20ms);
    EXPECT_EQ(pipeline().phase(), ListeningPhase::stopping);
    EXPECT_EQ(source->startCalls, 1);
    EXPECT_EQ(source->stopCalls, 1);

    source->releaseAll();
    EXPECT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::idle; }));
}

// The expectations follow two rules: the reminder shows when it is neither test mode nor hidden,
// and listening starts when it is not test mode and a start is possible. So "UserCannotStart"
// (false, false, false) shows the reminder but starts nothing, and test mode does neither.
struct HintsCase {
    const char* name;
    bool isTestMode;
    bool hideHint;
    bool canStart;
    bool expectedVisible;
    bool expectedStart;
};

class TessaryModelHintsTest : public TessaryModelTest, public ::testing::WithParamInterface<HintsCase> { };

TEST_P(TessaryModelHintsTest, ShowTheReminderAndStartListening)
{
    const HintsCase& c = GetParam();
    defaults->setValue(kHiddenKey, c.hideHint);
    Options options;
    // Without speech-to-text there is no default audio source, which makes a start impossible.
    if (!c.canStart)
        options.config.stt = std::nullopt;
    build(std::move(options));
    putMessage(*model);
    const QString before = model->message();

    model->hintsShownByUser(c.isTestMode);
    EXPECT_EQ(model->hotkeysHintVisible(), c.expectedVisible);
    EXPECT_EQ(pipeline().isListening(), c.expectedStart);
    // The message is cleared as part of a start. When none takes place, the earlier message has to
    // survive, also when the reminder was shown.
    EXPECT_EQ(model->message(), c.expectedStart ? QString() : before);
}

INSTANTIATE_TEST_SUITE_P(TessaryModel, TessaryModelHintsTest,
    ::testing::Values(HintsCase { "User", false, false, true, true, true },
        HintsCase { "UserWithReminderOff", false, true, true, false, true },
        HintsCase { "UserCannotStart", false, false, false, true, false },
        HintsCase { "UserWithReminderOffCannotStart", false, true, false, false, false },
        HintsCase { "TestMode", true, false, true, false, false },
        HintsCase { "TestModeWithReminderOff", true, true, true, false, false },
        HintsCase { "TestModeCannotStart", true, false, false, false, false },
        HintsCase { "TestModeWithReminderOffCannotStart", true, true, false, false, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TessaryModelTest, HintsShownWhileListeningLeaveTheRunAndTheMessage)
{
    build();
    model->startListening();
    ASSERT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::listening; }));
    // Set after the start, because `startListening()` would have cleared it.
    putMessage(*model);
    const QString before = model->message();
    model->hintsShownByUser(false);
    EXPECT_TRUE(model->hotkeysHintVisible());
    EXPECT_EQ(model->message(), before);
    EXPECT_EQ(pipeline().phase(), ListeningPhase::listening);
}

TEST_F(TessaryModelTest, AnswerLastUtteranceClearsTheMessageAndAsksThePipeline)
{
    build();
    putMessage(*model);
    model->answerLastUtterance();
    EXPECT_EQ(model->message(), QString());
    // Nothing said and nothing queued: the pipeline says so.
    ASSERT_TRUE(waitFor([&] { return !pipeline().notice().isEmpty(); }));
    EXPECT_EQ(pipeline().notice(),
        QStringLiteral("No utterances or screenshots: start listening or capture a screen area."));
    // With the message cleared, the model's status falls through to the runner's line.
    EXPECT_EQ(model->status(), QString(runner().status()));
}

TEST_F(TessaryModelTest, TheStatusIsTheMessageElseTheRunnersLine)
{
    build();
    listenThroughDemo();
    // The test never finishes the scripted answer stream, so the runner keeps this line while the
    // two checks are made.
    ASSERT_TRUE(waitFor([&] { return runner().status() == QStringLiteral("Getting the answer…"); }));
    EXPECT_EQ(model->status(), QStringLiteral("Getting the answer…"));
    putMessage(*model);
    EXPECT_EQ(model->status(), ScreenshotError::permissionDenied().message());
}

// MARK: - The screen-recording warning

TEST_F(TessaryModelTest, TheScreenRecordingWarningIsReadAgainWhenTheApplicationBecomesActive)
{
    // Shared ownership, because the check is kept by the model, which lives until `TearDown`,
    // after the locals of this test are gone.
    auto allowed = std::make_shared<bool>(false);
    Options options;
    options.preflight = [allowed] { return *allowed; };
    build(std::move(options));
    EXPECT_EQ(model->screenRecordingWarning(), ScreenshotError::permissionDenied().message());

    *allowed = true;
    // The signal belongs to `QGuiApplication`, so the test program has to run with a GUI
    // application and not a plain `QCoreApplication`.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    // The permission is already granted here, but becoming inactive must not lead to a new
    // reading: the old warning stays until the application is active.
    emit app->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_TRUE(model->screenRecordingWarning().has_value());
    QSignalSpy warning(model.get(), &TessaryModel::screenRecordingWarningChanged);
    emit app->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(model->screenRecordingWarning(), std::nullopt);
    EXPECT_EQ(warning.count(), 1);
}

// MARK: - With an account at the stand-in backend

class TessaryModelAccountTest : public TessaryModelTest {
protected:
    static void SetUpTestSuite()
    {
        // Started once per suite, as the process is shared by its tests. The suite derived from
        // this fixture inherits these two functions and gets a process of its own.
        standin = new test::StandinBackendProcess();
        base = standin->waitForAddress();
    }
    static void TearDownTestSuite()
    {
        delete standin;
        standin = nullptr;
    }
    void SetUp() override
    {
        TessaryModelTest::SetUp();
        ASSERT_TRUE(base.isValid()) << standin->output().constData();
        // The policy lives in the shared process and outlasts a test: one test leaves it at 999.0,
        // which would otherwise require an update in the tests after it.
        test::adminCall(base, "POST", QStringLiteral("config"), { { "min_app_version", "0.0.0" } });
    }

    // A controller of its own for every test; signed in when asked.
    std::unique_ptr<AccountController> controller(bool signedIn)
    {
        auto client = std::make_shared<AccountClient>(base);
        auto made = std::make_unique<AccountController>(client, std::make_shared<InMemoryTokenStore>());
        spinFor(10ms);
        if (!signedIn)
            return made;
        // Each address has its own limit of code requests.
        const QString email = QStringLiteral("model%1@example.com").arg(++accounts);
        QPointer<AccountController> c = made.get();
        // The coroutine lambdas capture nothing and take their arguments by value: parameters are
        // copied into the coroutine's frame, while captures would live in the closure object.
        auto request = [](QPointer<AccountController> c, QString email) -> QCoro::Task<bool> {
            co_return co_await c->requestCode(email);
        };
        auto verify
            = [](QPointer<AccountController> c, QString code) -> QCoro::Task<> { co_await c->verify(code); };
        EXPECT_EQ(runUntilDone(request(c, email)), true);
        // The code is fetched when the arguments are evaluated, so the request above must have
        // finished by then.
        runUntilDone(verify(c, test::otpFor(base, email)));
        EXPECT_TRUE(made->isSignedIn());
        return made;
    }

    // Signed in with a language chosen, listening.
    void buildListening()
    {
        // An open gate needs both a chosen language and a signed-in account; without either, the
        // start below would be refused.
        language->setInterviewLanguage(InterviewLanguage::en);
        Options options;
        options.account = controller(true);
        build(std::move(options));
        model->startListening();
        ASSERT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::listening; }));
    }

    static inline test::StandinBackendProcess* standin = nullptr;
    static inline QUrl base;
    // Not reset between tests or suites, so no address is used twice within one run of the
    // program.
    static inline int accounts = 0;
};

TEST_F(TessaryModelAccountTest, SignedOutTheGateGivesTheSignInText)
{
    // With the language settled, being signed out is the one reason left for the gate to be
    // closed.
    language->setInterviewLanguage(InterviewLanguage::en);
    Options options;
    options.account = controller(false);
    build(std::move(options));
    EXPECT_EQ(pipeline().listeningUnavailableReason(), kSignInText);
    model->startListening();
    EXPECT_EQ(pipeline().phase(), ListeningPhase::idle);
}

TEST_F(TessaryModelAccountTest, SignedInTheGateWaitsForTheLanguageChoice)
{
    // The offline configuration names "en", but a configured language is merely preselected, so
    // the gate still asks for a choice.
    Options options;
    options.account = controller(true);
    build(std::move(options));
    EXPECT_EQ(pipeline().listeningUnavailableReason(), kLanguageText);
    model->toggleListening();
    EXPECT_EQ(pipeline().phase(), ListeningPhase::idle);

    // The views read the gate again on each change: the last change of the choice finds it open.
    std::optional<QString> seen = kLanguageText;
    // `seen` starts with the closed gate's text, so the test also fails if no change arrives.
    const QMetaObject::Connection reading = QObject::connect(model.get(), &TessaryModel::changed, model.get(),
        [&] { seen = pipeline().listeningUnavailableReason(); });
    language->setInterviewLanguage(InterviewLanguage::ru);
    // The slot writes to a local variable, and the model goes on announcing changes in `TearDown`;
    // the connection must not last that long.
    QObject::disconnect(reading);
    EXPECT_EQ(seen, std::nullopt);
    EXPECT_EQ(pipeline().listeningUnavailableReason(), std::nullopt);
    model->toggleListening();
    EXPECT_TRUE(pipeline().isListening());
}

TEST_F(TessaryModelAccountTest, AccountChangesAreTheModelsChanges)
{
    Options options;
    options.account = controller(false);
    build(std::move(options));
    QSignalSpy changed(model.get(), &TessaryModel::changed);
    model->account()->requireUpdate(QUrl(QStringLiteral("https://example.com/get")));
    EXPECT_EQ(changed.count(), 1);
}

// Builds the model and starts listening in the same turn, before any posted work runs.
QCoro::Task<std::unique_ptr<TessaryModel>> makeAndStart(AppConfig config,
    std::shared_ptr<AnswerGenerator> generator, std::shared_ptr<SessionStore> store,
    std::unique_ptr<AccountController> account, UserDefaults* defaults, LanguageSettings* language)
{
    std::function<bool()> preflight = [] { return true; };
    // The empty audio and the null toast centre leave both to the model: default sources for the
    // configuration and a centre of its own.
    std::unique_ptr<TessaryModel> model = co_await TessaryModel::make(std::move(config), std::move(generator),
        std::move(store), std::nullopt, std::move(account), std::move(preflight), nullptr, defaults, language,
        test::shortPipelineTiming());
    model->startListening();
    co_return model;
}

class TessaryModelUpdateAtStartTest : public TessaryModelAccountTest,
                                      public ::testing::WithParamInterface<bool> { };

TEST_P(TessaryModelUpdateAtStartTest, AnUpdateRequiredAtConstructionStopsTheRun)
{
    const bool updateRequired = GetParam();
    language->setInterviewLanguage(InterviewLanguage::en);
    auto account = controller(true);
    // Required before the model exists, so no signal will tell the model of it; it has to look at
    // the account's state while it is built.
    if (updateRequired)
        account->requireUpdate(QUrl(QStringLiteral("https://example.com/get")));
    auto made = runUntilDone(makeAndStart(
        test::offlineConfig(), generator, store, std::move(account), defaults.get(), language.get()));
    ASSERT_TRUE(made && *made);
    // Hands the model to the fixture, so that `pipeline()` works and `TearDown` stops the run.
    model = std::move(*made);
    EXPECT_TRUE(pipeline().isListening()); // started before the stop could run

    if (updateRequired) {
        EXPECT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::idle; }));
    } else {
        EXPECT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::listening; }));
        // Allows for a stop that arrives late: without a required update the run has to go on, not
        // merely reach the listening phase.
        spinFor(50ms);
        EXPECT_EQ(pipeline().phase(), ListeningPhase::listening);
    }
}

INSTANTIATE_TEST_SUITE_P(TessaryModel, TessaryModelUpdateAtStartTest, ::testing::Bool());

TEST_F(TessaryModelAccountTest, EachLaterRequiredUpdateStopsTheRun)
{
    buildListening();
    // The server's version policy.
    auto check = [](QPointer<AccountController> c) -> QCoro::Task<> { co_await c->checkAppVersion(); };
    // Changes the policy on the server and then lets the account ask for it, so the model learns
    // of the update through the account's own check. With "999.0" an update is required, with
    // "0.0.0" it is not.
    auto requireAtServer = [&](const char* minimum) {
        test::adminCall(base, "POST", QStringLiteral("config"),
            { { "min_app_version", minimum }, { "update_url", "https://example.com/get" } });
        runUntilDone(check(model->account()));
    };
    requireAtServer("999.0");
    ASSERT_TRUE(model->account()->updateRequired());
    EXPECT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::idle; }));

    // Lifted: nothing stops; required again: the next run stops too.
    requireAtServer("0.0.0");
    ASSERT_FALSE(model->account()->updateRequired());
    model->startListening();
    ASSERT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::listening; }));
    // Leaves time for a stop left over from the first requirement, which would wrongly end the new
    // run.
    spinFor(20ms);
    EXPECT_EQ(pipeline().phase(), ListeningPhase::listening);
    requireAtServer("999.0");
    EXPECT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::idle; }));
    // A required update stops silently.
    EXPECT_EQ(model->message(), QString());
    EXPECT_TRUE(model->toasts()->toasts().isEmpty());
}

QCoro::Task<> signOut(QPointer<AccountController> c)
{
    co_await c->signOut();
}

TEST_F(TessaryModelAccountTest, SigningOutWhileListeningStopsTheRunWithAMessageAndOneToast)
{
    buildListening();
    // Returns once signing out is done; the message and the toast are expected by then, whereas
    // the pipeline's stop is waited for further down.
    runUntilDone(signOut(model->account()));
    EXPECT_EQ(model->message(), QStringLiteral("Session expired: recording stopped"));
    ASSERT_EQ(model->toasts()->toasts().size(), 1);
    const Toast& toast = model->toasts()->toasts().first();
    EXPECT_EQ(toast.title, QStringLiteral("Sign in"));
    EXPECT_EQ(toast.message, QStringLiteral("Session expired: recording stopped"));
    EXPECT_EQ(toast.detail, std::nullopt);
    EXPECT_FALSE(toast.isSticky);
    EXPECT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::idle; }));
    // Signed out, the gate keeps it stopped.
    EXPECT_EQ(pipeline().listeningUnavailableReason(), kSignInText);
}

TEST_F(TessaryModelAccountTest, SigningOutWhileIdleChangesNothing)
{
    language->setInterviewLanguage(InterviewLanguage::en);
    Options options;
    options.account = controller(true);
    build(std::move(options));
    // No recording is interrupted here, so signing out gives neither the message nor the toast of
    // the listening case.
    runUntilDone(signOut(model->account()));
    EXPECT_EQ(model->message(), QString());
    EXPECT_TRUE(model->toasts()->toasts().isEmpty());
    EXPECT_EQ(pipeline().phase(), ListeningPhase::idle);
}

} // namespace
} // namespace tessary::test
