#include "Config/ConfigError.h"
#include "Config/Keyring.h"
#include "Config/SecretReference.h"
#include "Config/UserConfiguration.h"
#include "SentinelKey.h"
#include "support/PrivateSessionBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace tessary {
namespace {

using test::sentinelKey;

// --- "keyring:" references, with a lookup of the test's own --------------------------------------

struct ReferenceCase {
    const char* name;
    QString text;
    // What the keyring does when asked; null: no keyring at all.
    std::function<std::optional<QString>(const QString&)> keyring;
    std::optional<QString> secret; // the result, or nothing when it must fail
    QString reasonPart; // in the failure's reason
};

class KeyringReferenceTest : public ::testing::TestWithParam<ReferenceCase> { };

TEST_P(KeyringReferenceTest, ResolvesOrFailsAtTheField)
{
    const ReferenceCase& c = GetParam();
    const QString field = QStringLiteral("stt[1].api_key");
    QStringList asked;
    KeyringLookup keyring;
    if (c.keyring) {
        keyring = [&](const QString& name) {
            asked.append(name);
            return c.keyring(name);
        };
    }
    try {
        const std::optional<Secret> secret = resolveSecretReference(c.text, field, {}, keyring);
        ASSERT_TRUE(c.secret) << "resolved where it must fail";
        ASSERT_TRUE(secret);
        EXPECT_TRUE(secret->value() == *c.secret);
        EXPECT_EQ(asked, c.keyring ? QStringList { QStringLiteral("main key") } : QStringList {});
    } catch (const ConfigError& error) {
        ASSERT_FALSE(c.secret) << error.message().toStdString();
        EXPECT_EQ(error.kind(), ConfigError::Kind::invalid);
        EXPECT_EQ(error.field(), field);
        EXPECT_TRUE(error.reason().contains(c.reasonPart)) << error.reason().toStdString();
        test::expectNoSentinel(error.message(), "the error");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyringReferenceTest,
    ::testing::Values(
        ReferenceCase { "nameTrimmedOfSpacesAndTabs", QStringLiteral("keyring: \tmain key\t "),
            [](const QString&) { return std::optional<QString>(sentinelKey); }, sentinelKey, {} },
        ReferenceCase { "secretKeptAsStored", QStringLiteral("keyring:main key"),
            [](const QString&) { return std::optional<QString>(QStringLiteral(" spaced \n")); },
            QStringLiteral(" spaced \n"), {} },
        ReferenceCase { "emptyName", QStringLiteral("keyring: \t"),
            [](const QString&) { return std::optional<QString>(sentinelKey); }, std::nullopt,
            QStringLiteral("no name after keyring:") },
        ReferenceCase { "itemGone", QStringLiteral("keyring:main key"),
            [](const QString&) { return std::optional<QString>(); }, std::nullopt,
            QStringLiteral("keyring item \"main key\" not found: store the key again on the Services page") },
        ReferenceCase { "keyringLocked", QStringLiteral("keyring:main key"),
            [](const QString&) -> std::optional<QString> {
                throw KeyringError(KeyringError::Kind::locked, QStringLiteral("The keyring stayed locked."));
            },
            std::nullopt, QStringLiteral("The keyring stayed locked.") },
        ReferenceCase { "noKeyring", QStringLiteral("keyring:main key"), nullptr, std::nullopt,
            Keyring::unavailableSentence() },
        // Only the exact lower-case prefix is a reference; anything else is the key itself.
        ReferenceCase { "otherCaseIsALiteral", QStringLiteral("Keyring:main key"), nullptr,
            QStringLiteral("Keyring:main key"), {} }),
    [](const auto& info) { return std::string(info.param.name); });

// --- the real Secret Service --------------------------------------------------------------------

// Points this process's session bus at `address` for the test's lifetime (the test main points it
// nowhere).
class SessionBusVariable {
public:
    explicit SessionBusVariable(const QString& address)
        : saved_(qgetenv("DBUS_SESSION_BUS_ADDRESS"))
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    }
    ~SessionBusVariable() { qputenv("DBUS_SESSION_BUS_ADDRESS", saved_); }
    SessionBusVariable(const SessionBusVariable&) = delete;
    SessionBusVariable& operator=(const SessionBusVariable&) = delete;

private:
    QByteArray saved_;
};

// A GNOME Keyring of the tests' own on a private session bus: its login keyring made and unlocked with a
// password from the test, in a home and data folder of the tests' own. One for the suite: the library
// keeps its session connection as long as anything of it lives, so the bus stays until the suite ends.
class KeyringServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()) {
            skipReason() = "gnome-keyring-daemon is not installed (scripts/bootstrap test installs it)";
            return;
        }
        shared() = std::make_unique<Shared>();
        failure() = shared()->start();
    }

    static void TearDownTestSuite() { shared().reset(); }

    void SetUp() override
    {
        if (!skipReason().empty())
            GTEST_SKIP() << skipReason();
        ASSERT_TRUE(failure().isEmpty()) << failure().toStdString();
    }

    static QString busAddress() { return shared()->bus.address(); }

    static QProcessEnvironment serviceEnvironment()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress());
        env.insert(QStringLiteral("HOME"), shared()->home.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), shared()->home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), shared()->home.filePath(QStringLiteral("runtime")));
        return env;
    }

    // Runs gnome-keyring-daemon with the login keyring's password on its input: it makes the keyring,
    // unlocked, and serves it.
    static QString startKeyringDaemon(QProcess& daemon)
    {
        daemon.setProcessEnvironment(serviceEnvironment());
        daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        daemon.start(QStringLiteral("gnome-keyring-daemon"),
            { QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets") });
        if (!daemon.waitForStarted(5000))
            return QStringLiteral("gnome-keyring-daemon did not start: ") + daemon.errorString();
        // The password, then the end of its input; without an event loop the bytes go out only when waited for.
        daemon.write("test-keyring-password");
        daemon.waitForBytesWritten(5000);
        daemon.closeWriteChannel();
        return {};
    }

    struct Shared {
        QTemporaryDir home;
        test::PrivateSessionBus bus;
        std::optional<SessionBusVariable> variable;
        QProcess daemon;

        QString start()
        {
            if (!home.isValid())
                return QStringLiteral("no temporary folder");
            const QString why = bus.start();
            if (!why.isEmpty())
                return why;
            variable.emplace(bus.address());
            for (const char* folder : { "home", "data", "runtime" })
                QDir().mkpath(home.filePath(QString::fromLatin1(folder)));
            QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            if (const QString failed = startKeyringDaemon(daemon); !failed.isEmpty())
                return failed;
            // Ready once it owns its name.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (Keyring::unavailableReason() && std::chrono::steady_clock::now() < deadline
                && daemon.state() == QProcess::Running)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (Keyring::unavailableReason())
                return QStringLiteral("the keyring daemon did not come up on the test's bus");
            return {};
        }

        ~Shared()
        {
            if (daemon.state() != QProcess::NotRunning) {
                daemon.terminate();
                if (!daemon.waitForFinished(5000))
                    daemon.kill();
                daemon.waitForFinished(5000);
            }
            bus.stop();
        }
    };

    static std::unique_ptr<Shared>& shared()
    {
        static std::unique_ptr<Shared> value;
        return value;
    }
    static QString& failure()
    {
        static QString value;
        return value;
    }
    static std::string& skipReason()
    {
        static std::string value;
        return value;
    }

    // What secret-tool finds under the schema's attribute `name`, standard output and error together.
    static QString secretToolSearch(const QString& name)
    {
        QProcess tool;
        tool.setProcessEnvironment(serviceEnvironment());
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(QStringLiteral("secret-tool"),
            { QStringLiteral("search"), QStringLiteral("--all"), Keyring::nameAttribute, name });
        EXPECT_TRUE(tool.waitForFinished(20000)) << "secret-tool did not finish";
        return QString::fromUtf8(tool.readAll());
    }

    static bool hasSecretTool() { return !QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty(); }

    // Locks the login keyring through the service's own Lock call.
    void lockLoginKeyring()
    {
        const QString name = QStringLiteral("keyring-test-") + QUuid::createUuid().toString();
        {
            QDBusConnection bus = QDBusConnection::connectToBus(busAddress(), name);
            ASSERT_TRUE(bus.isConnected());
            QDBusMessage lock = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"),
                QStringLiteral("Lock"));
            lock << QVariant::fromValue(
                QList<QDBusObjectPath> { QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login")) });
            const QDBusMessage reply = bus.call(lock, QDBus::Block, 10000);
            EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        }
        QDBusConnection::disconnectFromBus(name);
    }

    // The file a configuration with `apiKey` as the main model's key is written to.
    static QString configWith(const QString& apiKey)
    {
        const QString path = shared()->home.filePath(QStringLiteral("config/Interview Tessary/config.json"));
        UserConfiguration::writeDocument(path,
            QJsonObject { { QStringLiteral("llm"),
                QJsonObject { { QStringLiteral("base_url"), QStringLiteral("https://models.example/v1") },
                    { QStringLiteral("model"), QStringLiteral("m") }, { QStringLiteral("api_key"), apiKey } } } });
        return path;
    }

};

TEST_F(KeyringServiceTest, AStoredKeyIsTheProgramsItemAndReplacesAnEarlierOne)
{
    const test::SentinelGuard guard;
    const QString name = QStringLiteral("openai main");
    Keyring::store(name, QStringLiteral("an-earlier-key-0001"));
    Keyring::store(name, sentinelKey);
    EXPECT_TRUE(Keyring::lookup(name) == sentinelKey);
    EXPECT_EQ(Keyring::lookup(QStringLiteral("openai")), std::nullopt) << "names match exactly";

    if (hasSecretTool()) {
        const QString found = secretToolSearch(name);
        EXPECT_EQ(found.count(QStringLiteral("secret = ")), 1) << found.toStdString();
        EXPECT_TRUE(found.contains(QStringLiteral("secret = ") + sentinelKey)) << "the stored secret";
        EXPECT_TRUE(found.contains(QStringLiteral("label = Interview Tessary: openai main")));
        EXPECT_TRUE(found.contains(QStringLiteral("schema = ") + Keyring::schemaName));
    }

    Keyring::remove(name);
    EXPECT_EQ(Keyring::lookup(name), std::nullopt);
    EXPECT_NO_THROW(Keyring::remove(name)) << "removing what is gone";
    if (hasSecretTool()) {
        EXPECT_FALSE(secretToolSearch(name).contains(QStringLiteral("secret = ")));
    }
}

TEST_F(KeyringServiceTest, AConfigurationReadsItsKeyFromTheKeyringAndNamesAMissingItem)
{
    const test::SentinelGuard guard;
    Keyring::store(QStringLiteral("main"), sentinelKey);

    const AppConfig config
        = UserConfiguration::load(configWith(QStringLiteral("keyring: main ")), {}, &Keyring::lookup);
    ASSERT_TRUE(config.llm.apiKey);
    EXPECT_TRUE(config.llm.apiKey->value() == sentinelKey);
    EXPECT_TRUE(config.warnings.isEmpty()) << config.warnings.join(u'\n').toStdString();

    try {
        (void)UserConfiguration::load(configWith(QStringLiteral("keyring:gone")), {}, &Keyring::lookup);
        ADD_FAILURE() << "an item that is not there resolved";
    } catch (const ConfigError& error) {
        EXPECT_EQ(error.field(), QStringLiteral("llm.api_key"));
        EXPECT_TRUE(error.reason().contains(QStringLiteral("keyring item \"gone\" not found")))
            << error.message().toStdString();
    }
}

// Last of the suite: the keyring stays locked after it.
TEST_F(KeyringServiceTest, ALockedKeyringThatStaysLockedIsReportedNotWaitedFor)
{
    const test::SentinelGuard guard;
    Keyring::store(QStringLiteral("main"), sentinelKey);
    lockLoginKeyring();

    // Nobody can answer the unlock prompt here: each call ends with the keyring's sentence.
    for (const auto& call : std::initializer_list<std::pair<const char*, std::function<void()>>> {
             { "lookup", [] { (void)Keyring::lookup(QStringLiteral("main")); } },
             { "store", [] { Keyring::store(QStringLiteral("other"), QStringLiteral("another-key-0002")); } },
         }) {
        try {
            call.second();
            ADD_FAILURE() << call.first << " went through a locked keyring";
        } catch (const KeyringError& error) {
            EXPECT_NE(error.kind(), KeyringError::Kind::unavailable) << call.first;
            EXPECT_FALSE(error.sentence().isEmpty()) << call.first;
            test::expectNoSentinel(error.sentence(), call.first);
        }
    }

    try {
        (void)UserConfiguration::load(configWith(QStringLiteral("keyring:main")), {}, &Keyring::lookup);
        ADD_FAILURE() << "a locked item resolved";
    } catch (const ConfigError& error) {
        EXPECT_EQ(error.field(), QStringLiteral("llm.api_key"));
        EXPECT_FALSE(error.reason().contains(QStringLiteral("not found"))) << error.message().toStdString();
        test::expectNoSentinel(error.message(), "the error");
    }
}

TEST(KeyringWithoutServiceTest, ABusWithoutTheServiceOrNoBusSaysSo)
{
    test::PrivateSessionBus bus;
    const QString why = bus.start();
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();

    for (const QString& address : { bus.address(), QStringLiteral("unix:path=/dev/null/no-session-bus") }) {
        const SessionBusVariable variable(address);
        const std::optional<QString> reason = Keyring::unavailableReason();
        ASSERT_TRUE(reason) << address.toStdString();
        EXPECT_TRUE(reason->contains(QStringLiteral("Secret Service"))) << reason->toStdString();
        try {
            Keyring::store(QStringLiteral("main"), sentinelKey);
            ADD_FAILURE() << "stored without a service";
        } catch (const KeyringError& error) {
            EXPECT_EQ(error.kind(), KeyringError::Kind::unavailable);
            EXPECT_EQ(error.sentence(), *reason);
        }
        try {
            (void)AppConfig::parse(R"({"llm": {"base_url": "https://m.example", "model": "m", "api_key": "keyring:main"}})",
                {}, &Keyring::lookup);
            ADD_FAILURE() << "resolved without a service";
        } catch (const ConfigError& error) {
            EXPECT_EQ(error.field(), QStringLiteral("llm.api_key"));
            EXPECT_EQ(error.reason(), *reason);
        }
    }
}

} // namespace
} // namespace tessary
