#include "TessaryUI/App/SingleInstance.h"
#include "TessaryUI/App/ActionCommand.h"
#include "TessaryUI/App/SingleInstanceTestSupport.h"
#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QCoro/QCoroTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <semaphore>
#include <utility>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tessary;
using namespace std::chrono_literals;

namespace tessary {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `SingleInstance`; in the unnamed namespace below, a failed comparison would print raw bytes.
// `trimmed` drops the line ending of the wire answer to keep the output on one line.
void PrintTo(const SingleInstance::ActionReply& reply, std::ostream* os)
{
    *os << "{delivery " << int(reply.delivery) << ", result "
        << (reply.result ? SingleInstance::resultAnswer(*reply.result).trimmed().toStdString() : "none") << "}";
}
} // namespace tessary

namespace {

using Delivery = SingleInstance::Delivery;
using ActionReply = SingleInstance::ActionReply;

// Both parameters are taken by value, so they live in the coroutine frame while it is suspended;
// references to a caller's temporaries would dangle during the sleep.
QCoro::Task<ActionResult> resultAfter(std::chrono::milliseconds delay, ActionResult result)
{
    // With no delay the timer is skipped, and the result is ready without another turn of the
    // event loop.
    if (delay > 0ms)
        co_await QCoro::sleepFor(delay);
    co_return result;
}

// `lstat` does not follow a symbolic link, so a link is reported as a link and not as the folder
// it points to. A path that cannot be read gives 0, for which `S_ISDIR` and `S_ISSOCK` are both
// false.
mode_t modeOf(const QString& path)
{
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode;
}

// Two readings of the same path tell whether the file was swapped for another one, which a mere
// existence check would miss. 0 stands for a path that cannot be read.
ino_t inodeOf(const QString& path)
{
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_ino;
}

sockaddr_un addressOf(const QString& path)
{
    const QByteArray file = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // At most one byte less than the field is copied into a zeroed struct, so the path always ends
    // in a null byte. With the 108 bytes Linux has here, 107 are left for the path.
    std::memcpy(address.sun_path, file.constData(), std::min(sizeof address.sun_path - 1, size_t(file.size())));
    return address;
}

// A plain socket of the test's own at `path`: bound, and listening with `backlog` unless that is negative.
// Nothing ever accepts on it: the kernel alone takes connections, as for a program whose loop is blocked.
int plainSocket(const QString& path, int backlog)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    // `bind` creates the socket file and fails if anything already exists at the path, so the path
    // must be free. The caller reads `errno` after a -1.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return -1;
    if (backlog >= 0 && ::listen(fd, backlog) != 0)
        return -1;
    return fd;
}

// A connection to `path` that never sends anything; -1 once the listener's queue is full.
int silentConnection(const QString& path)
{
    // Non-blocking matters here: with a full queue `connect` then fails at once instead of waiting
    // for room, and the callers that fill a queue use that failure as their stop sign.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un address = addressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// --- where the socket lives ------------------------------------------------------------------------

class SingleInstanceDirectoryTest : public test::TempDirTest { };

// The temporary folder is deliberately not created beforehand: a usable runtime folder has to be
// returned without the fallback being touched, so nothing may appear there.
TEST_F(SingleInstanceDirectoryTest, TheRuntimeFolderWhenItIsAnAbsolutePrivateFolder)
{
    const QString runtime = path(QStringLiteral("run"));
    ASSERT_EQ(::mkdir(QFile::encodeName(runtime).constData(), 0700), 0);
    EXPECT_EQ(SingleInstance::directoryFor(runtime, path(QStringLiteral("tmp")), ::getuid()), runtime);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("tmp"))));
}

// A runtime folder that others could enter, or that is not ours, is passed over for the temporary folder's
// private one, under the same checks.
struct UnsafeRuntimeCase {
    const char* name;
    std::function<QString(const QString& root)> make; // gives $XDG_RUNTIME_DIR
    uint ownerOffset; // added to our uid for the owner expected
};

// Each parameter builds its own kind of unusable runtime folder below the test's root; the body
// then looks only at which folder was chosen instead.
class SingleInstanceUnsafeRuntimeTest : public test::TempDirTest,
                                        public ::testing::WithParamInterface<UnsafeRuntimeCase> { };

TEST_P(SingleInstanceUnsafeRuntimeTest, FallsBackToThePrivateTemporaryFolder)
{
    const UnsafeRuntimeCase& c = GetParam();
    const QString runtime = c.make(path());
    const QString temp = path(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(temp));
    // An offset of 1 asks for an owner this process is not. Run as uid 1000, the test expects
    // owner 1001, while every folder made here belongs to 1000, so the runtime folder and the
    // fallback both fail and no folder is left to choose.
    const uint uid = ::getuid() + c.ownerOffset;
    const QString fallback = QDir(temp).filePath(QStringLiteral("interview-tessary-%1").arg(uid));
    const std::optional<QString> chosen = SingleInstance::directoryFor(runtime, temp, uid);
    EXPECT_NE(chosen, runtime);
    if (c.ownerOffset == 0)
        EXPECT_EQ(chosen, fallback); // made here, ours, 0700
    else
        EXPECT_EQ(chosen, std::nullopt); // the fallback, made by us, is not that owner's either
}

// `mkdir` applies the umask to its mode, so the exact mode is set by a separate `chmod`. With a
// umask of 022, asking `mkdir` for 0770 would give 0750, and the case would no longer test a
// folder its group can write to.
QString folderWithMode(const QString& root, mode_t mode)
{
    const QString folder = QDir(root).filePath(QStringLiteral("run"));
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    ::chmod(QFile::encodeName(folder).constData(), mode);
    return folder;
}

// The `anotherOwner` folder has the private mode 0700 and is the one case with an offset, so only
// the owner can be the reason it is passed over. The other cases keep offset 0 and must end in the
// fallback.
INSTANTIATE_TEST_SUITE_P(Folders, SingleInstanceUnsafeRuntimeTest,
    ::testing::Values(UnsafeRuntimeCase { "openToOthers",
                          [](const QString& root) { return folderWithMode(root, 0755); }, 0 },
        UnsafeRuntimeCase {
            "writableByTheGroup", [](const QString& root) { return folderWithMode(root, 0770); }, 0 },
        UnsafeRuntimeCase {
            "worldWritableSticky", [](const QString& root) { return folderWithMode(root, 01777); }, 0 },
        UnsafeRuntimeCase {
            "anotherOwner", [](const QString& root) { return folderWithMode(root, 0700); }, 1 },
        UnsafeRuntimeCase { "aSymbolicLink",
            [](const QString& root) {
                // The target is itself a 0700 folder of ours, so a check that followed the link
                // would accept it; only looking at the link itself rejects it.
                const QString target = folderWithMode(root, 0700);
                const QString link = QDir(root).filePath(QStringLiteral("run-link"));
                QFile::link(target, link);
                return link;
            },
            0 },
        UnsafeRuntimeCase { "aFile",
            [](const QString& root) {
                // The path is absolute, exists and belongs to us, yet it is no folder, so
                // existence and owner alone must not be enough.
                const QString file = QDir(root).filePath(QStringLiteral("run-file"));
                QFile f(file);
                if (f.open(QIODevice::WriteOnly))
                    f.close();
                return file;
            },
            0 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleInstanceDirectoryTest, ElseAPrivateFolderOfItsOwnInTheTemporaryFolder)
{
    const QString temp = path(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(temp));
    const QString expected = QDir(temp).filePath(QStringLiteral("interview-tessary-%1").arg(::getuid()));
    // An empty, a relative and a missing runtime folder are all passed over. The first pass has
    // the fallback created, and the two after it find it already there, so the loop covers both
    // making the folder and accepting an existing one.
    for (const QString& runtime :
        { QString(), QStringLiteral("relative/run"), path(QStringLiteral("missing")) }) {
        EXPECT_EQ(SingleInstance::directoryFor(runtime, temp, ::getuid()), expected) << runtime.toStdString();
        EXPECT_TRUE(S_ISDIR(modeOf(expected)));
        EXPECT_EQ(modeOf(expected) & 0777, 0700u);
    }
}

// The name of the fallback is predictable, so somebody else could have put something there first.
// The steps reuse that one name and clear it between kinds, and an unfit entry must give no folder
// at all rather than be repaired or used.
TEST_F(SingleInstanceDirectoryTest, RefusesAFolderOthersCouldReachOrPlant)
{
    const QString temp = path(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(temp));
    const QString folder = QDir(temp).filePath(QStringLiteral("interview-tessary-%1").arg(::getuid()));

    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0755), 0);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    // An empty runtime path rules out the first choice, so the result depends on the temporary
    // folder alone.
    EXPECT_EQ(SingleInstance::directoryFor({}, temp, ::getuid()), std::nullopt) << "open to others";

    ::chmod(QFile::encodeName(folder).constData(), 0700);
    // The mode has just been set to 0700, so it can no longer be the reason for the refusal.
    EXPECT_EQ(SingleInstance::directoryFor({}, temp, ::getuid() + 1), std::nullopt) << "another owner";
    ASSERT_TRUE(QDir(folder).removeRecursively());

    const QString elsewhere = path(QStringLiteral("elsewhere"));
    ASSERT_EQ(::mkdir(QFile::encodeName(elsewhere).constData(), 0700), 0);
    // The link leads to a private folder of ours, so only its being a link speaks against it.
    ASSERT_TRUE(QFile::link(elsewhere, folder));
    EXPECT_EQ(SingleInstance::directoryFor({}, temp, ::getuid()), std::nullopt) << "a symbolic link";
    // Removing a link takes away the link and not its target, which frees the name for the plain
    // file made next.
    ASSERT_TRUE(QFile::remove(folder));

    QFile file(folder);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(SingleInstance::directoryFor({}, temp, ::getuid()), std::nullopt) << "not a folder";
}

// --- first and second starts -----------------------------------------------------------------------

class SingleInstanceTest : public test::TempDirTest {
protected:
    // Fields not set here keep their defaults. The message limit of 300 ms lets a connection that
    // says nothing be dropped well within the two seconds and more that the tests wait, while two
    // seconds for connecting leave room on a slow machine.
    SingleInstanceTiming timing() const
    {
        SingleInstanceTiming t;
        t.connect = 2s;
        t.message = 300ms;
        return t;
    }

    // Sends `bytes` from a plain client, waits for an answer or the end of the connection, then closes; the
    // answer.
    QByteArray send(const QByteArray& bytes)
    {
        const QString socketPath = path(SingleInstance::socketName);
        // The socket is created inside the callable, so it belongs to whichever thread runs it.
        // Its blocking waits need the instance's loop to run meanwhile, or no answer could come.
        return test::whileServing([&] {
            QLocalSocket socket;
            socket.connectToServer(socketPath);
            if (!socket.waitForConnected(2000))
                return QByteArray("not connected");
            socket.write(bytes);
            socket.flush();
            QByteArray answer;
            // Ends when the instance closes the connection or after two seconds without new bytes.
            // Bytes that arrive together with the close leave the state no longer connected, so
            // the loop skips them and the read after it collects them.
            while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(2000))
                answer += socket.readAll();
            answer += socket.readAll();
            socket.disconnectFromServer();
            return answer;
        });
    }
};

// The first `claim` has nobody to wait for and is called directly. The later ones block until the
// first instance answers, and as that one lives in this thread, its loop has to be served in the
// meantime.
TEST_F(SingleInstanceTest, TheFirstListensTheSecondAsksItToComeForward)
{
    SingleInstance first(path(), timing());
    QSignalSpy reopened(&first, &SingleInstance::reopenRequested);
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);
    EXPECT_TRUE(first.isListening());
    EXPECT_EQ(modeOf(path(SingleInstance::socketName)) & 0077, 0u) << "only this user reaches the socket";

    SingleInstance second(path(), timing());
    EXPECT_EQ(test::whileServing([&] { return second.claim(); }), SingleInstance::Role::secondary);
    EXPECT_FALSE(second.isListening());
    // The signal may already have come while the second start was being served, and `wait` only
    // notices signals from its own start on. The count is therefore looked at first; waiting alone
    // could time out on a signal that was already recorded.
    EXPECT_TRUE(reopened.count() == 1 || reopened.wait(5000));
    EXPECT_EQ(reopened.count(), 1);

    // Every later start is heard too.
    SingleInstance third(path(), timing());
    EXPECT_EQ(test::whileServing([&] { return third.claim(); }), SingleInstance::Role::secondary);
    EXPECT_TRUE(reopened.count() == 2 || reopened.wait(5000));
    EXPECT_EQ(reopened.count(), 2);
}

TEST_F(SingleInstanceTest, TheSocketOfAnEndedInstanceIsReplaced)
{
    // What a killed instance leaves: a bound socket file nobody listens on.
    const QByteArray file = QFile::encodeName(path(SingleInstance::socketName));
    // Closing a bound socket does not remove its file. A connection to it is then refused, yet the
    // leftover file still makes a plain `bind` fail, so the new instance has to replace it to
    // become primary.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Strictly smaller, so that the zeroed field keeps a null byte after the path.
    ASSERT_LT(static_cast<size_t>(file.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, file.constData(), static_cast<size_t>(file.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(S_ISSOCK(modeOf(path(SingleInstance::socketName))));

    SingleInstance instance(path(), timing());
    QSignalSpy reopened(&instance, &SingleInstance::reopenRequested);
    ASSERT_EQ(instance.claim(), SingleInstance::Role::primary);
    // The role alone would not show that the new listener is reachable at this path; a full
    // exchange through the file does.
    EXPECT_EQ(send(SingleInstance::reopenMessage), SingleInstance::takenAnswer);
    EXPECT_TRUE(reopened.count() == 1 || reopened.wait(5000));
}

// The folder is not there, so no socket can be put in it. That gives `alone`, a role of its own:
// no other program was found, and none can reach this one.
TEST_F(SingleInstanceTest, WithoutAFolderItRunsAlone)
{
    SingleInstance instance(path(QStringLiteral("no/such/folder")), timing());
    EXPECT_EQ(instance.claim(), SingleInstance::Role::alone);
    EXPECT_FALSE(instance.isListening());
}

// Everything an instance was asked for, in order: "reopen" or an action's command-line name. Its actions
// end in `result` after `delay`.
class Heard {
public:
    // The signal connection ends with `context_`, but the performer keeps `this`, so no action may
    // reach the instance after its `Heard` is gone. In the tests a `Heard` is declared after its
    // instance and lives to the end of the same scope.
    explicit Heard(SingleInstance& instance, ActionResult result = ActionResult::performed,
        std::chrono::milliseconds delay = 0ms)
    {
        QObject::connect(&instance, &SingleInstance::reopenRequested, &context_,
            [this] { requests.append(QStringLiteral("reopen")); });
        instance.setActionPerformer([this, result, delay](OverlayHotkeyAction action) {
            // Recorded when the action starts, before the delay. A test can therefore see that an
            // action was begun even if its asker gave up before the result.
            requests.append(ActionCommand::name(action));
            return resultAfter(delay, result);
        });
    }

    // Until `count` requests have come, at most five seconds, and then a little longer for any extra one.
    bool waitFor(qsizetype count)
    {
        const bool came = QTest::qWaitFor([&] { return requests.size() >= count; }, 5000);
        test::spinFor(20ms);
        return came;
    }

    // In order of arrival; tests may clear it between two phases, since `waitFor` compares with
    // its present size.
    QStringList requests;

private:
    QObject context_;
};

class SingleInstanceActionTest : public SingleInstanceTest,
                                 public ::testing::WithParamInterface<OverlayHotkeyAction> { };

// The asker never calls `claim`, so it must get its answer without becoming an instance itself.
// Comparing the whole list, and not only its first entry, shows that the action came exactly once.
TEST_P(SingleInstanceActionTest, EachActionReachesThePrimaryOnceAndTheAskerStaysOut)
{
    SingleInstance primary(path(), timing());
    Heard heard(primary);
    ASSERT_EQ(primary.claim(), SingleInstance::Role::primary);

    const SingleInstance asker(path(), timing());
    EXPECT_EQ(test::whileServing([&] { return asker.requestAction(GetParam()); }),
        (ActionReply { Delivery::taken, ActionResult::performed }));
    ASSERT_TRUE(heard.waitFor(1));
    EXPECT_EQ(heard.requests, QStringList { ActionCommand::name(GetParam()) });
    EXPECT_FALSE(asker.isListening());

    // The primary still holds the socket: the next start is its.
    SingleInstance next(path(), timing());
    EXPECT_EQ(test::whileServing([&] { return next.claim(); }), SingleInstance::Role::secondary);
    ASSERT_TRUE(heard.waitFor(2));
    EXPECT_EQ(heard.requests.value(1), QStringLiteral("reopen"));
}

// The cases come from the list of all actions, so an action added there is tested here without a
// change.
INSTANTIATE_TEST_SUITE_P(Actions, SingleInstanceActionTest,
    ::testing::ValuesIn(OverlayHotkeyActions::allCases),
    [](const auto& info) { return OverlayHotkeyActions::caseName(info.param).toStdString(); });

TEST_F(SingleInstanceTest, AnActionWithNobodyListeningIsNotTakenAndLeavesNothingBehind)
{
    const SingleInstance asker(path(), timing());
    // Called directly, without serving a loop, because no instance in this thread has to answer.
    EXPECT_EQ(asker.requestAction(OverlayHotkeyAction::toggleListening).delivery, Delivery::nobody);
    EXPECT_FALSE(asker.isListening());
    EXPECT_FALSE(QFileInfo::exists(path(SingleInstance::socketName))) << "the asker does not listen";

    // A missing folder counts as nobody listening, the same as a folder without a socket, so an
    // asker needs no separate case for it.
    const SingleInstance homeless(path(QStringLiteral("no/such/folder")), timing());
    EXPECT_EQ(homeless.requestAction(OverlayHotkeyAction::toggleListening).delivery, Delivery::nobody);
}

// The answer comes after the action: whatever result the running program gives, the asker gets it, also
// when acting takes a while.
class SingleInstanceResultTest : public SingleInstanceTest, public ::testing::WithParamInterface<ActionResult> { };

TEST_P(SingleInstanceResultTest, TheAskerGetsTheResultOnceThePrimaryHasActed)
{
    SingleInstance primary(path(), timing());
    // The result comes 300 ms after the action began, so the asker must keep waiting after the
    // message was taken. `timing()` leaves the limit for the result at its default, which has to
    // be longer than this delay.
    Heard heard(primary, GetParam(), 300ms);
    ASSERT_EQ(primary.claim(), SingleInstance::Role::primary);

    const SingleInstance asker(path(), timing());
    EXPECT_EQ(test::whileServing([&] { return asker.requestAction(OverlayHotkeyAction::captureFullScreen); }),
        (ActionReply { Delivery::taken, GetParam() }));
    EXPECT_EQ(heard.requests, QStringList { QStringLiteral("capture-full-screen") });
}

INSTANTIATE_TEST_SUITE_P(Results, SingleInstanceResultTest, ::testing::ValuesIn(ActionResults::allCases),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so the line
        // ending and the hyphens of the wire answer have to go: `a-b` becomes `ab`.
        std::string name = SingleInstance::resultAnswer(info.param).trimmed().toStdString();
        std::erase(name, '-');
        return name;
    });

// No `Heard` is attached, so the primary has no performer yet. The message still counts as
// delivered; only the result says that the program cannot act.
TEST_F(SingleInstanceTest, BeforeItCanActEveryActionIsAnsweredAsStillStarting)
{
    SingleInstance primary(path(), timing());
    ASSERT_EQ(primary.claim(), SingleInstance::Role::primary);
    const SingleInstance asker(path(), timing());
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        EXPECT_EQ(test::whileServing([&] { return asker.requestAction(action); }),
            (ActionReply { Delivery::taken, ActionResult::starting }));
    }
}

// An asker waits for the result a bounded time; the action it asked for goes on, and the running program
// is not harmed by the answer nobody reads.
TEST_F(SingleInstanceTest, AResultLaterThanTheLimitIsNoResultAndTheActionStillEnds)
{
    SingleInstanceTiming t = timing();
    // The asker gives up after 200 ms while the action takes 1 s, so about 800 ms are left in
    // which the primary works for a closed connection. The 1200 ms spun below outlast that, so the
    // late answer falls inside the test.
    t.result = 200ms;
    SingleInstance primary(path(), t);
    Heard heard(primary, ActionResult::performed, 1s);
    ASSERT_EQ(primary.claim(), SingleInstance::Role::primary);

    const SingleInstance asker(path(), t);
    EXPECT_EQ(test::whileServing([&] { return asker.requestAction(OverlayHotkeyAction::captureFullScreen); }),
        (ActionReply { Delivery::noResult, std::nullopt }));
    EXPECT_EQ(heard.requests, QStringList { QStringLiteral("capture-full-screen") });
    test::spinFor(1200ms); // the late result meets a closed connection

    // Without this, the action recorded earlier would already satisfy the wait for one request,
    // and the reopen would go unchecked.
    heard.requests.clear();
    SingleInstance next(path(), t);
    EXPECT_EQ(test::whileServing([&] { return next.claim(); }), SingleInstance::Role::secondary);
    ASSERT_TRUE(heard.waitFor(1));
}

// A running program of another version, or anything else holding the socket: the asker knows the answers
// of its own version only.
struct StrangeAnswerCase {
    const char* name;
    QByteArray answer; // written at once after the message
    bool close; // and the connection closed then
    Delivery expected;
};

// Without it GoogleTest would print the bytes of the struct, pointers included, in place of a
// readable name.
void PrintTo(const StrangeAnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class SingleInstanceStrangeAnswerTest : public SingleInstanceTest,
                                        public ::testing::WithParamInterface<StrangeAnswerCase> { };

TEST_P(SingleInstanceStrangeAnswerTest, IsNeverTakenForAResult)
{
    // This server plays the running program with scripted answers, so replies can be tried that a
    // real instance would not give.
    QLocalServer server;
    ASSERT_TRUE(server.listen(path(SingleInstance::socketName)));
    // A copy, passed by value into both handlers, because they run later from the event loop.
    const StrangeAnswerCase c = GetParam();
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, c] {
        QLocalSocket* peer = server.nextPendingConnection();
        QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, c] {
            // Only a chunk that ends the message line sets off the answer. If the message comes in
            // pieces, the earlier ones are read and dropped, and the last one still ends in the
            // newline, so the answer goes out after the whole message.
            if (!peer->readAll().endsWith('\n'))
                return;
            peer->write(c.answer);
            peer->flush();
            // `disconnectFromServer` first sends what is still waiting to be written, so the
            // scripted answer is not cut short by the close.
            if (c.close)
                peer->disconnectFromServer();
        });
    });
    SingleInstanceTiming t = timing();
    // The first line and the result have separate limits. With `taken` and then nothing, the first
    // wait succeeds and the second runs out after 300 ms, which gives `noResult`.
    t.answer = 300ms;
    t.result = 300ms;
    const SingleInstance asker(path(), t);
    EXPECT_EQ(test::whileServing([&] { return asker.requestAction(OverlayHotkeyAction::toggleListening); }),
        (ActionReply { GetParam().expected, std::nullopt }));
}

// The expected values follow how far the exchange got. A close without a word is `refused`, a line
// that does not belong at its place is `unknownAnswer`, and `taken` without a complete result line
// after it is `noResult`. The padded result ends in a newline but must not be trimmed into a valid
// one.
INSTANTIATE_TEST_SUITE_P(Answers, SingleInstanceStrangeAnswerTest,
    ::testing::Values(StrangeAnswerCase { "anOlderVersionsOk", "ok\n", true, Delivery::unknownAnswer },
        StrangeAnswerCase { "anOlderVersionsOkKeptOpen", "ok\n", false, Delivery::unknownAnswer },
        StrangeAnswerCase { "takenThenClosed", "taken\n", true, Delivery::noResult },
        StrangeAnswerCase { "takenThenNothing", "taken\n", false, Delivery::noResult },
        StrangeAnswerCase { "anUnknownResult", "taken\ndone\n", true, Delivery::unknownAnswer },
        StrangeAnswerCase { "aResultWithoutItsNewline", "taken\nperformed", true, Delivery::noResult },
        StrangeAnswerCase { "aResultTooLong", "taken\nperformed" + QByteArray(64, ' ') + "\n", false,
            Delivery::unknownAnswer },
        StrangeAnswerCase { "aResultBeforeTaken", "performed\n", true, Delivery::unknownAnswer },
        StrangeAnswerCase { "nothingAndClosed", "", true, Delivery::refused }),
    [](const auto& info) { return std::string(info.param.name); });

class SingleInstanceMessageTest : public SingleInstanceTest,
                                  public ::testing::WithParamInterface<QByteArray> { };

// A wrong message must end in a closed connection without an answer. Its asker then cannot mistake
// it for taken, and the instance must go on serving the correct message sent next.
TEST_P(SingleInstanceMessageTest, OnlyTheExactMessagesCount)
{
    SingleInstance instance(path(), timing());
    Heard heard(instance);
    ASSERT_EQ(instance.claim(), SingleInstance::Role::primary);

    EXPECT_EQ(send(GetParam()), QByteArray()) << "no answer";
    // The exact message after it is heard, so by then the wrong one has been judged.
    EXPECT_EQ(send(SingleInstance::reopenMessage), SingleInstance::takenAnswer);
    ASSERT_TRUE(heard.waitFor(1));
    EXPECT_EQ(heard.requests, QStringList { QStringLiteral("reopen") });
}

// The texts miss a valid message by case, spacing, a missing or doubled newline, an unknown
// action, two messages run together, or sheer length. The one with a null byte gives its length, 7
// for `action ` plus 17 for the name plus 2, which is 26, because the constructor would otherwise
// stop at the null byte.
INSTANTIATE_TEST_SUITE_P(Messages, SingleInstanceMessageTest,
    ::testing::Values(QByteArray(), QByteArray("reopen"), QByteArray("reopen\r\n"), QByteArray("reopen\n\n"),
        QByteArray("REOPEN\n"), QByteArray("reope\n"),
        QByteArray("reopenreopen\n"), QByteArray("reopen\nreopen\n"), QByteArray(" reopen\n"),
        QByteArray(4096, 'r'), QByteArray("action\n"), QByteArray("action \n"), QByteArray("toggle-visibility\n"),
        QByteArray("action toggle-visibility"), QByteArray("action toggle-visibility \n"),
        QByteArray("action  toggle-visibility\n"), QByteArray("action Toggle-Visibility\n"),
        QByteArray("action toggleVisibility\n"), QByteArray("action toggle-visibilit\n"),
        QByteArray("action toggle-listeningreopen\n"), QByteArray("action toggle-visibility\0\n", 26),
        QByteArray("action quit\n"), QByteArray("action toggle-listening") + QByteArray(4096, ' ') + '\n'),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(SingleInstanceTest, AConnectionThatSaysNothingIsDroppedAndOthersStillGetThrough)
{
    SingleInstance instance(path(), timing());
    QSignalSpy reopened(&instance, &SingleInstance::reopenRequested);
    ASSERT_EQ(instance.claim(), SingleInstance::Role::primary);

    QLocalSocket silent;
    QSignalSpy closed(&silent, &QLocalSocket::disconnected);
    silent.connectToServer(path(SingleInstance::socketName));
    ASSERT_TRUE(silent.waitForConnected(2000));
    EXPECT_EQ(send(SingleInstance::reopenMessage), SingleInstance::takenAnswer);
    EXPECT_TRUE(reopened.count() == 1 || reopened.wait(5000)) << "a silent peer does not block the next one";
    // `wait` sees only a disconnection that is still to come, so the exchange above has to be over
    // before the 300 ms message limit of the silent peer.
    EXPECT_TRUE(closed.wait(5000)) << "the silent peer is let go after the message limit";
}

// --- a running program that cannot take the message ---------------------------------------------------

// The running program takes at most eight connections at once; a ninth is let go unheard, and its asker
// must not take that for a success.
TEST_F(SingleInstanceTest, TheNinthWaitingConnectionIsRefusedAndItsAskerSaysSo)
{
    SingleInstance primary(path(), timing());
    Heard heard(primary);
    ASSERT_EQ(primary.claim(), SingleInstance::Role::primary);
    std::vector<int> waiting;
    // These connections send nothing, so each holds a place until the message limit or its own
    // close. The kernel queues them at once, before the primary's loop has run.
    for (int i = 0; i < 8; ++i)
        waiting.push_back(silentConnection(path(SingleInstance::socketName)));
    ASSERT_EQ(std::count(waiting.begin(), waiting.end(), -1), 0);
    test::spinFor(100ms); // the primary takes the eight in

    // The eight places stay taken only for the 300 ms message limit, about 100 ms of which the
    // spin above has used. This request and the claim below must both be turned away in what
    // remains.
    const SingleInstance asker(path(), timing());
    EXPECT_EQ(test::whileServing([&] { return asker.requestAction(OverlayHotkeyAction::toggleListening); }).delivery,
        Delivery::refused);
    SingleInstance second(path(), timing());
    EXPECT_EQ(test::whileServing([&] { return second.claim(); }), SingleInstance::Role::busy)
        << "a start that was not heard neither hands over nor takes the running program's socket";
    EXPECT_FALSE(second.isListening());
    EXPECT_TRUE(primary.isListening());
    // Gives a request that was wrongly accepted time to show up before the list is checked for
    // being empty.
    test::spinFor(50ms);
    EXPECT_TRUE(heard.requests.isEmpty()) << heard.requests.join(u' ').toStdString();

    // Once the silent ones are let go, the next asker is heard.
    for (const int fd : waiting)
        ::close(fd);
    // The primary learns of the closed connections only through its event loop; until it has run,
    // their places still count as taken.
    test::spinFor(100ms);
    EXPECT_EQ(test::whileServing([&] { return asker.requestAction(OverlayHotkeyAction::toggleListening); }),
        (ActionReply { Delivery::taken, ActionResult::performed }));
    ASSERT_TRUE(heard.waitFor(1));
    EXPECT_EQ(heard.requests, QStringList { QStringLiteral("toggle-listening") });
}

// A program whose loop is blocked: the kernel takes the connection but nobody reads it, or its queue is
// full and nobody takes the connection at all. Either way somebody holds the socket: it stays.
struct UnansweringPeerCase {
    const char* name;
    // When false, the asker's connection succeeds but is never read. When true, the queue is
    // filled beforehand, so the asker cannot even connect.
    bool queueFull;
};

class SingleInstanceUnansweringPeerTest : public SingleInstanceTest,
                                          public ::testing::WithParamInterface<UnansweringPeerCase> {
protected:
    // The two cases run into different limits: a full queue uses up the one for connecting, a peer
    // that never reads uses up the one for the answer. Both are cut to 300 ms because each attempt
    // waits its limit out.
    SingleInstanceTiming shortTiming() const
    {
        SingleInstanceTiming t = timing();
        t.connect = 300ms;
        t.answer = 300ms;
        return t;
    }
};

TEST_P(SingleInstanceUnansweringPeerTest, ASecondStartNeitherHandsOverNorTakesTheSocket)
{
    const QString socket = path(SingleInstance::socketName);
    const int peer = plainSocket(socket, GetParam().queueFull ? 0 : 8);
    ASSERT_GE(peer, 0) << std::strerror(errno);
    std::vector<int> queued;
    if (GetParam().queueFull) {
        // Filling is needed even with a backlog of 0, since Linux still queues a connection then.
        // A -1 shows that the queue is full; the bound of 64 keeps the loop finite and makes the
        // assertion after it fail if that never happens.
        for (int fd = silentConnection(socket); fd >= 0 && queued.size() < 64; fd = silentConnection(socket))
            queued.push_back(fd);
        ASSERT_LT(queued.size(), 64u) << "the queue never filled";
    }
    const ino_t before = inodeOf(socket);

    const SingleInstance asker(path(), shortTiming());
    EXPECT_EQ(asker.requestAction(OverlayHotkeyAction::toggleVisibility).delivery, Delivery::unanswered);
    // Two starts in a row, because the damage of a first one that removed or replaced the socket
    // file might only let the second become primary.
    for (int start = 0; start < 2; ++start) {
        SingleInstance second(path(), shortTiming());
        EXPECT_EQ(second.claim(), SingleInstance::Role::busy) << "start " << start;
        EXPECT_FALSE(second.isListening());
        EXPECT_EQ(inodeOf(socket), before) << "the socket of the running program stays";
    }
    for (const int fd : queued)
        ::close(fd);
    ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(Peers, SingleInstanceUnansweringPeerTest,
    ::testing::Values(UnansweringPeerCase { "acceptsAndNeverAnswers", false },
        UnansweringPeerCase { "queueFull", true }),
    [](const auto& info) { return std::string(info.param.name); });

// A running program in a thread of its own, whose loop the test can block.
class PrimaryThread {
public:
    // The instance is built and claims inside the new thread, so its sockets and signals belong to
    // that thread's loop. The blocking call returns once `claim` is done, which is why the
    // parameters can be captured by reference and `role_` can be read later without a lock. The
    // thread must be running first, or the call would wait forever.
    PrimaryThread(const QString& directory, SingleInstanceTiming timing)
    {
        thread_.start();
        context_.moveToThread(&thread_);
        QMetaObject::invokeMethod(
            &context_,
            [&] {
                instance_ = std::make_unique<SingleInstance>(directory, timing);
                // Runs in the instance's thread while the test reads the count from its own, hence
                // the atomic.
                QObject::connect(instance_.get(), &SingleInstance::reopenRequested, instance_.get(),
                    [this] { reopened_.fetch_add(1); });
                role_ = instance_->claim();
            },
            Qt::BlockingQueuedConnection);
    }
    ~PrimaryThread()
    {
        // Has to come first: a loop still held by `block` would never get to the next call, and
        // the destructor would hang.
        release();
        // The instance is destroyed in the thread it lives in, while that thread's loop still
        // runs; after `quit` nobody would carry out this call.
        QMetaObject::invokeMethod(&context_, [&] { instance_.reset(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }

    SingleInstance::Role role() const { return role_; }
    int reopened() const { return reopened_.load(); }
    // Its loop does nothing else until `release()`, from the moment this returns.
    void block()
    {
        // The context lives in the other thread, so this call is queued and returns at once; a
        // blocking one would deadlock, as the function ends only on `release`.
        QMetaObject::invokeMethod(&context_, [this] {
            blocked_.release();
            released_.acquire();
        });
        // Waits until the loop is really inside the function above. Without it the test could go
        // on while the loop still accepted connections.
        blocked_.acquire();
        held_ = true;
    }
    void release()
    {
        // Makes a second call harmless, which matters because the destructor calls this again. A
        // binary semaphore holds at most one permit, and a spare one would let the next `block`
        // end at once.
        if (std::exchange(held_, false))
            released_.release();
    }

private:
    QThread thread_;
    QObject context_;
    std::unique_ptr<SingleInstance> instance_;
    SingleInstance::Role role_ = SingleInstance::Role::alone;
    std::atomic<int> reopened_ { 0 };
    // Signalled by the running thread when its loop has stopped; `released_` goes the other way
    // and lets it continue.
    std::binary_semaphore blocked_ { 0 };
    std::binary_semaphore released_ { 0 };
    // Touched only by the test's thread, so it needs no lock.
    bool held_ = false;
};

TEST_F(SingleInstanceTest, TwoStartsAgainstAProgramWhoseLoopIsBlockedLeaveOneInstance)
{
    SingleInstanceTiming t = timing();
    // The starts cannot connect while the queue is full, so each gives up after about half a
    // second.
    t.connect = 500ms;
    t.message = 10s;
    PrimaryThread running(path(), t);
    ASSERT_EQ(running.role(), SingleInstance::Role::primary);
    const ino_t socket = inodeOf(path(SingleInstance::socketName));
    running.block();
    // Blocked, it takes no connection from the kernel's queue: once that is full, a start cannot connect.
    std::vector<int> queued;
    // The listener is a real instance here, so the length of its queue is not chosen by the test;
    // 512 only keeps the loop finite.
    for (int fd = silentConnection(path(SingleInstance::socketName)); fd >= 0 && queued.size() < 512;
         fd = silentConnection(path(SingleInstance::socketName)))
        queued.push_back(fd);
    ASSERT_LT(queued.size(), 512u) << "the queue never filled";

    // Each start builds its instance in the thread that uses it, and the listening state is read
    // before the instance is destroyed at the end of the function.
    auto start = [&] {
        SingleInstance instance(path(), t);
        const SingleInstance::Role role = instance.claim();
        return std::pair { role, instance.isListening() };
    };
    // `std::launch::async` gives each start a thread of its own, so the two overlap and could also
    // race each other for the socket; the default policy might run them one after the other.
    auto first = std::async(std::launch::async, start);
    auto second = std::async(std::launch::async, start);
    for (auto* done : { &first, &second }) {
        const auto [role, listening] = done->get();
        EXPECT_EQ(role, SingleInstance::Role::busy);
        EXPECT_FALSE(listening) << "a second instance";
    }
    EXPECT_EQ(inodeOf(path(SingleInstance::socketName)), socket) << "the running program keeps its socket";
    for (const int fd : queued)
        ::close(fd);

    // Free again, it is the one instance: the next start hands over to it. It answers before it acts, so
    // the start is back before the count moves; what the starts that gave up had asked would have come first.
    running.release();
    SingleInstance later(path(), timing());
    // Needs no `whileServing`: the running program has its own thread and loop to answer from, so
    // this thread may block.
    EXPECT_EQ(later.claim(), SingleInstance::Role::secondary);
    // Waits for at least one and then compares exactly, so an extra request from an earlier start
    // would make the count 2 and fail.
    EXPECT_TRUE(QTest::qWaitFor([&] { return running.reopened() >= 1; }, 5000));
    EXPECT_EQ(running.reopened(), 1) << "the starts that gave up got nothing done";
}

} // namespace
