/*
 * Exercises start-up and the wiring of the running application: loading a configuration into a
 * phase, the launch line at the head of the log, the choice of platform plugin, the callbacks that
 * join gate, model, panel and hotkeys, and taking over from another process. Table rows feed the
 * pure functions directly, loading runs with injected callbacks that record what was called, and a
 * real child process shows where the launch line ends up. The wiring tests share one fixture and
 * call make() before they touch the state. Changes of the gate reach the panel and the hotkeys on
 * a later turn of the event loop, so those tests spin the loop before they look.
 */
#include "TessaryUI/App/TessaryApp.h"
#include "Account/AccountServices.h"
#include "Core/AppLogFile.h"
#include "InterviewPipeline/InterviewPipeline.h"
#include "TessaryUI/App/AppStateTestSupport.h"
#include "TessaryUI/App/RootView.h"
#include "TessaryUI/Hints/HintsView.h"
#include "TessaryUI/Screens/TessaryView.h"
#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMainWindow>
#include <QProcess>
#include <QToolButton>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <unistd.h>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

// --- loading ---------------------------------------------------------------------------------------

enum class Builder { product, configError, otherError };

// One row of the loading table: the address entry as the information list would hold it, how the
// configuration builder behaves, and the expected outcome. The test looks at needsServices first
// and at problem second; a row with neither expects a ready model.
struct LoadCase {
    const char* name;
    std::optional<QJsonValue> address; // nothing: no entry at all
    // How the injected builder ends: with a quiet configuration, a ConfigError, or an exception of
    // another type.
    Builder builder;
    // Nothing: ready with a model.
    std::optional<ConfigError> problem;
    // No address and no file of the user's: the Services page comes first.
    bool needsServices = false;
};

// googletest finds this overload through the argument's namespace and prints the case by name in a
// failure, not as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.name;
}

// Used both by the builder that throws and by the row that expects it, so the comparison shows
// that loading passes the error on unchanged.
ConfigError badModel()
{
    return ConfigError::invalid(QStringLiteral("llm.model"), QStringLiteral("must not be empty"));
}

// The product configuration of an address, minus what would open files or capture audio in a test.
AppConfig quietProduct(const QString& address)
{
    // Begins with the real product defaults and changes two parts. The valid case calls this again
    // with the recorded address and compares the result with the model's configuration, so the
    // same address has to give an equal configuration.
    AppConfig config = AppConfig::product(address);
    config.persistence.enabled = false;
    config.stt.reset();
    return config;
}

// Every folder the account stack and the model could write to lives in the test's own folder.
class AppStateLoadTest : public test::TempDirTest, public ::testing::WithParamInterface<LoadCase> {
protected:
    void SetUp() override
    {
        // The base goes first because path() is used below to build the new value.
        TempDirTest::SetUp();
        // The environment belongs to the whole process, so the value found here is kept for
        // TearDown to write back.
        saved_ = qgetenv("XDG_DATA_HOME");
        // On Linux the per-user data folder follows this variable, which moves it under the test's
        // own folder.
        qputenv("XDG_DATA_HOME", QFile::encodeName(path(QStringLiteral("data"))));
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", saved_); }

    // The loading inputs of a case; counts what loading called.
    AppState::Loading loading(const LoadCase& c)
    {
        // The callbacks hold this and write into the fixture's fields, so a load must have ended
        // before the fixture goes away.
        AppState::Loading l;
        // No file of the user's in the test's folder.
        l.userConfigPath = path(QStringLiteral("config/Interview Tessary/config.json"));
        // An empty list in place of the compiled-in one, so that an address configured for the
        // build cannot slip into a case.
        l.info = QJsonObject();
        // Nothing is inserted for a case without an address, which leaves the key absent instead
        // of present with a null value.
        if (c.address)
            l.info.insert(BundledBackend::infoPlistKey, *c.address);
        // Copied so that the lambda does not depend on c, which is a reference belonging to this
        // call.
        const Builder builder = c.builder;
        l.configuration = [this, builder](const QString& address) {
            // Counted before any throw, so a builder that fails still counts as having been
            // called.
            ++configurations;
            configuredWith = address;
            if (builder == Builder::configError)
                throw badModel();
            // Not a ConfigError: the otherError row expects loading to catch it and give its text
            // back as an invalidJSON problem.
            if (builder == Builder::otherError)
                throw std::runtime_error("the disk went away");
            return quietProduct(address);
        };
        // Builds a real controller and hands its ownership on. The plain pointer kept in
        // madeAccount serves the identity checks and is valid only as long as the new owner keeps
        // the controller.
        l.account = [this](const QUrl& url) {
            accountURL = url;
            auto controller = AccountServices::makeController(url);
            madeAccount = controller.get();
            return controller;
        };
        return l;
    }

    QByteArray saved_;
    // What the callbacks recorded. Zero, an empty text, nothing and null are the starting values,
    // which still stand if the matching callback has not run.
    int configurations = 0;
    QString configuredWith;
    std::optional<QUrl> accountURL;
    AccountController* madeAccount = nullptr;
};

TEST_P(AppStateLoadTest, GivesTheModelOrTheConfigurationProblem)
{
    const LoadCase& c = GetParam();
    // The result is optional: an empty one ends the test at the assertion below, before anything
    // reads the phase.
    std::optional<AppState::Phase> phase = test::runUntilDone(AppState::load(loading(c)), 20s);
    ASSERT_TRUE(phase);

    // Without an address loading has to stop before both callbacks, and there is no model for the
    // later checks to look at.
    if (c.needsServices) {
        EXPECT_TRUE(phase->needsServices());
        EXPECT_EQ(phase->model(), nullptr);
        EXPECT_EQ(madeAccount, nullptr);
        EXPECT_EQ(configurations, 0) << "no configuration without an address";
        return;
    }
    if (c.problem) {
        ASSERT_FALSE(phase->isReady());
        EXPECT_EQ(phase->model(), nullptr);
        // Fatal, because the next line dereferences the pointer.
        ASSERT_NE(phase->configProblem(), nullptr);
        EXPECT_EQ(*phase->configProblem(), *c.problem) << phase->configProblem()->message().toStdString();
        // Pins the order of loading: the configuration comes first, so a failure there leaves no
        // account controller behind.
        EXPECT_EQ(madeAccount, nullptr) << "no account controller without a configuration";
        // An address that is no URL is turned away before the builder runs. The other two problem
        // rows get their error from the builder itself, so the count is not zero for them.
        if (c.problem->kind() == ConfigError::Kind::noBackendURL) {
            EXPECT_EQ(configurations, 0) << "no configuration without an address";
        }
        return;
    }
    ASSERT_TRUE(phase->isReady());
    EXPECT_EQ(phase->configProblem(), nullptr);
    TessaryModel* model = phase->model();
    ASSERT_NE(model, nullptr);
    // The text is trimmed once, by the information list's reader, and used as it is.
    EXPECT_EQ(configuredWith, QStringLiteral("http://127.0.0.1:9/api"));
    // accountURL is an optional, so this also fails when the account callback was not reached.
    EXPECT_EQ(accountURL, QUrl(QStringLiteral("http://127.0.0.1:9/api")));
    // Rebuilt from the recorded address, so a field that changed on its way into the model would
    // show up as a difference.
    EXPECT_TRUE(model->config() == quietProduct(configuredWith));
    ASSERT_NE(madeAccount, nullptr);
    EXPECT_EQ(model->account(), madeAccount) << "the model holds the controller loading built";
    EXPECT_NE(model->pipeline(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppStateLoadTest,
    ::testing::Values(LoadCase { "noValue", std::nullopt, Builder::product, std::nullopt, true },
        LoadCase { "notText", QJsonValue(42), Builder::product, std::nullopt, true },
        LoadCase { "blank", QJsonValue(QStringLiteral(" \n\t ")), Builder::product, std::nullopt, true },
        LoadCase { "unexpanded", QJsonValue(QStringLiteral("$(X)")), Builder::product, std::nullopt, true },
        LoadCase { "notAURL", QJsonValue(QStringLiteral("http://bad host/")), Builder::product,
            ConfigError::noBackendURL() },
        LoadCase { "configError", QJsonValue(QStringLiteral("https://api.example.com")), Builder::configError,
            badModel() },
        LoadCase { "otherError", QJsonValue(QStringLiteral("https://api.example.com")), Builder::otherError,
            ConfigError::invalidJSON(QStringLiteral("the disk went away")) },
        LoadCase { "valid", QJsonValue(QStringLiteral("  http://127.0.0.1:9/api \n")), Builder::product,
            std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

using AppStateCreateTest = AppStateLoadTest;

// A plain test on the parameterised fixture. That works as long as nothing it runs calls
// GetParam(), so the cases are built by hand here.
TEST_F(AppStateCreateTest, TheStateKeepsWhatLoadingGave)
{
    LoadCase ready { "valid", QJsonValue(QStringLiteral("http://127.0.0.1:9")), Builder::product,
        std::nullopt };
    std::optional<std::unique_ptr<AppState>> state
        = test::runUntilDone(AppState::create(loading(ready)), 20s);
    // Two layers can be empty, the optional around the result and the pointer inside it, and both
    // are checked before the phase is read.
    ASSERT_TRUE(state && *state);
    ASSERT_TRUE((*state)->phase().isReady());
    EXPECT_EQ((*state)->phase().model()->account(), madeAccount);

    LoadCase broken { "notAURL", QJsonValue(QStringLiteral("http://bad host/")), Builder::product,
        ConfigError::noBackendURL() };
    // The fixture's fields still hold what the first load recorded, so the checks after this one
    // look at the phase alone.
    std::optional<std::unique_ptr<AppState>> problem
        = test::runUntilDone(AppState::create(loading(broken)), 20s);
    ASSERT_TRUE(problem && *problem);
    ASSERT_NE((*problem)->phase().configProblem(), nullptr);
    EXPECT_EQ(*(*problem)->phase().configProblem(), ConfigError::noBackendURL());
    EXPECT_EQ((*problem)->phase().model(), nullptr);
}

// --- the launch line -------------------------------------------------------------------------------

TEST(TessaryAppLaunchLineTest, NamesVersionBuildPidAndTheLog)
{
    // Without a log path the line says in words that standard error was not redirected.
    EXPECT_EQ(TessaryApp::launchLine(QStringLiteral("2.1"), QStringLiteral("7"), 813, std::nullopt),
        QStringLiteral("=== Parlanta launch 2.1 (7), pid 813, log: stderr not redirected ==="));
    // A question mark is what infoText gives for a missing entry, so a list without either entry
    // yields "? (?)".
    EXPECT_EQ(
        TessaryApp::launchLine(QStringLiteral("?"), QStringLiteral("?"), 4, QStringLiteral("/h/app.log")),
        QStringLiteral("=== Parlanta launch ? (?), pid 4, log: /h/app.log ==="));
}

// An information list and the two texts infoText should read from it.
struct InfoCase {
    const char* name;
    QJsonObject info;
    QString version;
    QString build;
};

void PrintTo(const InfoCase& c, std::ostream* os)
{
    *os << c.name;
}

class TessaryAppInfoTest : public ::testing::TestWithParam<InfoCase> { };

TEST_P(TessaryAppInfoTest, MissingOrNonTextEntriesAreAQuestionMark)
{
    const InfoCase& c = GetParam();
    EXPECT_EQ(TessaryApp::infoText(c.info, TessaryApp::shortVersionKey), c.version);
    EXPECT_EQ(TessaryApp::infoText(c.info, TessaryApp::buildNumberKey), c.build);
}

// An absent key, a number, null and an array all read as "?"; the number 2.1 is not converted to
// "2.1". An empty text is still a text and comes back empty, which keeps it apart from a missing
// entry.
INSTANTIATE_TEST_SUITE_P(Cases, TessaryAppInfoTest,
    ::testing::Values(
        InfoCase {
            "both", { { "CFBundleShortVersionString", "2.1" }, { "CFBundleVersion", "7" } }, "2.1", "7" },
        InfoCase { "none", {}, "?", "?" },
        InfoCase { "numbers", { { "CFBundleShortVersionString", 2.1 }, { "CFBundleVersion", 7 } }, "?", "?" },
        InfoCase { "nullAndList",
            { { "CFBundleShortVersionString", QJsonValue() }, { "CFBundleVersion", QJsonArray { "7" } } },
            "?", "?" },
        InfoCase {
            "emptyText", { { "CFBundleShortVersionString", "" }, { "CFBundleVersion", "" } }, "", "" }),
    [](const auto& info) { return std::string(info.param.name); });

// The build configures the list: the project version, and the build number only when one was given.
QString compiledBuild()
{
    // A build without a number leaves the entry out of the list, and infoText reads a missing
    // entry as a question mark.
    const QString given = QStringLiteral(TESSARY_EXPECTED_BUILD);
    return given.isEmpty() ? QStringLiteral("?") : given;
}

TEST(TessaryAppInfoTest, TheCompiledInListCarriesTheProjectVersionAndTheBuildWhenGiven)
{
    const QJsonObject info = BundledBackend::mainInfo();
    EXPECT_EQ(
        TessaryApp::infoText(info, TessaryApp::shortVersionKey), QStringLiteral(TESSARY_EXPECTED_VERSION));
    EXPECT_EQ(TessaryApp::infoText(info, TessaryApp::buildNumberKey), compiledBuild());
    // A build number that was not given has to be absent, not present and empty: infoText would
    // return the empty text for the latter, and the launch line would show "()" instead of "(?)".
    EXPECT_EQ(info.contains(TessaryApp::buildNumberKey), !QStringLiteral(TESSARY_EXPECTED_BUILD).isEmpty());
}

// A whole process sets up its logging; the test chooses its standard error.
struct ChildCase {
    const char* name;
    // True sends the child's standard error to the null device, and the child is expected to open
    // its log file. False leaves a pipe that the test reads.
    bool stderrOnNullDevice;
    std::optional<QByteArray> info; // nothing: the compiled-in list
    // Version and build expected in the launch line; they are not passed to the child.
    QString version;
    QString build;
};

void PrintTo(const ChildCase& c, std::ostream* os)
{
    *os << c.name;
}

class TessaryAppChildTest : public test::TempDirTest, public ::testing::WithParamInterface<ChildCase> { };

TEST_P(TessaryAppChildTest, WritesTheLaunchLineWhereStandardErrorGoes)
{
    const ChildCase& c = GetParam();
    const QString home = path(QStringLiteral("home"));
    // The child is given this folder as its home, so the log it may create stays inside the test's
    // folder.
    ASSERT_TRUE(QDir().mkpath(home));
    QProcess child;
    if (c.stderrOnNullDevice)
        child.setStandardErrorFile(QProcess::nullDevice());
    // The first argument is the home folder, the second the information list as JSON. Leaving the
    // second out is how a case asks for the compiled-in list.
    QStringList arguments { home };
    if (c.info)
        arguments << QString::fromUtf8(*c.info);
    child.start(QStringLiteral(TESSARY_LAUNCHCHILD_PATH), arguments);
    ASSERT_TRUE(child.waitForStarted(20000)) << child.errorString().toStdString();
    // Read while the child is known to have started, because QProcess gives 0 once no process is
    // running and the expected line needs the real number.
    const qint64 pid = child.processId();
    ASSERT_TRUE(child.waitForFinished(20000)) << child.errorString().toStdString();
    // Checked before the exit code, which has no meaning after a crash.
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);

    const QString log = QDir::toNativeSeparators(AppLogFile::url(home));
    // On standard output the child says where its log went: the path of the file, or "not
    // redirected".
    const QByteArray reported = child.readAllStandardOutput().trimmed();
    QByteArray written;
    // Stays empty for a pipe, which makes the expected line say that standard error was not
    // redirected.
    std::optional<QString> logPath;
    if (c.stderrOnNullDevice) {
        EXPECT_EQ(reported, QFile::encodeName(log));
        // Taken from what the child reported, which the check above has already tied to the
        // expected path.
        logPath = QString::fromLocal8Bit(reported);
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no log at " << log.toStdString();
        written = file.readAll();
    } else {
        EXPECT_EQ(reported, QByteArray("not redirected"));
        // With a pipe the messages must go there alone, and no log file may appear in the home
        // folder.
        EXPECT_FALSE(QFileInfo::exists(log));
        written = child.readAllStandardError();
    }
    const QList<QByteArray> lines = written.split('\n');
    // Guards the two at() calls below. Two messages that each end in a newline split into three
    // parts, the last one empty.
    ASSERT_GE(lines.size(), 2) << written.toStdString();
    // Each line is "<timestamp> <message>".
    const QByteArray expected = TessaryApp::launchLine(c.version, c.build, pid, logPath).toUtf8();
    // Drops everything up to the first space and compares the rest, so "<timestamp> === ..." is
    // compared from "===" on. This needs a timestamp without a space in it.
    EXPECT_EQ(lines.at(0).mid(lines.at(0).indexOf(' ') + 1), expected) << written.toStdString();
    EXPECT_TRUE(lines.at(1).endsWith(" [child] verbose is on"))
        << "verbose logging is on: " << written.toStdString();
}

// The first two rows use the same list and differ in where standard error goes, so their launch
// lines differ in the log part: a path in one, "stderr not redirected" in the other.
INSTANTIATE_TEST_SUITE_P(Cases, TessaryAppChildTest,
    ::testing::Values(
        ChildCase { "nullDeviceNamesItsLogPath", true,
            QByteArray(R"({"CFBundleShortVersionString":"2.1","CFBundleVersion":"7"})"), "2.1", "7" },
        ChildCase { "pipeIsNotRedirected", false,
            QByteArray(R"({"CFBundleShortVersionString":"2.1","CFBundleVersion":"7"})"), "2.1", "7" },
        ChildCase { "noEntries", false, QByteArray("{}"), "?", "?" },
        ChildCase { "compiledInList", true, std::nullopt, TESSARY_EXPECTED_VERSION, compiledBuild() }),
    [](const auto& info) { return std::string(info.param.name); });

// --- the platform plugin ---------------------------------------------------------------------------

struct PlatformCase {
    const char* name;
    // The inputs in the order platformOverride takes them: the platform the user chose, the
    // session type, the Wayland display and the X display. An empty value stands for one that is
    // not set.
    QByteArray chosen, sessionType, waylandDisplay, display;
    // The plugin to force, or nothing when the platform is left as it is.
    std::optional<QByteArray> expected;
};

void PrintTo(const PlatformCase& c, std::ostream* os)
{
    *os << c.name;
}

class TessaryAppPlatformTest : public ::testing::TestWithParam<PlatformCase> { };

TEST_P(TessaryAppPlatformTest, XWaylandOnAWaylandSessionUnlessTheUserChose)
{
    const PlatformCase& c = GetParam();
    EXPECT_EQ(TessaryApp::platformOverride(c.chosen, c.sessionType, c.waylandDisplay, c.display), c.expected);
}

// Either sign of Wayland is enough, the session type or the display name, but an X display has to
// exist too: noXServer has both signs and an empty X display, and expects no override. A platform
// the user chose wins even when the other inputs match the first row.
INSTANTIATE_TEST_SUITE_P(Cases, TessaryAppPlatformTest,
    ::testing::Values(PlatformCase { "waylandSessionWithX", "", "wayland", "wayland-0", ":0", "xcb" },
        PlatformCase { "waylandDisplayOnly", "", "", "wayland-0", ":1", "xcb" },
        PlatformCase { "sessionTypeOnly", "", "wayland", "", ":0", "xcb" },
        PlatformCase { "noXServer", "", "wayland", "wayland-0", "", std::nullopt },
        PlatformCase { "userChose", "wayland", "wayland", "wayland-0", ":0", std::nullopt },
        PlatformCase { "x11Session", "", "x11", "", ":0", std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

// --- the wiring ------------------------------------------------------------------------------------

namespace wiring {

using namespace tessary::test;

TEST_F(AppStateWiringTest, BuildsTheGateFirstThenTheModelThenThePanel)
{
    make({});
    // calls lists what was asked for, in order. The exact comparison also rules out a "request"
    // entry, the one the authorisation cases count.
    EXPECT_EQ(calls, (QStringList { QStringLiteral("gate"), QStringLiteral("model") }));
    ASSERT_NE(overlay(), nullptr);
    ASSERT_NE(hotkeys(), nullptr);
    EXPECT_FALSE(overlay()->isVisible()) << "the panel is installed hidden";
    EXPECT_EQ(overlay()->panel()->findChild<HintsView*>(), nullptr) << "its content waits for a first show";
    EXPECT_TRUE(gate()->isOpen());
    EXPECT_FALSE(hotkeys()->isSuspended());
}

// The first four values after the name are the situation passed to make(), the last three what has
// to follow from it. authorized and suspended are separate results: a signed-in user without the
// access grant is authorised, yet the hotkeys stay suspended.
struct AuthorizationCase {
    const char* name;
    bool ready;
    bool signedIn;
    bool updateRequired;
    bool granted;
    bool authorized;
    bool suspended;
    int requests;
};

void PrintTo(const AuthorizationCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppStateAuthorizationTest : public AppStateWiringTest,
                                  public ::testing::WithParamInterface<AuthorizationCase> { };

TEST_P(AppStateAuthorizationTest, SignedInWithoutARequiredUpdateIsAuthorised)
{
    const AuthorizationCase& c = GetParam();
    make({ c.ready, c.signedIn, c.updateRequired, c.granted, false });
    EXPECT_EQ(gate()->isAuthorized(), c.authorized);
    // Access is asked for once, when the user is authorised but has not granted it. A signed-out
    // user, a required update or a broken configuration leads to no request.
    EXPECT_EQ(calls.count(QStringLiteral("request")), c.requests);
    // Without a ready phase there is neither panel nor hotkeys, and the checks further down would
    // dereference null.
    if (!c.ready) {
        EXPECT_EQ(overlay(), nullptr);
        EXPECT_EQ(hotkeys(), nullptr);
        return;
    }
    ASSERT_NE(hotkeys(), nullptr);
    EXPECT_EQ(hotkeys()->isSuspended(), c.suspended);
    EXPECT_FALSE(overlay()->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Cases, AppStateAuthorizationTest,
    ::testing::Values(AuthorizationCase { "configProblem", false, true, false, false, false, true, 0 },
        AuthorizationCase { "signedOut", true, false, false, false, false, true, 0 },
        AuthorizationCase { "updateRequired", true, true, true, false, false, true, 0 },
        AuthorizationCase { "signedInWithoutAccess", true, true, false, false, true, true, 1 },
        AuthorizationCase { "signedInWithAccess", true, true, false, true, true, false, 0 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppStateWiringTest, AccessGrantedLaterBringsTheHotkeysBackButNotThePanel)
{
    // Signed in but without access, so the gate starts closed and the hotkeys suspended.
    make({ .granted = false });
    ASSERT_TRUE(hotkeys()->isSuspended());
    ASSERT_TRUE(tick);
    granted = true;
    // Changing granted has no effect by itself; the gate learns of it when tick runs, which the
    // test calls by hand so as not to wait for real time.
    tick();
    // The gate opens within the tick itself, while the hotkeys follow a turn later.
    EXPECT_TRUE(gate()->isOpen());
    spinFor(std::chrono::milliseconds(10)); // the gate is applied on a later turn
    EXPECT_FALSE(hotkeys()->isSuspended());
    EXPECT_FALSE(overlay()->isVisible());
}

TEST_F(AppStateWiringTest, SignOutHidesTheShownPanelAndSuspendsTheHotkeys)
{
    make({});
    state->showHints();
    ASSERT_TRUE(overlay()->isVisible());
    // Fatal, since a sign-out that failed would make the checks below say nothing about the
    // wiring.
    ASSERT_TRUE(signOut());
    spinFor(std::chrono::milliseconds(10));
    EXPECT_FALSE(gate()->isAuthorized());
    EXPECT_FALSE(overlay()->isVisible());
    EXPECT_TRUE(hotkeys()->isSuspended());
}

TEST_F(AppStateWiringTest, ARequiredUpdateWithdrawsTheAuthorisation)
{
    make({});
    ASSERT_TRUE(gate()->isAuthorized());
    // Here the demand reaches a running, authorised state; the updateRequired row covers one that
    // is in place from the start.
    model()->account()->requireUpdate(std::nullopt);
    spinFor(std::chrono::milliseconds(10));
    EXPECT_FALSE(gate()->isAuthorized());
    EXPECT_TRUE(hotkeys()->isSuspended());
}

TEST_F(AppStateWiringTest, ShowHintsDoesNothingWhileTheGateIsClosed)
{
    make({ .signedIn = false });
    state->showHints();
    EXPECT_FALSE(overlay()->isVisible());
    // The model exists while signed out, so its pipeline can be asked. A show that went past the
    // gate would have started it.
    EXPECT_FALSE(model()->pipeline()->isListening());
}

TEST_F(AppStateWiringTest, ShowHintsShowsThePanelAndStartsListening)
{
    make({});
    state->showHints();
    EXPECT_TRUE(overlay()->isVisible());
    EXPECT_TRUE(model()->pipeline()->isListening())
        << model()->message().toStdString() << " / "
        << model()->pipeline()->listeningUnavailableReason().value_or(QString()).toStdString();
}

TEST_F(AppStateWiringTest, ClosingWhileListeningHidesAtOnceAndStopsInTheBackground)
{
    make({});
    state->showHints();
    ASSERT_TRUE(model()->pipeline()->isListening());
    state->closeHints();
    // Checked without a turn of the event loop in between: the panel has to be gone on return,
    // while the end of the listening run is waited for.
    EXPECT_FALSE(overlay()->isVisible());
    EXPECT_TRUE(waitFor([&] { return !model()->pipeline()->isListening(); }));

    // Idle: it only hides.
    overlay()->show();
    // The panel was shown directly and not through showHints(), so nothing is listening when it
    // closes.
    state->closeHints();
    EXPECT_FALSE(overlay()->isVisible());
    EXPECT_FALSE(model()->pipeline()->isListening());
}

// The panel's content is built at its first show, by whichever way comes first, or ahead of it once the
// first window is on screen; what happened before (a screenshot, a listening run started by its hotkey)
// is on it, and its buttons reach the controller and the state as a view built at once did.
struct FirstPanelCase {
    // One way to bring up the panel. It runs when a screenshot and a listening run already exist
    // but the panel's content does not.
    const char* name;
    std::function<void(AppState&, OverlayWindowController&)> bringOnScreen;
};

void PrintTo(const FirstPanelCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppStateFirstPanelTest : public AppStateWiringTest,
                               public ::testing::WithParamInterface<FirstPanelCase> { };

TEST_P(AppStateFirstPanelTest, ShowsWhatHappenedBeforeItWasBuilt)
{
    make({});
    // The capture and the listening run both happen with no view there to be told of them, so the
    // view has to read the current state when it is built.
    ASSERT_TRUE(runUntilDone(model()->captureFullScreen(false)));
    overlay()->onAction(OverlayHotkeyAction::toggleListening);
    ASSERT_TRUE(model()->pipeline()->isListening());
    ASSERT_EQ(overlay()->panel()->findChild<HintsView*>(), nullptr);

    GetParam().bringOnScreen(*state, *overlay());
    EXPECT_TRUE(overlay()->isVisible());
    auto* view = overlay()->panel()->findChild<HintsView*>();
    ASSERT_NE(view, nullptr);
    // Building ahead and then showing must not create a second view; this would then find 2.
    ASSERT_EQ(overlay()->panel()->findChildren<HintsView*>().size(), 1);
    // One thumbnail for the capture made earlier, and the pause symbol because the run is already
    // going.
    EXPECT_EQ(view->thumbnails().size(), 1);
    EXPECT_EQ(view->listenToggle()->symbol(), QStringLiteral("pause.fill"));
    EXPECT_TRUE(hotkeys()->windowVisibleState());

    // The buttons of a view built late need their connections too: two clicks on collapse go there
    // and back, and the close button hides the panel and ends the run.
    view->collapseButton()->click();
    EXPECT_TRUE(overlay()->collapseState()->isCollapsed());
    view->collapseButton()->click();
    EXPECT_FALSE(overlay()->collapseState()->isCollapsed());
    view->closeButton()->click();
    EXPECT_FALSE(overlay()->isVisible());
    EXPECT_TRUE(waitFor([&] { return !model()->pipeline()->isListening(); })) << "a close stops the run";
}

// The toggle hotkey goes to the controller without passing through AppState, so building the
// content cannot depend on showHints() alone.
INSTANTIATE_TEST_SUITE_P(Ways, AppStateFirstPanelTest,
    ::testing::Values(
        FirstPanelCase { "menuItem", [](AppState& s, OverlayWindowController&) { s.showHints(); } },
        FirstPanelCase { "toggleHotkey", [](AppState&, OverlayWindowController& c) { c.toggleCollapsed(); } },
        FirstPanelCase { "builtAheadThenShown",
            [](AppState& s, OverlayWindowController& c) {
                s.buildHints();
                EXPECT_FALSE(c.isVisible()) << "building ahead shows nothing";
                // A fatal assertion leaves just this lambda; the test itself goes on and then
                // fails because the panel is not visible.
                ASSERT_NE(c.panel()->findChild<HintsView*>(), nullptr);
                s.showHints();
            } }),
    [](const auto& info) { return std::string(info.param.name); });

// What the first window does not show waits for it to be on screen, then comes without a show of its own.
TEST_F(AppStateWiringTest, ThePanelAndTheWorkspaceAreBuiltOnceTheFirstWindowIsOnScreen)
{
    make({});
    const std::unique_ptr<QMainWindow> window = TessaryApp::makeMainWindow(*state);
    TessaryApp::buildHiddenPartsOnceShown(*window, *state);
    // Gives anything queued too early the chance to run. Both parts still have to be missing,
    // because the window has not been shown yet.
    spinFor(20ms);
    EXPECT_EQ(overlay()->panel()->findChild<HintsView*>(), nullptr);
    EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("workspace")), nullptr);

    window->show();
    EXPECT_TRUE(waitFor([&] { return overlay()->panel()->findChild<HintsView*>() != nullptr; }));
    // Not waited for separately: once the panel's content exists, the workspace has to exist as
    // well.
    EXPECT_NE(window->findChild<QWidget*>(QStringLiteral("workspace")), nullptr);
    EXPECT_FALSE(overlay()->isVisible());
    auto* root = window->findChild<RootView*>();
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->mainPage(), nullptr);
    // Building the workspace must not switch to it; the home page stays the current one.
    EXPECT_EQ(root->mainPage()->gateContent()->currentWidget(), root->mainPage()->homePage());
}

TEST_F(AppStateWiringTest, EveryReportedHideRaisesTheDismissTokenAndNothingElseDoes)
{
    make({});
    // The token goes from 0 to 1 with hide() and to 2 with the close button. Shows and the hide
    // around a capture leave it as it is.
    HintsCommands* commands = model()->hintsCommands();

    overlay()->show();
    auto* view = overlay()->panel()->findChild<HintsView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(commands->dismissToken(), 0) << "a show adds nothing";
    EXPECT_TRUE(hotkeys()->windowVisibleState());
    overlay()->hide();
    EXPECT_EQ(commands->dismissToken(), 1);
    EXPECT_FALSE(hotkeys()->windowVisibleState());

    overlay()->show();
    view->closeButton()->click();
    EXPECT_FALSE(overlay()->isVisible());
    EXPECT_EQ(commands->dismissToken(), 2) << "the close button";

    overlay()->show();
    ASSERT_TRUE(runUntilDone(model()->captureFullScreen(false)));
    // One entry for one shot, noting that the panel was not visible when it was taken.
    EXPECT_EQ(panelSeenByCapture, (QList<bool> { false }));
    EXPECT_TRUE(overlay()->isVisible()) << "restored after the shot";
    EXPECT_EQ(commands->dismissToken(), 2) << "a capture hide is not reported";
}

TEST_F(AppStateWiringTest, TheControllerCallbacksReachTheModel)
{
    make({});
    // The tests call these callbacks directly, so no key has to be registered or pressed.
    ASSERT_TRUE(overlay()->onAction);
    ASSERT_TRUE(runUntilDone(model()->captureFullScreen(false)));
    ASSERT_EQ(model()->screenshots().size(), 1);
    overlay()->onAction(OverlayHotkeyAction::removeLastScreenshot);
    EXPECT_TRUE(model()->screenshots().isEmpty());

    overlay()->onAction(OverlayHotkeyAction::toggleListening);
    EXPECT_TRUE(model()->pipeline()->isListening());
    overlay()->onAction(OverlayHotkeyAction::toggleListening);
    // The second toggle begins the stop, which ends on a later turn, unlike the start checked
    // right after its call.
    EXPECT_TRUE(waitFor([&] { return !model()->pipeline()->isListening(); }));

    // The full-screen hotkey starts a capture in the background.
    overlay()->onCaptureFullScreen();
    // The list was emptied by the removal above, so the one screenshot waited for next has to come
    // from this call.
    EXPECT_TRUE(model()->screenshots().isEmpty()) << "nothing runs inline";
    EXPECT_TRUE(waitFor([&] { return model()->screenshots().size() == 1; }));

    // The toggle hotkey showing a hidden panel counts as the user's show.
    model()->setHotkeysHintVisible(false);
    overlay()->onShownByUser();
    EXPECT_TRUE(model()->hotkeysHintVisible());
}

TEST_F(AppStateWiringTest, TheSummarySetsTheOverlayErrorAndAnEmptyOneClearsIt)
{
    make({});
    ASSERT_TRUE(hotkeys()->onSummary);
    hotkeys()->onSummary(QStringLiteral("Ctrl+B is taken"));
    EXPECT_EQ(model()->overlayError(), QStringLiteral("Ctrl+B is taken"));
    hotkeys()->onSummary(std::nullopt);
    EXPECT_EQ(model()->overlayError(), std::nullopt);
}

// The preference, whether the panel is up beforehand, and whether the capture should see it. It is
// seen only when it is shown and the preference is off.
struct AreaCase {
    const char* name;
    bool hideFromSharing;
    bool panelShown;
    bool seenByCapture;
};

void PrintTo(const AreaCase& c, std::ostream* os)
{
    *os << c.name;
}

class AppStateAreaCaptureTest : public AppStateWiringTest, public ::testing::WithParamInterface<AreaCase> { };

TEST_P(AppStateAreaCaptureTest, ThePreferenceHidesThePanelForTheSelectionAndRestoresIt)
{
    const AreaCase& c = GetParam();
    make({});
    overlay()->setHideFromScreenSharing(c.hideFromSharing);
    if (c.panelShown)
        overlay()->show();
    ASSERT_TRUE(runUntilDone(model()->captureScreenshot()));
    EXPECT_EQ(panelSeenByCapture, (QList<bool> { c.seenByCapture }));
    EXPECT_EQ(overlay()->isVisible(), c.panelShown) << "as it was before";
    // Hiding the panel for the selection is not a dismissal by the user, so the token stays at 0.
    EXPECT_EQ(model()->hintsCommands()->dismissToken(), 0);
}

// With the preference on, a shown panel is hidden during the selection and is back afterwards.
// panelHidden also has the capture see nothing, but there the panel must stay hidden instead of
// being shown by the restoring step.
INSTANTIATE_TEST_SUITE_P(Cases, AppStateAreaCaptureTest,
    ::testing::Values(AreaCase { "preferenceOn", true, true, false },
        AreaCase { "preferenceOff", false, true, true }, AreaCase { "panelHidden", true, false, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppStateWiringTest, PanelAndHotkeyChangesAreAnnouncedAsTheStatesOwn)
{
    make({});
    int changes = 0;
    QObject::connect(state.get(), &AppState::changed, state.get(), [&] { ++changes; });
    // Flips the current value, since setting the value already in place need not announce
    // anything.
    overlay()->setAlwaysOnTop(!overlay()->alwaysOnTop());
    EXPECT_GE(changes, 1);
    const int afterPanel = changes;
    hotkeys()->setEnabled(!hotkeys()->isEnabled());
    // Compared with the count after the panel's change, so the hotkeys have to add an announcement
    // of their own.
    EXPECT_GT(changes, afterPanel);
}

// --- "--replace N" --------------------------------------------------------------------------------

struct ReplaceCase {
    const char* name;
    QStringList arguments;
    // Nothing when the arguments name no process that can be taken over from.
    std::optional<qint64> expected;
};

void PrintTo(const ReplaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class TessaryAppReplaceTest : public ::testing::TestWithParam<ReplaceCase> { };

TEST_P(TessaryAppReplaceTest, ReadsTheProcessToTakeOverFrom)
{
    EXPECT_EQ(TessaryApp::replacedProcess(GetParam().arguments), GetParam().expected);
}

// The number has to follow "--replace", be positive and differ from this process's own: "4242"
// gives 4242, while "x1", "0" and "-1" give nothing. A process told to wait for its own end would
// sit out the whole limit.
INSTANTIATE_TEST_SUITE_P(Cases, TessaryAppReplaceTest,
    ::testing::Values(ReplaceCase { "given", { "app", "--replace", "4242" }, 4242 },
        ReplaceCase { "none", { "app" }, std::nullopt },
        ReplaceCase { "noNumber", { "app", "--replace" }, std::nullopt },
        ReplaceCase { "notANumber", { "app", "--replace", "x1" }, std::nullopt },
        ReplaceCase { "zero", { "app", "--replace", "0" }, std::nullopt },
        ReplaceCase { "negative", { "app", "--replace", "-1" }, std::nullopt },
        ReplaceCase { "itself", { "app", "--replace", QString::number(::getpid()) }, std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TessaryAppReplaceWaitTest, ReturnsWhenTheProcessEndsAndGivesUpAtTheLimit)
{
    QProcess child;
    // Sleeps far longer than the waits below, so the child is still running for the first check
    // and ends through kill().
    child.start(QStringLiteral("sleep"), { QStringLiteral("30") });
    ASSERT_TRUE(child.waitForStarted(5000));
    const qint64 pid = child.processId();
    EXPECT_FALSE(TessaryApp::waitForProcessEnd(pid, std::chrono::milliseconds(30)));
    child.kill();
    // Ended but not yet reaped by its parent still counts as ended.
    EXPECT_TRUE(TessaryApp::waitForProcessEnd(pid, std::chrono::seconds(5)));
    // Lets QProcess collect the ended child. The last check then covers a process that is gone
    // altogether, after the one that had ended but was still waiting to be collected.
    child.waitForFinished(5000);
    EXPECT_TRUE(TessaryApp::waitForProcessEnd(pid, std::chrono::seconds(5)));
}

} // namespace wiring
