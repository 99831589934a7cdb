#include "TessaryUI/App/SingleInstance.h"
#include "TessaryUI/App/ActionCommand.h"
#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tessary;
using namespace std::chrono_literals;

namespace {

mode_t modeOf(const QString& path)
{
    struct stat info { };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode;
}

// --- where the socket lives ------------------------------------------------------------------------

class SingleInstanceDirectoryTest : public test::TempDirTest { };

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

class SingleInstanceUnsafeRuntimeTest : public test::TempDirTest,
                                        public ::testing::WithParamInterface<UnsafeRuntimeCase> { };

TEST_P(SingleInstanceUnsafeRuntimeTest, FallsBackToThePrivateTemporaryFolder)
{
    const UnsafeRuntimeCase& c = GetParam();
    const QString runtime = c.make(path());
    const QString temp = path(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(temp));
    const uint uid = ::getuid() + c.ownerOffset;
    const QString fallback = QDir(temp).filePath(QStringLiteral("interview-tessary-%1").arg(uid));
    const std::optional<QString> chosen = SingleInstance::directoryFor(runtime, temp, uid);
    EXPECT_NE(chosen, runtime);
    if (c.ownerOffset == 0)
        EXPECT_EQ(chosen, fallback); // made here, ours, 0700
    else
        EXPECT_EQ(chosen, std::nullopt); // the fallback, made by us, is not that owner's either
}

QString folderWithMode(const QString& root, mode_t mode)
{
    const QString folder = QDir(root).filePath(QStringLiteral("run"));
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    ::chmod(QFile::encodeName(folder).constData(), mode);
    return folder;
}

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
                const QString target = folderWithMode(root, 0700);
                const QString link = QDir(root).filePath(QStringLiteral("run-link"));
                QFile::link(target, link);
                return link;
            },
            0 },
        UnsafeRuntimeCase { "aFile",
            [](const QString& root) {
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
    for (const QString& runtime :
        { QString(), QStringLiteral("relative/run"), path(QStringLiteral("missing")) }) {
        EXPECT_EQ(SingleInstance::directoryFor(runtime, temp, ::getuid()), expected) << runtime.toStdString();
        EXPECT_TRUE(S_ISDIR(modeOf(expected)));
        EXPECT_EQ(modeOf(expected) & 0777, 0700u);
    }
}

TEST_F(SingleInstanceDirectoryTest, RefusesAFolderOthersCouldReachOrPlant)
{
    const QString temp = path(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(temp));
    const QString folder = QDir(temp).filePath(QStringLiteral("interview-tessary-%1").arg(::getuid()));

    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0755), 0);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    EXPECT_EQ(SingleInstance::directoryFor({}, temp, ::getuid()), std::nullopt) << "open to others";

    ::chmod(QFile::encodeName(folder).constData(), 0700);
    EXPECT_EQ(SingleInstance::directoryFor({}, temp, ::getuid() + 1), std::nullopt) << "another owner";
    ASSERT_TRUE(QDir(folder).removeRecursively());

    const QString elsewhere = path(QStringLiteral("elsewhere"));
    ASSERT_EQ(::mkdir(QFile::encodeName(elsewhere).constData(), 0700), 0);
    ASSERT_TRUE(QFile::link(elsewhere, folder));
    EXPECT_EQ(SingleInstance::directoryFor({}, temp, ::getuid()), std::nullopt) << "a symbolic link";
    ASSERT_TRUE(QFile::remove(folder));

    QFile file(folder);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(SingleInstance::directoryFor({}, temp, ::getuid()), std::nullopt) << "not a folder";
}

// --- first and second starts -----------------------------------------------------------------------

class SingleInstanceTest : public test::TempDirTest {
protected:
    SingleInstanceTiming timing() const
    {
        SingleInstanceTiming t;
        t.connect = 2s;
        t.message = 300ms;
        return t;
    }

    // Sends `bytes` from a plain client, then closes.
    void send(const QByteArray& bytes)
    {
        QLocalSocket socket;
        socket.connectToServer(path(SingleInstance::socketName));
        ASSERT_TRUE(socket.waitForConnected(2000)) << socket.errorString().toStdString();
        socket.write(bytes);
        socket.flush();
        socket.disconnectFromServer();
        if (socket.state() != QLocalSocket::UnconnectedState)
            socket.waitForDisconnected(2000);
    }
};

TEST_F(SingleInstanceTest, TheFirstListensTheSecondAsksItToComeForward)
{
    SingleInstance first(path(), timing());
    QSignalSpy reopened(&first, &SingleInstance::reopenRequested);
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);
    EXPECT_TRUE(first.isListening());
    EXPECT_EQ(modeOf(path(SingleInstance::socketName)) & 0077, 0u) << "only this user reaches the socket";

    SingleInstance second(path(), timing());
    EXPECT_EQ(second.claim(), SingleInstance::Role::secondary);
    EXPECT_FALSE(second.isListening());
    EXPECT_TRUE(reopened.wait(5000));
    EXPECT_EQ(reopened.count(), 1);

    // Every later start is heard too.
    SingleInstance third(path(), timing());
    EXPECT_EQ(third.claim(), SingleInstance::Role::secondary);
    EXPECT_TRUE(reopened.wait(5000));
    EXPECT_EQ(reopened.count(), 2);
}

TEST_F(SingleInstanceTest, TheSocketOfAnEndedInstanceIsReplaced)
{
    // What a killed instance leaves: a bound socket file nobody listens on.
    const QByteArray file = QFile::encodeName(path(SingleInstance::socketName));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(static_cast<size_t>(file.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, file.constData(), static_cast<size_t>(file.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(S_ISSOCK(modeOf(path(SingleInstance::socketName))));

    SingleInstance instance(path(), timing());
    QSignalSpy reopened(&instance, &SingleInstance::reopenRequested);
    ASSERT_EQ(instance.claim(), SingleInstance::Role::primary);
    send(SingleInstance::reopenMessage);
    EXPECT_TRUE(reopened.wait(5000));
}

TEST_F(SingleInstanceTest, WithoutAFolderItRunsAlone)
{
    SingleInstance instance(path(QStringLiteral("no/such/folder")), timing());
    EXPECT_EQ(instance.claim(), SingleInstance::Role::alone);
    EXPECT_FALSE(instance.isListening());
}

// Everything an instance was asked for, in order: "reopen" or an action's command-line name.
class Heard {
public:
    explicit Heard(SingleInstance& instance)
    {
        QObject::connect(&instance, &SingleInstance::reopenRequested, &context_,
            [this] { requests.append(QStringLiteral("reopen")); });
        QObject::connect(&instance, &SingleInstance::actionRequested, &context_,
            [this](OverlayHotkeyAction action) { requests.append(ActionCommand::name(action)); });
    }

    // Until `count` requests have come, at most five seconds, and then a little longer for any extra one.
    bool waitFor(qsizetype count)
    {
        const bool came = QTest::qWaitFor([&] { return requests.size() >= count; }, 5000);
        test::spinFor(20ms);
        return came;
    }

    QStringList requests;

private:
    QObject context_;
};

class SingleInstanceActionTest : public SingleInstanceTest,
                                 public ::testing::WithParamInterface<OverlayHotkeyAction> { };

TEST_P(SingleInstanceActionTest, EachActionReachesThePrimaryOnceAndTheAskerStaysOut)
{
    SingleInstance primary(path(), timing());
    Heard heard(primary);
    ASSERT_EQ(primary.claim(), SingleInstance::Role::primary);

    const SingleInstance asker(path(), timing());
    EXPECT_TRUE(asker.requestAction(GetParam()));
    ASSERT_TRUE(heard.waitFor(1));
    EXPECT_EQ(heard.requests, QStringList { ActionCommand::name(GetParam()) });
    EXPECT_FALSE(asker.isListening());

    // The primary still holds the socket: the next start is its.
    SingleInstance next(path(), timing());
    EXPECT_EQ(next.claim(), SingleInstance::Role::secondary);
    ASSERT_TRUE(heard.waitFor(2));
    EXPECT_EQ(heard.requests.value(1), QStringLiteral("reopen"));
}

INSTANTIATE_TEST_SUITE_P(Actions, SingleInstanceActionTest,
    ::testing::ValuesIn(OverlayHotkeyActions::allCases),
    [](const auto& info) { return OverlayHotkeyActions::caseName(info.param).toStdString(); });

TEST_F(SingleInstanceTest, AnActionWithNobodyListeningIsNotTakenAndLeavesNothingBehind)
{
    const SingleInstance asker(path(), timing());
    EXPECT_FALSE(asker.requestAction(OverlayHotkeyAction::toggleListening));
    EXPECT_FALSE(asker.isListening());
    EXPECT_FALSE(QFileInfo::exists(path(SingleInstance::socketName))) << "the asker does not listen";

    const SingleInstance homeless(path(QStringLiteral("no/such/folder")), timing());
    EXPECT_FALSE(homeless.requestAction(OverlayHotkeyAction::toggleListening));
}

class SingleInstanceMessageTest : public SingleInstanceTest,
                                  public ::testing::WithParamInterface<QByteArray> { };

TEST_P(SingleInstanceMessageTest, OnlyTheExactMessagesCount)
{
    SingleInstance instance(path(), timing());
    Heard heard(instance);
    ASSERT_EQ(instance.claim(), SingleInstance::Role::primary);

    send(GetParam());
    // The exact message after it is heard, so by then the wrong one has been judged.
    send(SingleInstance::reopenMessage);
    ASSERT_TRUE(heard.waitFor(1));
    EXPECT_EQ(heard.requests, QStringList { QStringLiteral("reopen") });
}

INSTANTIATE_TEST_SUITE_P(Messages, SingleInstanceMessageTest,
    ::testing::Values(QByteArray(), QByteArray("reopen\n"), QByteArray("REOPEN"), QByteArray("reope"),
        QByteArray("reopenreopen"), QByteArray(" reopen"), QByteArray(4096, 'r'), QByteArray("action"),
        QByteArray("action "), QByteArray("toggle-visibility"), QByteArray("action toggle-visibility\n"),
        QByteArray("action toggle-visibility "), QByteArray("action  toggle-visibility"),
        QByteArray("action Toggle-Visibility"), QByteArray("action toggleVisibility"),
        QByteArray("action toggle-visibilit"), QByteArray("action toggle-listeningreopen"),
        QByteArray("action toggle-visibility\0", 25), QByteArray("action quit"),
        QByteArray("action toggle-listening") + QByteArray(4096, ' ')),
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
    send(SingleInstance::reopenMessage);
    EXPECT_TRUE(reopened.wait(5000)) << "a silent peer does not block the next one";
    EXPECT_TRUE(closed.wait(5000)) << "the silent peer is let go after the message limit";
}

} // namespace
