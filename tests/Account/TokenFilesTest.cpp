/*
 * Drives the token store, the device identifier and the import of a legacy item against real files
 * in a temporary folder, then looks at modes, bytes and call counts on disk. Coroutine wrappers
 * are run to their end by runUntilDone(), whose own optional wraps the task's result. FakeLegacy
 * stands in for the old storage and counts reads and removals, so a test can tell an import from a
 * plain file read. Locking is tried between two stores in one process and between two child
 * processes that share one file. BusEnvironment changes process-wide variables for the tests that
 * look up the real secret service.
 */
#include "Account/AccountFiles.h"
#include "Account/DeviceIdentity.h"
#include "Account/FileTokenStore.h"
#include "Account/LegacyMigration.h"
#include "Account/TokenStoreError.h"
#include "Async/Async.h"
#include "Async/QtCompat.h"
#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QTimer>
#include <QUuid>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessary;
using tessary::test::runUntilDone;

namespace {

// The first date carries 250 ms on purpose: it is stored as 1714564800.25 seconds, and .25 is
// exact in binary, so the round trip can be compared for equality. The second date is a whole
// second.
StoredTokens sample(const QString& email = QStringLiteral("a@b.co"))
{
    return StoredTokens(QStringLiteral("access"), QDateTime::fromMSecsSinceEpoch(1714564800250, async::utc()),
        QStringLiteral("refresh"), QDateTime::fromMSecsSinceEpoch(1717243200000, async::utc()), email);
}

// Gives only the nine permission bits. A path that cannot be examined gives -1, which equals no
// mode, so a missing file fails the comparison instead of passing as 0.
int modeOf(const QString& path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 0777);
}

// A legacy item that remembers what was done to it.
struct FakeLegacy {
    std::optional<QByteArray> item;
    int reads = 0;
    int removals = 0;

    // Both callbacks capture this, so the fake must outlive every store or migration made from it;
    // the tests declare it first for that reason. Calling migration() again yields callbacks on
    // the same counters and the same item.
    LegacyMigration migration()
    {
        return LegacyMigration { [this] {
                                    ++reads;
                                    return item;
                                },
            [this] {
                ++removals;
                item.reset();
            } };
    }
};

// The store is taken by value so that the coroutine frame owns a copy. A caller may then pass a
// temporary, which a reference parameter would leave dangling after the first suspension.
QCoro::Task<std::optional<StoredTokens>> load(FileTokenStore store)
{
    co_return co_await store.load();
}
QCoro::Task<void> save(FileTokenStore store, StoredTokens t)
{
    co_await store.save(t);
}
QCoro::Task<void> clear(FileTokenStore store)
{
    co_await store.clear();
}

class TokenFilesTest : public test::TempDirTest {
protected:
    QString folder() const { return path(QStringLiteral("Parlanta")); }
    FileTokenStore store(
        std::optional<LegacyMigration> migration = std::nullopt, AccountFilesTiming timing = {}) const
    {
        return FileTokenStore(
            folder(), QStringLiteral("http://127.0.0.1:8787/"), std::move(migration), timing);
    }
};

TEST_F(TokenFilesTest, FileNamesFollowTheAddress)
{
    // The two addresses differ only by the final slash and must still give different files: the
    // address is hashed as written, without being normalised.
    const FileTokenStore a(folder(), QStringLiteral("https://api.example.com"), std::nullopt);
    const FileTokenStore b(folder(), QStringLiteral("https://api.example.com/"), std::nullopt);
    const QString name = QFileInfo(a.fileURL()).fileName();
    // Eight digest bytes make the 16 hex digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^tokens-[0-9a-f]{16}\\.json$")).match(name).hasMatch())
        << name.toStdString();
    EXPECT_NE(name, QFileInfo(b.fileURL()).fileName());
    // chopped(5) takes off ".json", so the lock replaces the extension, while the marker is
    // appended to the whole file name.
    EXPECT_EQ(QFileInfo(a.lockFileURL()).fileName(), name.chopped(5) + QStringLiteral(".lock"));
    EXPECT_EQ(a.markerURL(), a.fileURL() + QStringLiteral(".migrated"));
    // The first 8 bytes of SHA-256("https://api.example.com").
    EXPECT_EQ(name,
        QStringLiteral("tokens-")
            + QString::fromLatin1(
                QCryptographicHash::hash("https://api.example.com", QCryptographicHash::Sha256)
                    .left(8)
                    .toHex())
            + QStringLiteral(".json"));
}

TEST_F(TokenFilesTest, SaveWritesAPrivateFileThatLoadsBack)
{
    const auto s = store();
    EXPECT_TRUE(runUntilDone(save(s, sample())));
    EXPECT_EQ(modeOf(folder()), 0700);
    EXPECT_EQ(modeOf(s.fileURL()), 0600);
    const auto loaded = runUntilDone(load(s));
    ASSERT_TRUE(loaded);
    // loaded is an optional inside an optional: the outer one was checked above, and this
    // comparison also fails if load() found no tokens.
    EXPECT_EQ(*loaded, sample());
    // Compact JSON with dates as seconds; no temporary file left behind.
    const QByteArray bytes = *AccountFiles::read(s.fileURL());
    EXPECT_TRUE(bytes.contains("\"accessExpiresAt\":1714564800.25")) << bytes.constData();
    // Temporary names begin with a dot, so they are listed only with QDir::Hidden. The exact match
    // also shows that a plain save leaves neither a lock file nor a marker.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QFileInfo(s.fileURL()).fileName() });
}

TEST_F(TokenFilesTest, ACorruptedFileIsReportedAndNeverReplacedByTheLegacyItem)
{
    // The legacy item holds good tokens, so a fallback to it would succeed and hide the damage.
    // Zero reads and unchanged bytes prove that the load stopped at the broken file.
    FakeLegacy legacy { FileTokenStore::encode(sample()) };
    const auto s = store(legacy.migration());
    ASSERT_NO_THROW(AccountFiles::write("{not json", s.fileURL(), folder()));
    try {
        runUntilDone(load(s));
        // Reached only when load() does not throw. FAIL() records the failure and returns from the
        // test; it is not an exception that the handler below could catch.
        FAIL() << "expected corrupted";
    } catch (const TokenStoreError& e) {
        EXPECT_EQ(e, TokenStoreError::corrupted());
        EXPECT_EQ(e.errorDescription(), "The saved tokens are corrupted.");
    }
    EXPECT_EQ(legacy.reads, 0);
    EXPECT_EQ(*AccountFiles::read(s.fileURL()), "{not json");
}

TEST_F(TokenFilesTest, LegacyItemIsImportedOnceThenMarked)
{
    // Only the item is given, so both counters start at 0. The first load saves the item to the
    // file, writes the marker and removes the item; the second can then get its result from the
    // file alone.
    FakeLegacy legacy { FileTokenStore::encode(sample()) };
    const auto s = store(legacy.migration());
    EXPECT_EQ(runUntilDone(load(s)).value(), sample());
    EXPECT_EQ(legacy.removals, 1);
    EXPECT_TRUE(QFileInfo::exists(s.markerURL()));
    EXPECT_EQ(modeOf(s.markerURL()), 0600);
    EXPECT_EQ(runUntilDone(load(s)).value(), sample()); // now from the file
    EXPECT_EQ(legacy.reads, 1);
}

TEST_F(TokenFilesTest, NothingAnywhereWritesTheMarkerAndAsksOnce)
{
    // An empty legacy store is also a final answer: the first load writes the marker although it
    // found nothing, and the second load sees the marker and leaves the count at 1.
    FakeLegacy legacy;
    const auto s = store(legacy.migration());
    EXPECT_EQ(runUntilDone(load(s)).value(), std::nullopt);
    EXPECT_TRUE(QFileInfo::exists(s.markerURL()));
    EXPECT_EQ(runUntilDone(load(s)).value(), std::nullopt);
    EXPECT_EQ(legacy.reads, 1);
}

TEST_F(TokenFilesTest, ALegacyRecordThatCannotBeSavedIsStillReturnedAndKept)
{
    FakeLegacy legacy { FileTokenStore::encode(sample()) };
    // The folder has to exist before its mode can be changed. With 0500 it can be listed and
    // entered, but no file can be created in it, so the import can read the item but not save it.
    ASSERT_TRUE(QDir().mkpath(folder()));
    const auto s = store(legacy.migration());
    ASSERT_EQ(::chmod(QFile::encodeName(folder()).constData(), 0500), 0);
    if (::access(QFile::encodeName(folder()).constData(), W_OK) == 0)
        GTEST_SKIP() << "running as root: folder permissions do not stop writes";
    EXPECT_EQ(runUntilDone(load(s)).value(), sample());
    // The legacy item is then the only lasting copy of the tokens, so it must stay until a save
    // has worked.
    EXPECT_EQ(legacy.removals, 0);
    EXPECT_TRUE(legacy.item);
}

TEST_F(TokenFilesTest, ClearRemovesTheFileRetiresTheLegacyItemAndKeepsTheLock)
{
    FakeLegacy legacy { FileTokenStore::encode(sample()) };
    const auto s = store(legacy.migration());
    EXPECT_TRUE(runUntilDone(clear(s))); // no file: fine
    // The item is removed without being read, and the marker is written even though there was no
    // token file. Without these two steps the next load would import the old tokens and undo the
    // sign-out.
    EXPECT_EQ(legacy.removals, 1);
    EXPECT_TRUE(QFileInfo::exists(s.markerURL()));
    EXPECT_EQ(runUntilDone(load(s)).value(), std::nullopt);
    EXPECT_EQ(legacy.reads, 0);

    EXPECT_TRUE(runUntilDone(save(s, sample())));
    EXPECT_TRUE(runUntilDone(clear(s)));
    EXPECT_FALSE(QFileInfo::exists(s.fileURL()));
}

TEST_F(TokenFilesTest, ClearThatCannotRemoveThrowsAndWritesNoMarker)
{
    FakeLegacy legacy;
    const auto s = store(legacy.migration());
    // Removing a folder as if it were a file fails with EISDIR on Linux, which gives an error that
    // does not depend on permissions or on the user running the test.
    ASSERT_TRUE(QDir().mkpath(s.fileURL())); // a non-empty folder where the file should be
    ASSERT_TRUE(QDir().mkpath(s.fileURL() + QStringLiteral("/inner")));
    try {
        runUntilDone(clear(s));
        FAIL() << "expected a file error";
    } catch (const TokenStoreError& e) {
        EXPECT_EQ(e.kind(), TokenStoreError::Kind::file);
        EXPECT_EQ(e.errnoValue(), EISDIR);
    }
    // A missing marker shows that a failed clear does not go on to record the legacy item as dealt
    // with.
    EXPECT_FALSE(QFileInfo::exists(s.markerURL()));
}

// Tries the waiter's lock inside the holder's body, so the lock is certain to be held at that
// moment. The result is -1 if the attempt never finished, 0 if the waiter got the lock, or the
// errno of its failure. Both stores live in one process, where classic fcntl() record locks would
// not conflict.
QCoro::Task<int> holdWhile(FileTokenStore holder, FileTokenStore waiter)
{
    int waited = -1;
    // The bodies are named locals because a coroutine lambda keeps its captures in the lambda
    // object, not in the coroutine frame. The object must live until the coroutine ends, and here
    // the co_await below ensures that. The same holds for the reference to waited.
    TokenStore::LockedBody inner = []() -> QCoro::Task<void> { co_return; };
    TokenStore::LockedBody outer = [waiter, inner, &waited]() mutable -> QCoro::Task<void> {
        try {
            co_await waiter.withExclusiveLock(inner);
            waited = 0;
        } catch (const TokenStoreError& e) {
            waited = e.errnoValue();
        }
    };
    co_await holder.withExclusiveLock(outer);
    co_return waited;
}

// True means that the body really ran under the lock, not merely that the call returned.
QCoro::Task<bool> lockOnce(FileTokenStore store)
{
    bool ran = false;
    TokenStore::LockedBody body = [&ran]() -> QCoro::Task<void> {
        ran = true;
        co_return;
    };
    co_await store.withExclusiveLock(body);
    co_return ran;
}

TEST_F(TokenFilesTest, ALockHeldElsewhereTimesOut)
{
    // Only the waiter gets the 100 ms limit; the holder keeps the default timing and holds the
    // lock until the waiter has given up.
    AccountFilesTiming shortWait;
    shortWait.lockTimeout = std::chrono::milliseconds(100);
    const auto a = store();
    const auto b = store(std::nullopt, shortWait);
    EXPECT_EQ(runUntilDone(holdWhile(a, b)).value(), ETIMEDOUT);
    EXPECT_EQ(modeOf(a.lockFileURL()), 0600);
    // Released with its holder's descriptor.
    EXPECT_TRUE(runUntilDone(lockOnce(b)).value());
}

// The stop request comes from a timer 60 ms into the wait, so the test also needs the wait to
// return to the event loop; a blocking wait would keep the timer from firing. Only Cancelled is
// caught: a timeout would escape as an error, and getting the lock would leave the result false.
QCoro::Task<bool> cancelWhileWaiting(FileTokenStore holder, FileTokenStore waiter)
{
    bool cancelled = false;
    TokenStore::LockedBody inner = []() -> QCoro::Task<void> { co_return; };
    TokenStore::LockedBody outer = [waiter, inner, &cancelled]() mutable -> QCoro::Task<void> {
        std::stop_source source;
        QTimer::singleShot(60, [source]() mutable { source.request_stop(); });
        try {
            co_await waiter.withExclusiveLock(inner, source.get_token());
        } catch (const async::Cancelled&) {
            cancelled = true;
        }
    };
    co_await holder.withExclusiveLock(outer);
    co_return cancelled;
}

TEST_F(TokenFilesTest, WaitingForTheLockCanBeCancelled)
{
    EXPECT_TRUE(runUntilDone(cancelWhileWaiting(store(), store())).value());
}

TEST_F(TokenFilesTest, TwoProcessesLoseNoUpdateAndNeverSeeATornFile)
{
    // Each child loads the counter, adds one and saves, 40 times, under the lock. An update lost
    // between the two would leave the count below 80, and a half-written file would make a load
    // throw and that child exit with 1.
    const QString key = QStringLiteral("http://127.0.0.1:8787/");
    constexpr int kTimes = 40;
    QProcess first;
    QProcess second;
    // Sends the children's error output to the test's own, so the reason for a non-zero exit can
    // be read in the log.
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Both are started before either is waited for; waiting in between would run them one after
    // the other and test no contention.
    first.start(QStringLiteral(TESSARY_TOKENCHILD_PATH), { folder(), key, QString::number(kTimes) });
    second.start(QStringLiteral(TESSARY_TOKENCHILD_PATH), { folder(), key, QString::number(kTimes) });
    ASSERT_TRUE(first.waitForFinished(60000));
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(second.exitCode(), 0);
    const auto result = runUntilDone(load(FileTokenStore(folder(), key, std::nullopt)));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->email, QString::number(2 * kTimes));
    const FileTokenStore s(folder(), key, std::nullopt);
    EXPECT_EQ(modeOf(s.fileURL()), 0600);
    EXPECT_EQ(modeOf(s.lockFileURL()), 0600);
    EXPECT_EQ(modeOf(folder()), 0700);
}

// In the first half the old folder is moved whole, contents included. In the second both folders
// exist, and the old one stays where it is while the new path is still returned.
TEST_F(TokenFilesTest, LegacyFolderMovesOnlyWhenTheNewOneIsMissing)
{
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("Vorelly"))));
    QFile marker(path(QStringLiteral("Vorelly/device-id")));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    EXPECT_EQ(AccountFiles::migrateLegacyDirectory(path()), folder());
    EXPECT_TRUE(QFileInfo::exists(folder() + QStringLiteral("/device-id")));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("Vorelly"))));

    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("Vorelly"))));
    EXPECT_EQ(AccountFiles::migrateLegacyDirectory(path()), folder());
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("Vorelly"))));
}

// What a write killed before its rename leaves (a 0600 copy of the tokens) is removed at start, that is at
// the first load, and at sign-out; nothing else in the folder is touched.
enum class Sweep { load, clear };

class LeftoverFilesTest : public TokenFilesTest, public ::testing::WithParamInterface<Sweep> {
protected:
    // Upper case matters: it is the form of the names that are swept, and the same kind of name in
    // lower case is among those that must stay.
    static QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }
    QString entry(const QString& name) const { return folder() + QLatin1Char('/') + name; }
    // An ASSERT in a helper leaves only the helper, not the test that called it, and needs a void
    // return type.
    void make(const QString& name, bool old) const
    {
        QFile file(entry(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{\"accessToken\":\"leaked\"}");
        // Closing flushes the buffered bytes, so it comes before the ageing; a later write would
        // set the modification time back to now.
        file.close();
        if (old)
            age(name);
    }
    // Two minutes in the past, for the entry itself (a link's own time, not its target's).
    void age(const QString& name) const
    {
        const timespec then { ::time(nullptr) - 120, 0 };
        const timespec times[2] = { then, then };
        ASSERT_EQ(
            ::utimensat(AT_FDCWD, QFile::encodeName(entry(name)).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
};

TEST_P(LeftoverFilesTest, OnlyOurOldTemporaryFilesGo)
{
    const auto s = store();
    // Creates the folder and gives the sweep a valid token file to live beside, which load must
    // still return and clear must remove.
    ASSERT_TRUE(runUntilDone(save(s, sample())));
    const QString stale = QStringLiteral(".tmp-") + uuid();
    const QString otherStale = QStringLiteral(".tmp-") + uuid();
    const QString fresh = QStringLiteral(".tmp-") + uuid(); // a write in progress, maybe in another process
    const QString link = QStringLiteral(".tmp-") + uuid();
    const QString folderEntry = QStringLiteral(".tmp-") + uuid();
    const QString foreign = QStringLiteral(".tmp-") + uuid();
    make(stale, true);
    make(otherStale, true);
    make(fresh, false);
    const QString outside = path(QStringLiteral("outside.json"));
    {
        QFile target(outside);
        ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    }
    // The link has a matching name and an old time of its own, so only its being a link can save
    // it. It is checked with isSymLink() later because exists() would follow it to the target.
    ASSERT_TRUE(QFile::link(outside, entry(link)));
    age(link);
    ASSERT_TRUE(QDir().mkpath(entry(folderEntry)));
    age(folderEntry);
    // Each name breaks the pattern in one way: lower-case digits, no UUID, text before the prefix,
    // one character too many. All are old, so age cannot be what keeps them.
    const QStringList unlike { QStringLiteral(".tmp-") + uuid().toLower(), QStringLiteral(".tmp-notours"),
        QStringLiteral("x.tmp-") + uuid(), QStringLiteral(".tmp-") + uuid() + QLatin1Char('0') };
    for (const QString& name : unlike)
        make(name, true);
    make(foreign, true);
    const bool chowned
        = ::chown(QFile::encodeName(entry(foreign)).constData(), 65534, 65534) == 0; // as root only

    if (GetParam() == Sweep::load)
        EXPECT_EQ(runUntilDone(load(s)).value(), sample());
    else
        EXPECT_TRUE(runUntilDone(clear(s)));

    EXPECT_FALSE(QFileInfo::exists(entry(stale)));
    EXPECT_FALSE(QFileInfo::exists(entry(otherStale)));
    EXPECT_TRUE(QFileInfo::exists(entry(fresh)));
    EXPECT_TRUE(QFileInfo(entry(link)).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_TRUE(QFileInfo(entry(folderEntry)).isDir());
    for (const QString& name : unlike)
        EXPECT_TRUE(QFileInfo::exists(entry(name))) << name.toStdString();
    // As root the file now belongs to another user and must stay. For an ordinary user chown()
    // fails, the file is still ours, and it must go like the other stale ones.
    EXPECT_EQ(QFileInfo::exists(entry(foreign)), chowned);
    EXPECT_EQ(QFileInfo::exists(s.fileURL()), GetParam() == Sweep::load);
}

// The generator gives the two cases readable suffixes, "start" and "signOut", in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(At, LeftoverFilesTest, ::testing::Values(Sweep::load, Sweep::clear),
    [](const auto& info) { return info.param == Sweep::load ? "start" : "signOut"; });

class DeviceIdentityTest : public test::TempDirTest {
protected:
    QString folder() const { return path(QStringLiteral("Parlanta")); }
    QString idFile() const { return folder() + QStringLiteral("/device-id"); }
};

TEST_F(DeviceIdentityTest, StoredIdentifierIsTrimmedAndLowered)
{
    ASSERT_NO_THROW(AccountFiles::write("7D444840-9DC0-11D1-B245-5FFDCE74FAD2\n", idFile(), folder()));
    const auto id = DeviceIdentity::current(folder(), std::nullopt, QStringLiteral("box"));
    ASSERT_TRUE(id);
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(*id,
        (DeviceIdentity { QStringLiteral("7d444840-9dc0-11d1-b245-5ffdce74fad2"), QStringLiteral("box") }));
}

TEST_F(DeviceIdentityTest, OtherTextIsReplacedWithoutAskingTheLegacyItem)
{
    // The legacy identifier is valid, so taking it by mistake would show in the comparison below
    // as well as in the read count.
    FakeLegacy legacy { QByteArray("7d444840-9dc0-11d1-b245-5ffdce74fad2") };
    ASSERT_NO_THROW(AccountFiles::write("not an id", idFile(), folder()));
    const auto id = DeviceIdentity::current(folder(), legacy.migration(), QStringLiteral("box"));
    ASSERT_TRUE(id);
    EXPECT_NE(id->id, QStringLiteral("7d444840-9dc0-11d1-b245-5ffdce74fad2"));
    EXPECT_EQ(DeviceIdentity::acceptedIdentifier(*AccountFiles::read(idFile())), id->id);
    EXPECT_EQ(id->id, id->id.toLower());
    EXPECT_EQ(legacy.reads, 0);
    EXPECT_EQ(modeOf(idFile()), 0600);
}

TEST_F(DeviceIdentityTest, LegacyIdentifierIsImportedOnce)
{
    FakeLegacy legacy { QByteArray(" 7D444840-9DC0-11D1-B245-5FFDCE74FAD2 ") };
    const auto id = DeviceIdentity::current(folder(), legacy.migration(), QStringLiteral("box"));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->id, QStringLiteral("7d444840-9dc0-11d1-b245-5ffdce74fad2"));
    EXPECT_EQ(*AccountFiles::read(idFile()), "7d444840-9dc0-11d1-b245-5ffdce74fad2");
    EXPECT_EQ(legacy.removals, 1);
    EXPECT_TRUE(QFileInfo::exists(idFile() + QStringLiteral(".migrated")));
    // The fake's item is already gone, so an equal identifier can only come from the file, and the
    // count of 1 shows that the legacy store was not asked again.
    EXPECT_EQ(DeviceIdentity::current(folder(), legacy.migration(), QStringLiteral("box"))->id, id->id);
    EXPECT_EQ(legacy.reads, 1);
}

TEST_F(DeviceIdentityTest, NewIdentifierIsStable)
{
    // Only the identifier is kept between calls; the name is whatever the caller passes, so the
    // second result pairs the stored identifier with "other".
    const auto first = DeviceIdentity::current(folder(), std::nullopt, QStringLiteral("box"));
    const auto second = DeviceIdentity::current(folder(), std::nullopt, QStringLiteral("other"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, second->id);
    EXPECT_EQ(second->name, QStringLiteral("other"));
}

// Sets the session bus variables for the test's span; an empty value unsets the variable.
class BusEnvironment {
public:
    // The old values are saved in the initialiser list, before the body overwrites them. qgetenv()
    // gives an empty value for an unset variable, and set() turns that back into unset when the
    // destructor restores it.
    BusEnvironment(const QByteArray& bus, const QByteArray& runtime)
        : bus_(qgetenv("DBUS_SESSION_BUS_ADDRESS"))
        , runtime_(qgetenv("XDG_RUNTIME_DIR"))
    {
        set("DBUS_SESSION_BUS_ADDRESS", bus);
        set("XDG_RUNTIME_DIR", runtime);
    }
    ~BusEnvironment()
    {
        set("DBUS_SESSION_BUS_ADDRESS", bus_);
        set("XDG_RUNTIME_DIR", runtime_);
    }
    // A copy would restore the variables a second time, possibly after another instance had
    // changed them.
    BusEnvironment(const BusEnvironment&) = delete;
    BusEnvironment& operator=(const BusEnvironment&) = delete;

private:
    static void set(const char* name, const QByteArray& value)
    {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    QByteArray bus_;
    QByteArray runtime_;
};

// A bus nobody listens on: libsecret is asked and fails at once.
constexpr const char* deadBus = "unix:path=/nonexistent-runtime-dir/bus";

TEST(LegacyKeychainTest, WithoutASessionBusFindsNothingQuickly)
{
    // Both ways to a bus are closed: the address is unset, and the runtime folder, where a default
    // socket would be looked for, does not exist.
    const BusEnvironment environment({}, "/nonexistent-runtime-dir");
    const auto migration
        = LegacyMigration::keychain(QStringLiteral("Vorelly.account"), QStringLiteral("device-id"));
    EXPECT_EQ(migration.read(), std::nullopt);
    migration.remove(); // ignores that there is nothing to remove
}

// Linux lists the files mapped into the process here, so a loaded shared library shows up by its
// path. A file that cannot be opened counts as not loaded.
bool secretLibraryMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libsecret");
}

// libsecret is opened by the first lookup that can reach a bus, not by the start. In a process of its own
// (the "threadsafe" style starts the test binary again), since an earlier test may have looked up.
TEST(LegacyKeychainTest, TheLibraryIsOpenedByTheFirstLookupThatCanReachABus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code names the step that failed: 2 the library was loaded at the start, 3 a lookup
    // without a bus found something or loaded it, 4 the dead bus gave an item, 5 it was still not
    // loaded at the end. Code 0 therefore needs libsecret to be installed.
    EXPECT_EXIT(
        {
            if (secretLibraryMapped())
                std::_Exit(2);
            const auto migration
                = LegacyMigration::keychain(QStringLiteral("Vorelly.account"), QStringLiteral("device-id"));
            {
                const BusEnvironment environment({}, "/nonexistent-runtime-dir");
                if (migration.read() || secretLibraryMapped())
                    std::_Exit(3);
            }
            const BusEnvironment environment(deadBus, "/nonexistent-runtime-dir");
            if (migration.read())
                std::_Exit(4);
            migration.remove();
            std::_Exit(secretLibraryMapped() ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

// A plain function has no captures, so the count is kept in a global, and the test that uses it
// sets it to 0 first.
int openerCalls = 0;
const SecretLibrary* noSecretLibrary()
{
    ++openerCalls;
    return nullptr;
}

// Without libsecret a bus is no help: the item reads as nothing, and the first sign-in makes the
// identifier of its own as without a secret service.
TEST_F(DeviceIdentityTest, WithoutTheSecretLibraryTheFirstSignInMakesANewIdentifier)
{
    const BusEnvironment environment(deadBus, "/nonexistent-runtime-dir");
    openerCalls = 0;
    const auto migration = LegacyMigration::keychain(
        QStringLiteral("Vorelly.account"), QStringLiteral("device-id"), {}, &noSecretLibrary);
    EXPECT_EQ(migration.read(), std::nullopt);
    migration.remove();
    // One call from read() and one from remove(): a null library is not remembered, and the opener
    // is asked again.
    EXPECT_EQ(openerCalls, 2);

    const auto id = DeviceIdentity::current(folder(), migration, QStringLiteral("box"));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->name, QStringLiteral("box"));
    EXPECT_EQ(DeviceIdentity::acceptedIdentifier(*AccountFiles::read(idFile())), id->id);
    EXPECT_EQ(DeviceIdentity::current(folder(), migration, QStringLiteral("box"))->id, id->id);
}

} // namespace
