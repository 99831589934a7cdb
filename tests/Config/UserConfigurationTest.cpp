#include "Config/ConfigError.h"
#include "Config/UserConfiguration.h"
#include "SentinelKey.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace tessary {
namespace {

using test::sentinelKey;

// A document with the sentinel key written in it as the main model's key.
QByteArray literalKeyDocument()
{
    return QStringLiteral(R"({"llm": {"base_url": "https://models.example/v1", "model": "m", "api_key": "%1"}})")
        .arg(sentinelKey)
        .toUtf8();
}

std::optional<ConfigError> loadError(const QString& path)
{
    try {
        (void)UserConfiguration::load(path, {}, {});
    } catch (const ConfigError& error) {
        return error;
    }
    return std::nullopt;
}

mode_t modeOf(const QString& path)
{
    struct stat st { };
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

class UserConfigurationTest : public test::TempDirTest {
public:
    // The configuration file's place inside the test's folder.
    QString configPath() const { return path(QStringLiteral("config/Interview Tessary/config.json")); }

    void writeFile(const QString& file, const QByteArray& bytes, mode_t mode = 0600)
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(out.write(bytes), bytes.size());
        out.close();
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), mode), 0);
    }

    // The names in the configuration's folder other than the file itself: a write leaves none.
    QStringList strayFiles() const
    {
        QStringList names = QDir(QFileInfo(configPath()).absolutePath())
                                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        names.removeAll(QStringLiteral("config.json"));
        return names;
    }
};

// --- where the file is ------------------------------------------------------------------------------

class ConfigHomeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = qgetenv("XDG_CONFIG_HOME");
        hadValue_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    }
    void TearDown() override
    {
        if (hadValue_)
            qputenv("XDG_CONFIG_HOME", saved_);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }

private:
    QByteArray saved_;
    bool hadValue_ = false;
};

TEST_F(ConfigHomeTest, PathFollowsAnAbsoluteConfigHomeOnly)
{
    const QString underHome = QDir::homePath() + QStringLiteral("/.config/Interview Tessary/config.json");
    const struct {
        const char* value; // null: unset
        QString expected;
    } cases[] = {
        { "/srv/conf", QStringLiteral("/srv/conf/Interview Tessary/config.json") },
        { "relative/conf", underHome },
        { "", underHome },
        { nullptr, underHome },
    };
    for (const auto& c : cases) {
        if (c.value)
            qputenv("XDG_CONFIG_HOME", c.value);
        else
            qunsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(UserConfiguration::path(), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(UserConfigurationTest, AnythingAtThePathCountsAsPresent)
{
    EXPECT_FALSE(UserConfiguration::isPresent(configPath()));
    const QString file = path(QStringLiteral("file.json"));
    writeFile(file, "{}");
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("folder"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("nowhere")), path(QStringLiteral("dangling"))));
    for (const char* name : { "file.json", "folder", "dangling" })
        EXPECT_TRUE(UserConfiguration::isPresent(path(QString::fromLatin1(name)))) << name;
}

TEST(UserConfigurationEnvironmentTest, ProcessEnvironmentFeedsEnvReferences)
{
    qputenv("TESSARY_TEST_CONFIG_KEY", sentinelKey.toUtf8());
    const ConfigEnvironment environment = UserConfiguration::processEnvironment();
    qunsetenv("TESSARY_TEST_CONFIG_KEY");
    EXPECT_TRUE(environment.value(QStringLiteral("TESSARY_TEST_CONFIG_KEY")) == sentinelKey);
    EXPECT_EQ(environment.value(QStringLiteral("HOME")), qEnvironmentVariable("HOME"));
}

// --- reading --------------------------------------------------------------------------------------

TEST_F(UserConfigurationTest, AGoodFileLoadsWithItsEnvironment)
{
    writeFile(configPath(),
        R"({"llm": {"base_url": "https://models.example/v1", "model": "m", "api_key": "env:MODEL_KEY"},
            "stt": {"provider": "deepgram", "api_key": "env:MODEL_KEY"}})");
    const AppConfig config = UserConfiguration::load(
        configPath(), ConfigEnvironment { { QStringLiteral("MODEL_KEY"), sentinelKey } }, {});
    ASSERT_TRUE(config.llm.apiKey);
    EXPECT_TRUE(config.llm.apiKey->value() == sentinelKey);
    ASSERT_TRUE(config.stt);
    EXPECT_EQ(config.stt->provider, STTProvider::deepgram);
    EXPECT_TRUE(config.warnings.isEmpty()) << config.warnings.join(u'\n').toStdString();
}

TEST_F(UserConfigurationTest, ABrokenDocumentFailsWithTheParsersError)
{
    writeFile(configPath(), R"({"llm": {"base_url": "https://models.example/v1"}})");
    const auto error = loadError(configPath());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ConfigError::Kind::invalid);
    EXPECT_EQ(error->field(), QStringLiteral("llm.model"));
}

struct BadFileCase {
    const char* name;
    // Puts the bad thing at `at`, given the test's folder.
    std::function<void(UserConfigurationTest&, const QString& at, const QString& folder)> make;
    ConfigError::Kind kind;
    const char* reasonPart; // in the reason (unreadable) or the message (others)
};

class UserConfigurationBadFileTest : public UserConfigurationTest,
                                     public ::testing::WithParamInterface<BadFileCase> { };

TEST_P(UserConfigurationBadFileTest, IsRefusedWithAReasonThatNamesTheFile)
{
    const BadFileCase& c = GetParam();
    c.make(*this, configPath(), path());
    if (HasFatalFailure())
        return;
    const auto error = loadError(configPath());
    ASSERT_TRUE(error) << "the file loaded";
    EXPECT_EQ(error->kind(), c.kind) << error->message().toStdString();
    EXPECT_TRUE(error->message().contains(QString::fromUtf8(c.reasonPart))) << error->message().toStdString();
    if (c.kind == ConfigError::Kind::unreadable || c.kind == ConfigError::Kind::notFound) {
        EXPECT_EQ(error->path(), configPath());
    }
    test::expectNoSentinel(error->message(), "the error");

    // An editor starting from the file meets the same refusal; only a missing file reads as empty.
    if (c.kind == ConfigError::Kind::notFound) {
        EXPECT_TRUE(UserConfiguration::readDocument(configPath()).isEmpty());
    } else if (c.kind != ConfigError::Kind::invalid || error->field().isEmpty()) {
        try {
            (void)UserConfiguration::readDocument(configPath());
            ADD_FAILURE() << "readDocument read it";
        } catch (const ConfigError& readError) {
            EXPECT_EQ(readError, *error);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UserConfigurationBadFileTest,
    ::testing::Values(
        BadFileCase { "absent", [](auto&, const QString&, const QString&) {}, ConfigError::Kind::notFound,
            "not found" },
        BadFileCase { "notJSON",
            [](UserConfigurationTest& t, const QString& at, const QString&) { t.writeFile(at, "{\"llm\": "); },
            ConfigError::Kind::invalidJSON, "syntax error" },
        BadFileCase { "aListAtTheTop",
            [](UserConfigurationTest& t, const QString& at, const QString&) { t.writeFile(at, "[{}]"); },
            ConfigError::Kind::invalid, "wrong value type" },
        BadFileCase { "notUTF8",
            [](UserConfigurationTest& t, const QString& at, const QString&) {
                t.writeFile(at, "{\"context\": {\"role\": \"caf\xE9\"}}");
            },
            ConfigError::Kind::unreadable, "not UTF-8 text" },
        BadFileCase { "aSymlinkToAGoodFile",
            [](UserConfigurationTest& t, const QString& at, const QString& folder) {
                const QString real = folder + QStringLiteral("/real.json");
                t.writeFile(real, literalKeyDocument());
                ASSERT_TRUE(QDir().mkpath(QFileInfo(at).absolutePath()));
                ASSERT_TRUE(QFile::link(real, at));
            },
            ConfigError::Kind::unreadable, "symbolic link" },
        BadFileCase { "aDanglingSymlink",
            [](UserConfigurationTest&, const QString& at, const QString& folder) {
                ASSERT_TRUE(QDir().mkpath(QFileInfo(at).absolutePath()));
                ASSERT_TRUE(QFile::link(folder + QStringLiteral("/nothing"), at));
            },
            ConfigError::Kind::unreadable, "symbolic link" },
        BadFileCase { "aFolder",
            [](UserConfigurationTest&, const QString& at, const QString&) { ASSERT_TRUE(QDir().mkpath(at)); },
            ConfigError::Kind::unreadable, "not a regular file" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserConfigurationTest, AFileOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    writeFile(configPath(), literalKeyDocument());
    ASSERT_EQ(::chown(QFile::encodeName(configPath()).constData(), 4242, 4242), 0);
    const auto error = loadError(configPath());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ConfigError::Kind::unreadable);
    EXPECT_TRUE(error->reason().contains(QStringLiteral("another user"))) << error->message().toStdString();
    EXPECT_THROW((void)UserConfiguration::readDocument(configPath()), ConfigError);
}

// --- the readable-by-others warning ---------------------------------------------------------------

struct ExposureCase {
    const char* name;
    QByteArray document;
    mode_t mode;
    bool warns;
};

class UserConfigurationExposureTest : public UserConfigurationTest,
                                      public ::testing::WithParamInterface<ExposureCase> { };

TEST_P(UserConfigurationExposureTest, WarnsOnlyOfAKeyWrittenInAFileOthersCanRead)
{
    const ExposureCase& c = GetParam();
    writeFile(configPath(), c.document, c.mode);
    const ConfigEnvironment environment { { QStringLiteral("MODEL_KEY"), sentinelKey } };
    const KeyringLookup keyring = [](const QString&) { return std::optional<QString>(sentinelKey); };
    const AppConfig config = UserConfiguration::load(configPath(), environment, keyring);
    const QStringList exposure = config.warnings.filter(QStringLiteral("can be read by other users"));
    if (!c.warns) {
        EXPECT_TRUE(exposure.isEmpty()) << exposure.join(u'\n').toStdString();
        return;
    }
    ASSERT_EQ(exposure.size(), 1) << config.warnings.join(u'\n').toStdString();
    EXPECT_TRUE(exposure.first().contains(QStringLiteral("chmod 600 \"") + configPath() + u'"'))
        << exposure.first().toStdString();
    for (const QString& warning : config.warnings)
        test::expectNoSentinel(warning, "a warning");
}

const QByteArray sttListWithLiteralSecondKey = QStringLiteral(
    R"({"llm": {"base_url": "https://models.example/v1", "model": "m"},
        "stt": [{"provider": "deepgram", "api_key": "env:MODEL_KEY"}, {"provider": "soniox", "api_key": "%1"}]})")
                                                   .arg(sentinelKey)
                                                   .toUtf8();

INSTANTIATE_TEST_SUITE_P(Cases, UserConfigurationExposureTest,
    ::testing::Values(ExposureCase { "literalReadableByAll", literalKeyDocument(), 0644, true },
        ExposureCase { "literalReadableByGroup", literalKeyDocument(), 0640, true },
        ExposureCase { "literalInASpeechItem", sttListWithLiteralSecondKey, 0604, true },
        ExposureCase { "literalPrivate", literalKeyDocument(), 0600, false },
        ExposureCase { "envReference",
            R"({"llm": {"base_url": "https://models.example/v1", "model": "m", "api_key": "env:MODEL_KEY"}})", 0644,
            false },
        ExposureCase { "fileReference",
            R"({"llm": {"base_url": "https://models.example/v1", "model": "m", "api_key": "file:/proc/version"},
                "question_detection": {"llm": {"base_url": "https://c.example", "model": "c", "api_key": "keyring:c"}}})",
            0644, false },
        ExposureCase { "keyringReference",
            R"({"llm": {"base_url": "https://models.example/v1", "model": "m", "api_key": "keyring:main"}})", 0644,
            false }),
    [](const auto& info) { return std::string(info.param.name); });

// --- writing --------------------------------------------------------------------------------------

QJsonObject sampleDocument()
{
    return QJsonObject { { QStringLiteral("llm"),
        QJsonObject { { QStringLiteral("base_url"), QStringLiteral("https://models.example/v1") },
            { QStringLiteral("model"), QStringLiteral("m") }, { QStringLiteral("api_key"), sentinelKey } } } };
}

TEST_F(UserConfigurationTest, AWriteMakesAPrivateFolderAndFileAndReadsBack)
{
    const mode_t previous = ::umask(0); // a permissive umask must not widen what is written
    UserConfiguration::writeDocument(configPath(), sampleDocument());
    ::umask(previous);

    EXPECT_EQ(modeOf(QFileInfo(configPath()).absolutePath()), mode_t(0700));
    EXPECT_EQ(modeOf(configPath()), mode_t(0600));
    EXPECT_EQ(UserConfiguration::readDocument(configPath()), sampleDocument());
    EXPECT_TRUE(contentsOf(configPath()).contains("\n    \"llm\": {")) << "not indented";
    EXPECT_TRUE(strayFiles().isEmpty()) << strayFiles().join(u' ').toStdString();

    // Written again, it replaces the old text and loads.
    QJsonObject changed = sampleDocument();
    changed.insert(QStringLiteral("context"), QJsonObject { { QStringLiteral("role"), QStringLiteral("SRE") } });
    UserConfiguration::writeDocument(configPath(), changed);
    EXPECT_EQ(UserConfiguration::readDocument(configPath()), changed);
    EXPECT_EQ(UserConfiguration::load(configPath(), {}, {}).context.role, QStringLiteral("SRE"));
    EXPECT_TRUE(strayFiles().isEmpty()) << strayFiles().join(u' ').toStdString();
}

TEST_F(UserConfigurationTest, AnOpenFolderIsMadePrivateBeforeAKeyIsWrittenIntoIt)
{
    const QString folder = QFileInfo(configPath()).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    UserConfiguration::writeDocument(configPath(), sampleDocument());
    EXPECT_EQ(modeOf(folder), mode_t(0700));
}

TEST_F(UserConfigurationTest, AFailedWriteLeavesWhatWasThere)
{
    // A symlink at the path: neither it nor the file it names is written.
    const QString named = path(QStringLiteral("elsewhere.json"));
    writeFile(named, "{\"kept\": true}\n");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(configPath()).absolutePath()));
    ASSERT_TRUE(QFile::link(named, configPath()));
    try {
        UserConfiguration::writeDocument(configPath(), sampleDocument());
        ADD_FAILURE() << "wrote through a symlink";
    } catch (const ConfigWriteError& error) {
        EXPECT_TRUE(error.sentence().contains(configPath())) << error.sentence().toStdString();
        test::expectNoSentinel(error.sentence(), "the write error");
    }
    EXPECT_EQ(contentsOf(named), QByteArray("{\"kept\": true}\n"));
    EXPECT_TRUE(QFileInfo(configPath()).isSymLink());
    EXPECT_TRUE(strayFiles().isEmpty()) << strayFiles().join(u' ').toStdString();

    // A folder at the path: the rename fails, with the system's reason, and nothing is left behind.
    ASSERT_TRUE(QFile::remove(configPath()));
    ASSERT_TRUE(QDir().mkpath(configPath() + QStringLiteral("/inside")));
    try {
        UserConfiguration::writeDocument(configPath(), sampleDocument());
        ADD_FAILURE() << "replaced a folder";
    } catch (const ConfigWriteError& error) {
        EXPECT_TRUE(error.sentence().contains(configPath())) << error.sentence().toStdString();
        EXPECT_TRUE(error.sentence().contains(qt_error_string(EISDIR))
            || error.sentence().contains(qt_error_string(ENOTEMPTY)))
            << error.sentence().toStdString();
    }
    EXPECT_TRUE(QFileInfo(configPath() + QStringLiteral("/inside")).isDir());
    EXPECT_TRUE(strayFiles().isEmpty()) << strayFiles().join(u' ').toStdString();
}

TEST_F(UserConfigurationTest, AWriteIntoAReadOnlyFolderKeepsTheOldFileByteForByte)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into a read-only folder all the same";
    const QByteArray old = "{ \"llm\": {\"model\": \"old\"} }\n";
    writeFile(configPath(), old);
    const QString folder = QFileInfo(configPath()).absolutePath();
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0500), 0);
    EXPECT_THROW(UserConfiguration::writeDocument(configPath(), sampleDocument()), ConfigWriteError);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    EXPECT_EQ(contentsOf(configPath()), old);
    EXPECT_TRUE(strayFiles().isEmpty()) << strayFiles().join(u' ').toStdString();
}

} // namespace
} // namespace tessary
