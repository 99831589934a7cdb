// The main window's content on a main model with the real pipeline and an account whose backend answers
// in memory: sign-in under the warnings block, the update screen, the home screen with the banner and with
// what the start recovered of events kept at an earlier quit, and both tabs of the workspace.
#include "OfflineAccountAPI.h"
#include "ViewShots.h"

#include "Account/AccountController.h"
#include "Account/AccountError.h"
#include "Account/TokenStore.h"
#include "Core/AnswerGenerator.h"
#include "Localization/LanguageSettings.h"
#include "Localization/UserDefaults.h"
#include "Overlay/HotkeyBindings.h"
#include "Persistence/PersistentSessionStore.h"
#include "Persistence/SQLiteDatabase.h"
#include "Persistence/SecretScrubber.h"
#include "Persistence/StoredPayload.h"
#include "Persistence/UnsavedEventsFile.h"
#include "ScreenshotOCR/ScreenshotError.h"
#include "Session/InMemorySessionStore.h"
#include "TessaryUI/Model/HotkeySettings.h"
#include "TessaryUI/Model/TessaryModel.h"
#include "TessaryUI/Model/ToastCenter.h"
#include "TessaryUI/Screens/TessaryView.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>

namespace {

using namespace tessary;
using namespace tessary::viewshots;
using namespace std::chrono_literals;

// Builds the main window's content anew for each picture, with files in a temporary folder, and
// grabs it. A Register fills in a Setup; render turns it into settings, account, store, model and
// view, in that order, because the later ones are built on the earlier. With the view on screen,
// `act` moves it to a tab or changes the model, and the grab follows once things have settled. The
// view is destroyed first and then the model, while the settings and the store they use still
// exist.
const QString kEmail = QStringLiteral("alex.morgan@example.com");

// Answers the account card's questions; sign-in itself is not exercised here.
class ShotAPI : public viewshots::OfflineAccountAPI {
public:
    // Succeeds with nothing set, so the update screen and the banner come from `act` and not from
    // the backend.
    QCoro::Task<PublicConfig> fetchPublicConfig(std::stop_token) override { co_return PublicConfig {}; }
    // The same address as in the stored tokens, so the account looks the same before and after the
    // record arrives.
    QCoro::Task<AccountInfo> me(QString, std::stop_token) override { co_return AccountInfo { kEmail }; }
    QCoro::Task<QList<AccountDevice>> devices(QString, std::stop_token) override
    {
        AccountDevice device;
        device.deviceID = QStringLiteral("7d444840-9dc0-11d1-b245-5ffdce74fad2");
        device.name = QStringLiteral("Workstation");
        // Counted from now, so the device is twelve days old whenever the picture is taken.
        device.createdAt = QDateTime::currentDateTimeUtc().addDays(-12);
        device.current = true;
        co_return QList<AccountDevice> { device };
    }
};

// Streams that nothing feeds: no answer is asked for in these shots.
class IdleGenerator : public AnswerGenerator {
public:
    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest) override
    {
        return async::AsyncStream<AnswerEvent>::make();
    }
};

// The defaults give a signed-in account, English as the interview language and a store in memory,
// which is the plain home screen. A picture changes just what it needs.
struct Setup {
    bool account = true;
    // Has an effect only together with `account`; without an account there are no tokens to store.
    bool signedIn = true;
    bool languageChosen = true;
    QStringList configWarnings;
    bool screenWarning = false;
    std::optional<QString> overlayError;
    QSize size { 440, 720 };
    bool unsavedSession = false; // a database store whose file another program keeps locked
    // A database store whose opening finds this many events and unreadable lines kept at an earlier quit.
    int keptEvents = 0;
    // Either count above zero selects the database store with a kept file, and `unsavedSession` is
    // then not looked at.
    int unreadableLines = 0;
    // Runs after the view is shown and before the grab. The default does nothing, so render can
    // call it without a check; calling an empty std::function would throw.
    std::function<void(TessaryView&, TessaryModel&)> act = [](TessaryView&, TessaryModel&) {};
};

QImage render(const Setup& setup)
{
    ViewStyle::useDefaultIconTheme();
    // Declared first and so removed last, after the settings and the store have let go of their
    // files in it.
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("preferences.json")));
    LanguageSettings language(defaults);
    if (setup.languageChosen)
        language.setInterviewLanguage(InterviewLanguage::en);

    AppConfig config;
    STTConfig stt;
    // The mock provider gives the model a speech pipeline without a real transcription service.
    stt.provider = STTProvider::mock;
    config.stt = stt;
    config.audio.system = true;
    config.questionDetection.mode = QuestionDetectionMode::heuristic;
    config.context.language = QStringLiteral("en");
    config.warnings = setup.configWarnings;

    std::unique_ptr<AccountController> account;
    if (setup.account) {
        // Left empty when signed out, which gives the controller a token store with nothing in it
        // and leads to the sign-in screen.
        std::optional<StoredTokens> tokens;
        if (setup.signedIn) {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            // Valid for an hour and for thirty days, so nothing needs renewing during the picture;
            // a renewal would fail on this backend.
            tokens = StoredTokens(QStringLiteral("access"), now.addSecs(3600), QStringLiteral("refresh"),
                now.addDays(30), kEmail);
        }
        // The model takes this over below, so after that the account is reached through
        // model->account().
        account = std::make_unique<AccountController>(
            std::make_shared<ShotAPI>(), std::make_shared<InMemoryTokenStore>(tokens));
    }
    // The scheduler ignores its callback, so a toast raised during the picture is not dismissed by
    // a timer.
    auto toasts = std::make_unique<ToastCenter>(
        1e9, [](std::function<void()>, double) { return ToastCenter::Cancel([] {}); });
    // Copied out so that the lambda given to the model holds a plain bool and no reference to
    // `setup`.
    const bool screenWarning = setup.screenWarning;
    // The store when nothing else is asked for. Both branches below replace it and also keep the
    // typed pointer, which is null otherwise.
    std::shared_ptr<SessionStore> store = std::make_shared<InMemorySessionStore>();
    std::shared_ptr<PersistentSessionStore> persistent;
    if (setup.keptEvents > 0 || setup.unreadableLines > 0) {
        const QString storeDir = dir.filePath(QStringLiteral("store"));
        // The store has not been opened yet, so the folder has to be made here before the kept
        // file can be written into it.
        QDir().mkpath(storeDir);
        // The kept events all belong to this one session and take their times from its start.
        const Session earlier = Session::makeNew();
        QByteArray lines;
        // With five events the texts run from "Question 0" to "Question 4", at 0 to 4 seconds
        // after the start, and the last field numbers them 0 to 4.
        for (int i = 0; i < setup.keptEvents; ++i)
            lines += UnsavedEventsFile::line({ QUuid::createUuid(), earlier.id, earlier.startedAt,
                earlier.startedAt.addSecs(i), QStringLiteral("question"),
                StoredPayload::encoded(SessionEvent::Payload::question(QStringLiteral("Question %1").arg(i)),
                    SecretScrubber(QStringList {})),
                i });
        // A JSON object that breaks off inside a string. The line break still ends it, so two of
        // them make two unreadable lines and not one.
        for (int i = 0; i < setup.unreadableLines; ++i)
            lines += "{\"id\":\"cut short\n";
        // Written before the store is opened, because it is the opening that takes the kept events
        // in.
        UnsavedEventsFile::append(
            storeDir + QLatin1Char('/') + PersistentSessionStore::unsavedEventsFileName, lines);
        auto opening = runInto(PersistentSessionStore::open(storeDir, true, std::nullopt, {}), &persistent);
        // The opening is asynchronous, so the event loop has to run until the store is there;
        // `opening` holds the task meanwhile.
        spinUntil([&] { return persistent != nullptr; });
        store = persistent;
    } else if (setup.unsavedSession) {
        PersistentStoreTiming timing;
        // A locked database is given up on after 20 ms, so the failed save shows quickly. The next
        // try is an hour away, so no later success clears the warning before the grab.
        timing.busyTimeout = 20ms;
        timing.retryInterval = std::chrono::hours(1);
        auto opening = runInto(PersistentSessionStore::open(
                                   dir.filePath(QStringLiteral("store")), true, std::nullopt, {}, timing),
            &persistent);
        spinUntil([&] { return persistent != nullptr; });
        store = persistent;
    }
    std::unique_ptr<TessaryModel> model;
    // The settings and the language go in as plain pointers. Both are declared earlier in this
    // function and so outlive the model.
    auto task
        = runInto(TessaryModel::make(
                      config, std::make_shared<IdleGenerator>(), store, std::nullopt, std::move(account),
                      [screenWarning] { return !screenWarning; }, std::move(toasts), &defaults, &language),
            &model);
    spinUntil([&] { return model != nullptr; });
    if (setup.overlayError)
        model->setOverlayError(setup.overlayError);

    HotkeySettings hotkeys(
        [](const HotkeyBindings&) -> std::optional<HotkeySettings::Failures> {
            // A present but empty result: the registration ran and no key failed. No real key is
            // taken from the desktop.
            return HotkeySettings::Failures {};
        },
        HotkeyStore(defaults));
    hotkeys.refresh();

    QImage image;
    {
        // The inner scope ends the view before the model it refers to is reset below.
        TessaryView view(*model, nullptr, &hotkeys);
        view.resize(setup.size);
        view.show();
        settle(150ms);
        setup.act(view, *model);
        // Makes a save fail for real: a second connection locks the database file, the store tries
        // to append a question, and the lock is held until the model reports the problem.
        if (setup.unsavedSession) {
            // Has to be the very file the store opened in its folder, or the lock would hinder
            // nothing.
            SQLiteDatabase lock(dir.filePath(QStringLiteral("store/sessions.sqlite")));
            lock.execute(QStringLiteral("BEGIN EXCLUSIVE"));
            // The store comes in as a parameter, so the coroutine's frame holds its own share of
            // it instead of relying on a capture in a temporary lambda.
            runToEnd([](std::shared_ptr<PersistentSessionStore> s) -> QCoro::Task<> {
                co_await s->append(
                    SessionEvent::Payload::question(QStringLiteral("Tell me about yourself.")));
            }(persistent));
            // Releasing the lock before this point could let the save succeed, and there would be
            // no warning to show.
            spinUntil([&] { return model->storageProblem().has_value(); });
            lock.execute(QStringLiteral("COMMIT"));
        }
        // Longer than the first wait, because `act` may just have changed the screen.
        settle(400ms);
        image = view.grab().toImage();
        view.hide();
    }
    // Destroyed by hand so that the event loop can then run what the model left queued, while the
    // store, the settings and the folder still exist.
    model.reset();
    settle(50ms);
    return image;
}

// Fills the warnings block from three sources at once: the configuration, a hotkey that is taken
// and the missing screen permission.
Register signInUnderWarnings { "content-sign-in-warnings.png",
    [] {
        Setup setup;
        setup.signedIn = false;
        // The misspelt setting name is intended: it is the example of an unknown setting in the
        // warning.
        setup.configWarnings = QStringList {
            QStringLiteral("Unknown setting \"llm.temprature\" was ignored."),
            QStringLiteral("The answer context limit 900000 is too large; 40000 is used "
                           "instead."),
        };
        setup.overlayError = QStringLiteral("Ctrl+B is already taken by another program.");
        setup.screenWarning = true;
        return render(setup);
    } };

Register updateRequired { "content-update-required.png", [] {
                             Setup setup;
                             // The update is demanded with the view already open, so the picture
                             // also shows that the content switches to the update screen by
                             // itself.
                             setup.act = [](TessaryView&, TessaryModel& model) {
                                 model.account()->requireUpdate(
                                     QUrl(QStringLiteral("https://example.com/download")));
                             };
                             return render(setup);
                         } };

Register home { "content-home.png", [] { return render(Setup {}); } };

// The start took in five events kept at an earlier quit.
Register homeRecovered { "content-home-recovered.png", [] {
                            Setup setup;
                            setup.keptEvents = 5;
                            return render(setup);
                        } };

// Five recovered and two lines that could not be read, at the window's smallest size: the second sentence
// names the file they are kept in.
Register homeRecoveredUnreadable { "content-home-recovered-unreadable-smallest.png", [] {
                                      Setup setup;
                                      setup.keptEvents = 5;
                                      setup.unreadableLines = 2;
                                      // The long recovery message has to wrap at this width.
                                      setup.size = QSize(400, 560);
                                      return render(setup);
                                  } };

Register homeWithBanner { "content-home-banner.png", [] {
                             Setup setup;
                             setup.act = [](TessaryView&, TessaryModel& model) {
                                 // The running version lies between the two given here: high
                                 // enough not to force the update screen, low enough for a newer
                                 // one to be offered in the banner.
                                 model.account()->apply(
                                     AppVersionPolicy(QStringLiteral("0.0.0"), QStringLiteral("999.0"),
                                         QUrl(QStringLiteral("https://example.com/download"))));
                             };
                             return render(setup);
                         } };

Register workspaceListening { "content-workspace-listening.png", [] {
                                 Setup setup;
                                 setup.act = [](TessaryView& view, TessaryModel&) { view.openWorkspace(); };
                                 return render(setup);
                             } };

Register workspaceSettings { "content-workspace-settings.png", [] {
                                Setup setup;
                                // The hotkeys are on the settings tab, so opening them brings that
                                // tab up.
                                setup.act = [](TessaryView& view, TessaryModel&) { view.openHotkeys(); };
                                return render(setup);
                            } };

// A refused capture leaves its long explanation as the status: two lines, the second cut short.
Register workspaceStatus { "content-workspace-status.png", [] {
                              Setup setup;
                              setup.size = QSize(400, 560); // the window's smallest size
                              setup.act = [](TessaryView& view, TessaryModel& model) {
                                  view.openWorkspace();
                                  // Replaced after the model was built with access allowed, so the
                                  // refusal comes from the capture itself and not from the check
                                  // at launch.
                                  model.setScreenCaptureAllowed([] { return false; });
                                  // The task is kept in a local while the event loop runs, so the
                                  // refusal has time to reach the status line.
                                  auto capture = model.captureScreenshot();
                                  settle(50ms);
                              };
                              return render(setup);
                          } };

// The desktop portal's longest answer in the main window's status line, at the window's smallest size.
Register workspaceStatusRefused { "content-workspace-status-refused-earlier.png", [] {
                                     Setup setup;
                                     setup.size = QSize(400, 560);
                                     setup.act = [](TessaryView& view, TessaryModel& model) {
                                         view.openWorkspace();
                                         model.setFullScreenCapturer(
                                             []() -> QCoro::Task<std::optional<Screenshot>> {
                                                 throw ScreenshotError::refusedEarlier(QString());
                                                 // Not reached, but it makes the lambda a coroutine.
                                                 // Without it the exception would leave the call
                                                 // itself instead of being delivered to whoever
                                                 // awaits the task.
                                                 co_return std::nullopt;
                                             });
                                         auto capture = model.captureFullScreen(false);
                                         settle(50ms);
                                     };
                                     return render(setup);
                                 } };

// A session that cannot be saved: the warning above the workspace, at the window's default and smallest
// sizes.
Register workspaceUnsaved { "content-workspace-session-not-saved.png", [] {
                               Setup setup;
                               setup.unsavedSession = true;
                               // The workspace is opened before render provokes the failed save,
                               // so the warning appears above a workspace already on screen.
                               setup.act = [](TessaryView& view, TessaryModel&) { view.openWorkspace(); };
                               return render(setup);
                           } };

Register workspaceUnsavedSmallest { "content-workspace-session-not-saved-smallest.png", [] {
                                       Setup setup;
                                       setup.unsavedSession = true;
                                       setup.size = QSize(400, 560);
                                       setup.act
                                           = [](TessaryView& view, TessaryModel&) { view.openWorkspace(); };
                                       return render(setup);
                                   } };

// The whole settings tab at once, for review.
Register workspaceSettingsTall { "content-workspace-settings-tall.png", [] {
                                    Setup setup;
                                    // Tall enough to show the tab's rows without scrolling.
                                    setup.size = QSize(440, 1500);
                                    setup.act = [](TessaryView& view, TessaryModel&) { view.openHotkeys(); };
                                    return render(setup);
                                } };

} // namespace
