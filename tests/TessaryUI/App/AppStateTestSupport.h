#pragma once

// The application state built through AppState::create on a private folder, with a gate whose access, request
// and re-check timer the test drives, and an account that starts signed in or out without a backend.
#include "Account/AccountTestSupport.h"
#include "Account/TokenStore.h"
#include "Async/TaskHandle.h"
#include "Localization/LanguageSettings.h"
#include "Overlay/OverlayPanel.h"
#include "Overlay/OverlayWindowController.h"
#include "TessaryUI/App/ScreenAccessGate.h"
#include "TessaryUI/App/TessaryApp.h"
#include "TessaryUI/Model/HotkeySettings.h"
#include "TessaryUI/Model/TessaryModelTestSupport.h"
#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <gtest/gtest.h>

#include <optional>

namespace tessary::test {

class AppStateWiringTest : public TempDirTest {
protected:
    struct Options {
        bool ready = true;
        bool signedIn = true;
        bool updateRequired = false;
        bool granted = true;
        bool requestGrants = false;
        // The build's address is not one (a broken installation), in place of none at all.
        bool invalidAddress = false;
        // The user's own configuration file, written before the state is built; nothing: no file.
        std::optional<QByteArray> ownFile = std::nullopt;
    };

    // Where the state looks for the user's own file in this test's folder.
    QString ownFilePath() const { return UserConfiguration::path(); }
    void writeOwnFile(const QByteArray& bytes)
    {
        const QString file = ownFilePath();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(out.write(bytes), bytes.size());
        out.close();
        ASSERT_TRUE(out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }

    void SetUp() override
    {
        TempDirTest::SetUp();
        tasksAtStart_ = async::detail::TaskStateBase::liveCount();
        for (const char* name : { "XDG_DATA_HOME", "XDG_CONFIG_HOME" }) {
            saved_.append({ name, qgetenv(name) });
            qputenv(name, QFile::encodeName(path(QString::fromLatin1(name))));
        }
        defaults = std::make_unique<UserDefaults>(path(QStringLiteral("preferences.json")));
        // Past the first-run language choice, so that a start is not refused.
        language = std::make_unique<LanguageSettings>(*defaults);
        language->setInterviewLanguage(InterviewLanguage::en);
    }

    void TearDown() override
    {
        if (state && model() && model()->pipeline()->isListening()) {
            auto stop = [](QPointer<TessaryModel> m) -> QCoro::Task<> {
                if (m)
                    co_await m->pipeline()->stopListening();
            };
            runUntilDone(stop(model()), std::chrono::seconds(10));
        }
        state.reset();
        // What the state started ends on later turns (a pipeline stopped in the background lets go of its
        // sources after it stops listening): until all of it has, or the exit's leak check finds it running.
        spinFor(std::chrono::milliseconds(20));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (async::detail::TaskStateBase::liveCount() > tasksAtStart_
            && std::chrono::steady_clock::now() < until)
            spinFor(std::chrono::milliseconds(5));
        EXPECT_LE(async::detail::TaskStateBase::liveCount(), tasksAtStart_) << "tasks of the state still run";
        language.reset();
        defaults.reset();
        for (const auto& [name, value] : saved_)
            qputenv(name, value);
    }

    void make(Options options)
    {
        granted = options.granted;
        requestGrants = options.requestGrants;
        if (options.ownFile)
            writeOwnFile(*options.ownFile);
        AppState::Loading loading;
        loading.info = QJsonObject { { BundledBackend::infoPlistKey,
            options.ready ? QStringLiteral("http://127.0.0.1:9")
                : options.invalidAddress ? QStringLiteral("http://bad host/")
                                         : QStringLiteral("$(TESSARY_BACKEND_URL)") } };
        loading.configuration = [storeFolder = storeFolder](const QString&) {
            AppConfig config = offlineConfig();
            config.persistence.enabled = storeFolder.has_value();
            config.persistence.directory = storeFolder;
            return config;
        };
        const bool signedIn = options.signedIn;
        loading.account = [this, signedIn](const QUrl& url) {
            accountsMade.append(url);
            std::optional<StoredTokens> tokens;
            if (signedIn) {
                const QDateTime now = QDateTime::currentDateTimeUtc();
                tokens = StoredTokens(QStringLiteral("access"), now.addSecs(3600), QStringLiteral("refresh"),
                    now.addDays(30), kEmail);
            }
            return std::make_unique<AccountController>(
                std::make_shared<ScriptedAPI>(), std::make_shared<InMemoryTokenStore>(tokens));
        };
        loading.defaults = defaults.get();
        loading.languageSettings = language.get();
        loading.gate = [this](UserDefaults& store) {
            calls.append(QStringLiteral("gate"));
            return std::make_unique<ScreenAccessGate>([this] { return granted; },
                [this] {
                    calls.append(QStringLiteral("request"));
                    if (requestGrants)
                        granted = true;
                    return requestGrants;
                },
                [this] { calls.append(QStringLiteral("openSettings")); }, store,
                [this](std::function<void()> t) {
                    tick = std::move(t);
                    return std::make_unique<QObject>();
                });
        };
        const bool updateRequired = options.updateRequired;
        loading.prepareModel = [this, updateRequired](TessaryModel& m) {
            calls.append(QStringLiteral("model"));
            if (updateRequired)
                m.account()->requireUpdate(QUrl(QStringLiteral("https://example.com/download")));
            m.setCaptureWaitTiming({ std::chrono::milliseconds(50), std::chrono::milliseconds(5),
                std::chrono::milliseconds(1) });
            m.setOnScreenQuery([this] {
                QSet<qint64> shown;
                if (overlay() && overlay()->isVisible())
                    shown.insert(1);
                return shown;
            });
            m.setRegionCapturer([this]() -> QCoro::Task<std::optional<Screenshot>> {
                panelSeenByCapture.append(overlay() && overlay()->isVisible());
                co_return std::nullopt;
            });
            m.setFullScreenCapturer([this]() -> QCoro::Task<std::optional<Screenshot>> {
                panelSeenByCapture.append(overlay() && overlay()->isVisible());
                QImage image(8, 8, QImage::Format_RGB32);
                image.fill(Qt::gray);
                co_return Screenshot::fromImage(image, QStringLiteral("Full screen"));
            });
        };
        auto made = runUntilDone(AppState::create(std::move(loading)), std::chrono::seconds(20));
        ASSERT_TRUE(made && *made);
        state = std::move(*made);
        // The posted gate application and the account's first state.
        spinFor(std::chrono::milliseconds(10));
    }

    TessaryModel* model() const { return state ? state->phase().model() : nullptr; }
    OverlayWindowController* overlay() const { return state ? state->overlay() : nullptr; }
    HotkeySettings* hotkeys() const { return state ? state->hotkeys() : nullptr; }
    ScreenAccessGate* gate() const { return state ? state->gate() : nullptr; }

    bool signOut()
    {
        auto run = [](QPointer<AccountController> c) -> QCoro::Task<> {
            if (c)
                co_await c->signOut();
        };
        return runUntilDone(run(model()->account()), std::chrono::seconds(10));
    }

    // Set before make(): the session store's folder; none, the session is kept in memory only.
    std::optional<QString> storeFolder;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<LanguageSettings> language;
    std::unique_ptr<AppState> state;
    bool granted = true;
    bool requestGrants = false;
    std::function<void()> tick;
    QStringList calls;
    // The address of every account controller loading built.
    QList<QUrl> accountsMade;
    QList<bool> panelSeenByCapture;

private:
    QList<std::pair<const char*, QByteArray>> saved_;
    long tasksAtStart_ = 0;
};

} // namespace tessary::test
