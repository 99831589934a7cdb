#include "TessaryUI/TessaryApp.h"
#include "Account/AccountServices.h"
#include "Core/AppLogFile.h"
#include "InterviewPipeline/InterviewPipeline.h"
#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

// --- loading ---------------------------------------------------------------------------------------

enum class Builder { product, configError, otherError };

struct LoadCase {
    const char* name;
    std::optional<QJsonValue> address; // nothing: no entry at all
    Builder builder;
    // Nothing: ready with a model.
    std::optional<ConfigError> problem;
};

void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.name;
}

ConfigError badModel()
{
    return ConfigError::invalid(QStringLiteral("llm.model"), QStringLiteral("must not be empty"));
}

// The product configuration of an address, minus what would open files or capture audio in a test.
AppConfig quietProduct(const QString& address)
{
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
        TempDirTest::SetUp();
        saved_ = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(path(QStringLiteral("data"))));
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", saved_); }

    // The loading inputs of a case; counts what loading called.
    AppState::Loading loading(const LoadCase& c)
    {
        AppState::Loading l;
        l.info = QJsonObject();
        if (c.address)
            l.info.insert(BundledBackend::infoPlistKey, *c.address);
        const Builder builder = c.builder;
        l.configuration = [this, builder](const QString& address) {
            ++configurations;
            configuredWith = address;
            if (builder == Builder::configError)
                throw badModel();
            if (builder == Builder::otherError)
                throw std::runtime_error("the disk went away");
            return quietProduct(address);
        };
        l.account = [this](const QUrl& url) {
            accountURL = url;
            auto controller = AccountServices::makeController(url);
            madeAccount = controller.get();
            return controller;
        };
        return l;
    }

    QByteArray saved_;
    int configurations = 0;
    QString configuredWith;
    std::optional<QUrl> accountURL;
    AccountController* madeAccount = nullptr;
};

TEST_P(AppStateLoadTest, GivesTheModelOrTheConfigurationProblem)
{
    const LoadCase& c = GetParam();
    std::optional<AppState::Phase> phase = test::runUntilDone(AppState::load(loading(c)), 20s);
    ASSERT_TRUE(phase);

    if (c.problem) {
        ASSERT_FALSE(phase->isReady());
        EXPECT_EQ(phase->model(), nullptr);
        ASSERT_NE(phase->configProblem(), nullptr);
        EXPECT_EQ(*phase->configProblem(), *c.problem) << phase->configProblem()->message().toStdString();
        EXPECT_EQ(madeAccount, nullptr) << "no account controller without a configuration";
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
    EXPECT_EQ(accountURL, QUrl(QStringLiteral("http://127.0.0.1:9/api")));
    EXPECT_TRUE(model->config() == quietProduct(configuredWith));
    ASSERT_NE(madeAccount, nullptr);
    EXPECT_EQ(model->account(), madeAccount) << "the model holds the controller loading built";
    EXPECT_NE(model->pipeline(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppStateLoadTest,
    ::testing::Values(LoadCase { "noValue", std::nullopt, Builder::product, ConfigError::noBackendURL() },
        LoadCase { "notText", QJsonValue(42), Builder::product, ConfigError::noBackendURL() },
        LoadCase {
            "blank", QJsonValue(QStringLiteral(" \n\t ")), Builder::product, ConfigError::noBackendURL() },
        LoadCase {
            "unexpanded", QJsonValue(QStringLiteral("$(X)")), Builder::product, ConfigError::noBackendURL() },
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

TEST_F(AppStateCreateTest, TheStateKeepsWhatLoadingGave)
{
    LoadCase ready { "valid", QJsonValue(QStringLiteral("http://127.0.0.1:9")), Builder::product,
        std::nullopt };
    std::optional<std::unique_ptr<AppState>> state
        = test::runUntilDone(AppState::create(loading(ready)), 20s);
    ASSERT_TRUE(state && *state);
    ASSERT_TRUE((*state)->phase().isReady());
    EXPECT_EQ((*state)->phase().model()->account(), madeAccount);

    LoadCase broken { "unexpanded", QJsonValue(QStringLiteral("$(TESSARY_BACKEND_URL)")), Builder::product,
        ConfigError::noBackendURL() };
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
    EXPECT_EQ(TessaryApp::launchLine(QStringLiteral("2.1"), QStringLiteral("7"), 813, std::nullopt),
        QStringLiteral("=== Parlanta launch 2.1 (7), pid 813, log: stderr not redirected ==="));
    EXPECT_EQ(
        TessaryApp::launchLine(QStringLiteral("?"), QStringLiteral("?"), 4, QStringLiteral("/h/app.log")),
        QStringLiteral("=== Parlanta launch ? (?), pid 4, log: /h/app.log ==="));
}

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
    const QString given = QStringLiteral(TESSARY_EXPECTED_BUILD);
    return given.isEmpty() ? QStringLiteral("?") : given;
}

TEST(TessaryAppInfoTest, TheCompiledInListCarriesTheProjectVersionAndTheBuildWhenGiven)
{
    const QJsonObject info = BundledBackend::mainInfo();
    EXPECT_EQ(
        TessaryApp::infoText(info, TessaryApp::shortVersionKey), QStringLiteral(TESSARY_EXPECTED_VERSION));
    EXPECT_EQ(TessaryApp::infoText(info, TessaryApp::buildNumberKey), compiledBuild());
    EXPECT_EQ(info.contains(TessaryApp::buildNumberKey), !QStringLiteral(TESSARY_EXPECTED_BUILD).isEmpty());
}

// A whole process sets up its logging; the test chooses its standard error.
struct ChildCase {
    const char* name;
    bool stderrOnNullDevice;
    std::optional<QByteArray> info; // nothing: the compiled-in list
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
    ASSERT_TRUE(QDir().mkpath(home));
    QProcess child;
    if (c.stderrOnNullDevice)
        child.setStandardErrorFile(QProcess::nullDevice());
    QStringList arguments { home };
    if (c.info)
        arguments << QString::fromUtf8(*c.info);
    child.start(QStringLiteral(TESSARY_LAUNCHCHILD_PATH), arguments);
    ASSERT_TRUE(child.waitForStarted(20000)) << child.errorString().toStdString();
    const qint64 pid = child.processId();
    ASSERT_TRUE(child.waitForFinished(20000)) << child.errorString().toStdString();
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);

    const QString log = QDir::toNativeSeparators(AppLogFile::url(home));
    const QByteArray reported = child.readAllStandardOutput().trimmed();
    QByteArray written;
    std::optional<QString> logPath;
    if (c.stderrOnNullDevice) {
        EXPECT_EQ(reported, QFile::encodeName(log));
        logPath = QString::fromLocal8Bit(reported);
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no log at " << log.toStdString();
        written = file.readAll();
    } else {
        EXPECT_EQ(reported, QByteArray("not redirected"));
        EXPECT_FALSE(QFileInfo::exists(log));
        written = child.readAllStandardError();
    }
    const QList<QByteArray> lines = written.split('\n');
    ASSERT_GE(lines.size(), 2) << written.toStdString();
    // Each line is "<timestamp> <message>".
    const QByteArray expected = TessaryApp::launchLine(c.version, c.build, pid, logPath).toUtf8();
    EXPECT_EQ(lines.at(0).mid(lines.at(0).indexOf(' ') + 1), expected) << written.toStdString();
    EXPECT_TRUE(lines.at(1).endsWith(" [child] verbose is on"))
        << "verbose logging is on: " << written.toStdString();
}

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
    QByteArray chosen, sessionType, waylandDisplay, display;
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

INSTANTIATE_TEST_SUITE_P(Cases, TessaryAppPlatformTest,
    ::testing::Values(PlatformCase { "waylandSessionWithX", "", "wayland", "wayland-0", ":0", "xcb" },
        PlatformCase { "waylandDisplayOnly", "", "", "wayland-0", ":1", "xcb" },
        PlatformCase { "sessionTypeOnly", "", "wayland", "", ":0", "xcb" },
        PlatformCase { "noXServer", "", "wayland", "wayland-0", "", std::nullopt },
        PlatformCase { "userChose", "wayland", "wayland", "wayland-0", ":0", std::nullopt },
        PlatformCase { "x11Session", "", "x11", "", ":0", std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
