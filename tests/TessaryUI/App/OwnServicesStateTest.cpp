// The state on the user's own services: the file is read instead of the product configuration, no account
// is built, and every place that waited for a signed-in account goes on without one.
#include "TessaryUI/App/AppStateTestSupport.h"
#include "TessaryUI/App/RootView.h"
#include "TessaryUI/Screens/ConfigProblemView.h"
#include "TessaryUI/Screens/TessaryView.h"

#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace tessary;
using namespace tessary::test;

namespace {

// Direct services on this machine that nothing answers: no test here sends a request anywhere.
const QByteArray ownServices = R"({
    "llm": { "base_url": "http://127.0.0.1:9/v1", "model": "local-model" },
    "stt": { "provider": "mock" },
    "question_detection": { "mode": "heuristic", "sensitivity": 0.5 },
    "context": { "language": "en" },
    "my_note": "kept by the user"
})";

class OwnServicesStateTest : public AppStateWiringTest { };

TEST_F(OwnServicesStateTest, TheFileIsReadInsteadOfTheProductAndNoAccountIsBuilt)
{
    make({ .signedIn = false, .ownFile = ownServices });
    ASSERT_NE(model(), nullptr);
    EXPECT_TRUE(model()->isOnOwnServices());
    EXPECT_EQ(model()->account(), nullptr);
    EXPECT_TRUE(accountsMade.isEmpty()) << "no account controller, so no request to any account address";
    EXPECT_EQ(model()->config().llm.model, QStringLiteral("local-model"));
    EXPECT_FALSE(model()->config().usesBackend());
    // The unknown key is the user's own: kept in the file, named in a warning.
    ASSERT_EQ(model()->config().warnings.size(), 1) << model()->config().warnings.join(u'|').toStdString();
    EXPECT_TRUE(model()->config().warnings.first().contains(QStringLiteral("my_note")));
}

// Each place that waited for a signed-in account, on the user's own services with nobody signed in.
TEST_F(OwnServicesStateTest, NothingWaitsForAnAccount)
{
    make({ .signedIn = false, .ownFile = ownServices });
    ASSERT_NE(model(), nullptr);
    // The screen-access gate and the hotkeys: authorised.
    EXPECT_TRUE(gate()->isAuthorized());
    EXPECT_TRUE(gate()->isOpen());
    EXPECT_FALSE(hotkeys()->isSuspended());
    // The main screen: no sign-in, no update check (no account to ask).
    EXPECT_EQ(TessaryView::route(TessaryView::AccountFacts::of(model()->account())),
        TessaryView::Route::languageGate);
    // An action by command: live as its key would be.
    EXPECT_EQ(state->whyNotLive(OverlayHotkeyAction::toggleVisibility), std::nullopt);
    // Start: only the interview language is asked for, and it is chosen.
    EXPECT_EQ(model()->pipeline()->listeningUnavailableReason(), std::nullopt);
    state->showHints();
    EXPECT_TRUE(overlay()->isVisible());
    EXPECT_TRUE(model()->pipeline()->isListening())
        << model()->message().toStdString() << " / "
        << model()->pipeline()->listeningUnavailableReason().value_or(QString()).toStdString();
}

TEST_F(OwnServicesStateTest, TheLanguageIsStillAskedForBeforeAStart)
{
    // A first start: nothing chosen yet.
    language.reset();
    defaults = std::make_unique<UserDefaults>(path(QStringLiteral("first-start.json")));
    language = std::make_unique<LanguageSettings>(*defaults);
    make({ .signedIn = false, .ownFile = ownServices });
    ASSERT_NE(model(), nullptr);
    const std::optional<QString> reason = model()->pipeline()->listeningUnavailableReason();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->contains(QStringLiteral("interview language"))) << reason->toStdString();
}

TEST_F(OwnServicesStateTest, ABackendSectionBuildsTheAccountAtItsAddress)
{
    make({ .ownFile = R"({
        "backend": { "base_url": "http://127.0.0.1:7/api" },
        "llm": { "use_backend": true },
        "stt": { "provider": "mock" }
    })" });
    ASSERT_NE(model(), nullptr);
    EXPECT_FALSE(model()->isOnOwnServices());
    ASSERT_EQ(accountsMade.size(), 1);
    EXPECT_EQ(accountsMade.first(), QUrl(QStringLiteral("http://127.0.0.1:7/api")));
    EXPECT_NE(model()->account(), nullptr);
}

// A file that does not load is the user's problem to mend, with the ways on the screen.
TEST_F(OwnServicesStateTest, ABrokenFileIsAProblemWithItsFileAndTheWaysOn)
{
    make({ .ownFile = QByteArrayLiteral(R"({ "llm": { "base_url": "127.0.0.1:11434", "model": "m" } })") });
    ASSERT_EQ(model(), nullptr);
    const AppState::Phase::ConfigProblem* problem = state->phase().problem();
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(problem->file, ownFilePath());
    EXPECT_TRUE(problem->builtInAvailable) << "the build has an address";
    EXPECT_EQ(problem->error.kind(), ConfigError::Kind::invalid);
    EXPECT_EQ(problem->error.field(), QStringLiteral("llm.base_url"));
    EXPECT_TRUE(accountsMade.isEmpty());

    RootView root(*state);
    ASSERT_EQ(root.currentRoute(), RootView::Route::configProblem);
    auto* page = qobject_cast<ConfigProblemView*>(root.configProblemPage());
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->fileLabel(), nullptr);
    EXPECT_EQ(page->fileLabel()->text(), ownFilePath());
    EXPECT_TRUE(page->messageLabel()->text().contains(QStringLiteral("llm.base_url")));
    ASSERT_NE(page->openButton(), nullptr);
    ASSERT_NE(page->readAgainButton(), nullptr);
    ASSERT_NE(page->builtInButton(), nullptr);

    // Mended, then read again: the model, with no restart.
    writeOwnFile(ownServices);
    page->readAgainButton()->click();
    ASSERT_TRUE(waitFor([&] { return model() != nullptr; }));
    EXPECT_TRUE(model()->isOnOwnServices());
    EXPECT_EQ(root.currentRoute(), RootView::Route::main);
    EXPECT_NE(overlay(), nullptr) << "the panel is built once there is a model";
    EXPECT_TRUE(gate()->isAuthorized());
}

TEST_F(OwnServicesStateTest, TheBuiltInServicesLeaveTheBrokenFileAside)
{
    make({ .ownFile = QByteArrayLiteral("{ not json") });
    ASSERT_NE(state->phase().problem(), nullptr);
    RootView root(*state);
    auto* page = qobject_cast<ConfigProblemView*>(root.configProblemPage());
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->builtInButton(), nullptr);
    page->builtInButton()->click();
    ASSERT_TRUE(waitFor([&] { return model() != nullptr; }));
    EXPECT_FALSE(model()->isOnOwnServices());
    EXPECT_EQ(accountsMade.size(), 1) << "the build's own services are the account's";
}

TEST_F(OwnServicesStateTest, ABuildWithoutAnAddressAndNoFileAsksForTheServices)
{
    make({ .ready = false });
    EXPECT_TRUE(state->phase().needsServices());
    EXPECT_EQ(model(), nullptr);
    EXPECT_FALSE(gate()->isAuthorized());

    make({ .ready = false, .ownFile = QByteArrayLiteral("[]") });
    const AppState::Phase::ConfigProblem* problem = state->phase().problem();
    ASSERT_NE(problem, nullptr);
    EXPECT_FALSE(problem->builtInAvailable) << "nothing built in to go on with";
}

// Saved services are the next start's; the run under way keeps its own.
TEST_F(OwnServicesStateTest, ReadingAgainChangesTheServicesOfTheNextStart)
{
    make({ .ownFile = ownServices });
    ASSERT_NE(model(), nullptr);
    state->showHints();
    ASSERT_TRUE(model()->pipeline()->isListening());

    QByteArray changed = ownServices;
    changed.replace("local-model", "other-model");
    writeOwnFile(changed);
    auto reload = [](QPointer<AppState> s) -> QCoro::Task<std::optional<QString>> {
        std::optional<QString> why;
        if (s)
            why = co_await s->reload(false);
        co_return why;
    };
    const auto why = runUntilDone(reload(state.get()), std::chrono::seconds(10));
    ASSERT_TRUE(why);
    EXPECT_EQ(*why, std::nullopt);
    EXPECT_EQ(model()->config().llm.model, QStringLiteral("other-model"));
    EXPECT_EQ(model()->pipeline()->config().llm.model, QStringLiteral("local-model"))
        << "the run under way goes on with the services it started with";

    auto stop = [](QPointer<TessaryModel> m) -> QCoro::Task<> {
        if (m)
            co_await m->pipeline()->stopListening();
    };
    runUntilDone(stop(model()), std::chrono::seconds(10));
    EXPECT_EQ(model()->pipeline()->config().llm.model, QStringLiteral("other-model"));

    // A file broken meanwhile changes nothing and says why.
    writeOwnFile("{");
    const auto broken = runUntilDone(reload(state.get()), std::chrono::seconds(10));
    ASSERT_TRUE(broken && *broken);
    EXPECT_EQ(model()->config().llm.model, QStringLiteral("other-model"));
}

} // namespace
