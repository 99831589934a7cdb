/*
 * Checks how a configuration key written as "keyring:name" becomes a secret, and how the keyring
 * behind it stores, replaces, removes and refuses items. The first group hands
 * resolveSecretReference a lookup made from a table row, so it needs no service. The second runs
 * Keyring against one private Secret Service, started before its first test and shared by its
 * tests, which therefore depend on their order: the last one locks it. The third points the
 * process at a bus without the service, then at no bus, and expects one and the same reason from
 * the keyring and from the configuration.
 */
#include "Config/ConfigError.h"
#include "Config/Keyring.h"
#include "Config/SecretReference.h"
#include "Config/UserConfiguration.h"
#include "SentinelKey.h"
#include "support/PrivateKeyring.h"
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
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores only, as GoogleTest requires.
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
    // Records the names the resolver asks for. Comparing the whole list afterwards checks two
    // things at once: the name arrives trimmed, and the keyring is asked exactly once.
    QStringList asked;
    KeyringLookup keyring;
    // A row with nullptr holds an empty std::function, so the resolver is then given an empty
    // lookup too, not a lambda that would throw when it called the missing function.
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
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values, and so the key,
        // when they differ.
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

// Rows that resolve through a keyring must use the name "main key", since the test compares the
// asked names with it. In the first row "keyring: \tmain key\t " is cut to that name, while the
// stored secret " spaced \n" of the second comes back with its blanks and line break.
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
                // The lookup reports a lock by throwing. The resolver has to turn that into a
                // ConfigError at the field which carries the sentence; a KeyringError that got
                // through would miss the test's handler and fail the row.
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

// The keyring of the tests' own, one for the suite (the library keeps its session connection).
class KeyringServiceTest : public ::testing::Test {
protected:
    // Neither result can be reported for each test from here, so both are kept in statics and
    // SetUp turns them into a skip or a failure. When something is missing no keyring is made and
    // the pointer stays null.
    static void SetUpTestSuite()
    {
        skipReason() = test::PrivateKeyring::missing().toStdString();
        if (!skipReason().empty())
            return;
        keyring() = std::make_unique<test::PrivateKeyring>();
        failure() = keyring()->start();
    }

    static void TearDownTestSuite() { keyring().reset(); }

    void SetUp() override
    {
        // Must come before the check of failure(): on a skipped suite start() never ran, so
        // failure() is empty and the test body would go on to use a null keyring.
        if (!skipReason().empty())
            GTEST_SKIP() << skipReason();
        ASSERT_TRUE(failure().isEmpty()) << failure().toStdString();
    }

    static std::unique_ptr<test::PrivateKeyring>& keyring()
    {
        static std::unique_ptr<test::PrivateKeyring> value;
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

    // What secret-tool finds under the schema's attribute `name`.
    static QString secretToolSearch(const QString& name) { return keyring()->search(Keyring::nameAttribute, name); }
    static bool hasSecretTool() { return test::PrivateKeyring::hasSecretTool(); }
    void lockLoginKeyring() { ASSERT_TRUE(keyring()->lockLogin()); }

    // The file a configuration with `apiKey` as the main model's key is written to.
    static QString configWith(const QString& apiKey)
    {
        // The path is the same on each call, so a document has to be loaded before the next one is
        // written.
        const QString path = keyring()->filePath(QStringLiteral("config/Interview Tessary/config.json"));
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
    // Two stores under one name: lookup must give the later key, and the listing below must show a
    // single item.
    Keyring::store(name, QStringLiteral("an-earlier-key-0001"));
    Keyring::store(name, sentinelKey);
    EXPECT_TRUE(Keyring::lookup(name) == sentinelKey);
    EXPECT_EQ(Keyring::lookup(QStringLiteral("openai")), std::nullopt) << "names match exactly";

    if (hasSecretTool()) {
        const QString found = secretToolSearch(name);
        // Keyring::lookup returns one secret and could not show a leftover item, so the outside
        // tool's listing is counted instead.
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
    // Stored while the keyring is still open: after the lock, storing is itself one of the calls
    // expected to fail.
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
            // Whether the failure counts as locked or as another kind is left open; only
            // unavailable is ruled out, because the service is there.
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
        // "Not found" tells the user to store the key again, which would be wrong advice for an
        // item that exists but is locked.
        EXPECT_FALSE(error.reason().contains(QStringLiteral("not found"))) << error.message().toStdString();
        test::expectNoSentinel(error.message(), "the error");
    }
}

// Points this process's session bus at `address` for the variable's lifetime (the test main points it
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

TEST(KeyringWithoutServiceTest, ABusWithoutTheServiceOrNoBusSaysSo)
{
    test::PrivateSessionBus bus;
    const QString why = bus.start();
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();

    // The first address is a live bus that nobody offers the Secret Service on; the second cannot
    // be connected to at all, since /dev/null is no directory.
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
            // The sentence thrown by store and the reason in the configuration error below must
            // equal what unavailableReason gave for the same address, so the user reads one text
            // wherever the problem shows.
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
