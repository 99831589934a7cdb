/*
 * Checks when standard error is moved into the private log file, how that file and its folders are
 * created, and when the log is rotated. Most tests work under a temporary home folder: they
 * replace descriptor 2 with a chosen kind of file, call the redirection, then look at the disk and
 * at what reached the old descriptor. Descriptor 2 belongs to the whole process, so it has to be
 * put back before a test ends. The last group starts a real child process, which covers
 * inheritance and rotation in the middle of a run.
 */
#include "Core/AppLogFile.h"
#include "Core/DiagnosticLog.h"

#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessary;

namespace {

const QString kUnsafeLine = QStringLiteral(
    "[log] log file is unsafe or unavailable (symlink, foreign owner, no permissions): stderr not redirected");

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// lstat describes a link itself instead of its target. A missing path gives 0, so a
// before-and-after comparison also notices a file that has newly appeared.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Because lstat does not follow links, a dangling link counts as existing.
bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0;
}

// Gives an empty array both for an empty file and for one that cannot be opened, such as a folder.
// Tests that must tell these apart also check the mode or existence.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The mode passed to open is reduced by the umask and ignored for an existing file, so fchmod sets
// the exact bits afterwards.
void writeFile(const QString& path, const QByteArray& data, mode_t mode = 0600)
{
    const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path.toStdString();
    ASSERT_EQ(::write(fd, data.constData(), static_cast<size_t>(data.size())), data.size());
    ::fchmod(fd, mode);
    ::close(fd);
}

// Everything written to fd, without waiting.
QByteArray drain(int fd)
{
    QByteArray out;
    char buf[4096];
    for (;;) {
        // The readers are non-blocking, so an open but empty channel gives -1 here and a closed
        // one gives 0. Both end the loop.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, n);
    }
    return out;
}

// What standard error is during one test. The test's own descriptor 2 comes back afterwards.
enum class StderrKind { Socket, NullDevice, Terminal, RegularFile, Pipe };

// Swaps descriptor 2 for the lifetime of the object and keeps a reading end, so a test can see
// what was written there. Call restore() before checks that depend on the redirection being over;
// the destructor calls it anyway.
class StderrAs {
public:
    StderrAs(StderrKind kind, const QString& scratchFile)
    {
        // Keeps the original standard error open under another number, since dup2 below closes
        // whatever descriptor 2 refers to.
        saved_ = ::dup(STDERR_FILENO);
        int target = -1;
        switch (kind) {
        case StderrKind::Socket: {
            int pair[2];
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
            target = pair[0];
            reader_ = pair[1];
            break;
        }
        case StderrKind::NullDevice:
            target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            break;
        case StderrKind::Terminal:
            // The terminal side can be opened only after grantpt and unlockpt have run on the
            // master. O_NOCTTY keeps the test process from acquiring it as its controlling
            // terminal.
            reader_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ::grantpt(reader_);
            ::unlockpt(reader_);
            target = ::open(::ptsname(reader_), O_RDWR | O_NOCTTY | O_CLOEXEC);
            break;
        case StderrKind::RegularFile:
            target = ::open(native(scratchFile).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // A second open has its own file offset, so reading starts at byte 0. A dup of target
            // would share the offset and start after the written text.
            reader_ = ::open(native(scratchFile).constData(), O_RDONLY | O_CLOEXEC);
            break;
        case StderrKind::Pipe: {
            int p[2];
            ::pipe2(p, O_CLOEXEC);
            reader_ = p[0];
            target = p[1];
            break;
        }
        }
        // Without O_NONBLOCK, written() would hang while descriptor 2 is still open and nothing
        // has been sent. Once target is closed, descriptor 2 holds the writing end alone, and dup2
        // leaves it without the close-on-exec flag.
        if (reader_ >= 0)
            ::fcntl(reader_, F_SETFL, ::fcntl(reader_, F_GETFL) | O_NONBLOCK);
        ::dup2(target, STDERR_FILENO);
        ::close(target);
    }
    ~StderrAs()
    {
        restore();
        if (reader_ >= 0)
            ::close(reader_);
    }
    // Puts the test's standard error back (also undoing a redirection into the log file).
    void restore()
    {
        // Makes a second call harmless: tests restore early and the destructor then restores
        // again.
        if (saved_ < 0)
            return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    // What reached the old standard error so far.
    QByteArray written() const { return reader_ >= 0 ? drain(reader_) : QByteArray(); }

private:
    int saved_ = -1;
    int reader_ = -1;
};

// Gives the tests their paths under the temporary home. logs() and log() come from AppLogFile
// itself, so a few tests also spell out the literal path to pin the layout.
class AppLogFileTest : public test::TempDirTest {
protected:
    QString home() const { return path(); }
    QString hidden() const { return path(QStringLiteral(".interview-tessary")); }
    QString logs() const { return AppLogFile::directory(home()); }
    QString log() const { return AppLogFile::url(home()); }
    QString scratch() const { return path(QStringLiteral("stderr-scratch")); }
};

// One "[log]" line written through the diagnostic log: a timestamp, a space, the exact text.
void expectUnsafeLine(const QByteArray& written)
{
    const QString text = QString::fromUtf8(written);
    const qsizetype space = text.indexOf(QLatin1Char(' '));
    // A position of 0 would mean an empty timestamp and -1 no space at all. Empty input, which the
    // caller passes when no complete line was written, therefore fails here.
    ASSERT_GT(space, 0) << written.toStdString();
    // Milliseconds are required, and the zone is either Z or a numeric offset such as +03:00.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$)"))
                    .match(text.left(space))
                    .hasMatch())
        << written.toStdString();
    EXPECT_EQ(text.mid(space + 1), kUnsafeLine + QLatin1Char('\n'));
}

} // namespace

// --- when to redirect -------------------------------------------------------------------------------

namespace {
struct ModeCase {
    const char* name;
    mode_t mode;
    bool isTTY;
    bool redirect;
};
} // namespace

namespace {
// The decision depends just on the mode and the terminal flag passed in, so these cases need
// neither a home folder nor a real descriptor.
class AppLogFileShouldRedirectTest : public ::testing::TestWithParam<ModeCase> { };
} // namespace

TEST_P(AppLogFileShouldRedirectTest, ByFileTypeAndTerminal)
{
    const ModeCase& c = GetParam();
    // The file type bits fit in 16 bits: S_IFSOCK | 0777 is 0140777, or 49663, so the cast loses
    // nothing.
    EXPECT_EQ(AppLogFile::shouldRedirect(static_cast<quint16>(c.mode), c.isTTY), c.redirect);
}

// The terminal and the null device are both character devices, so the type alone cannot decide and
// isTTY separates them. Regular files and FIFOs have someone collecting the output and stay. A
// mode with no type bits is treated as detached.
INSTANTIATE_TEST_SUITE_P(Modes, AppLogFileShouldRedirectTest,
                         ::testing::Values(ModeCase { "terminal", S_IFCHR | 0620, true, false },
                                           ModeCase { "regularFile", S_IFREG | 0644, false, false },
                                           ModeCase { "fifo", S_IFIFO | 0600, false, false },
                                           ModeCase { "nullDevice", S_IFCHR | 0666, false, true },
                                           ModeCase { "socket", S_IFSOCK | 0777, false, true },
                                           ModeCase { "unknown", 0, false, true }),
                         [](const auto& info) { return std::string(info.param.name); });

// --- attached standard error stays ------------------------------------------------------------------

namespace {
// AppLogFileTest already brings in the gtest fixture base, so the parameter comes through
// WithParamInterface. TestWithParam would add a second one.
class AppLogFileAttachedStderrTest : public AppLogFileTest, public ::testing::WithParamInterface<StderrKind> { };
} // namespace

TEST_P(AppLogFileAttachedStderrTest, IsLeftAloneWithoutAWord)
{
    StderrAs stderrAs(GetParam(), scratch());
    EXPECT_EQ(AppLogFile::redirectStderrIfDetached(home()), std::nullopt);
    EXPECT_FALSE(exists(hidden()));
    // Read while the replacement is still in place, which works because the reader does not block.
    // Neither a log line nor a folder may result from a decision to do nothing.
    EXPECT_EQ(stderrAs.written(), QByteArray());
}

INSTANTIATE_TEST_SUITE_P(Kinds, AppLogFileAttachedStderrTest,
                         ::testing::Values(StderrKind::Terminal, StderrKind::RegularFile, StderrKind::Pipe),
                         [](const auto& info) {
                             switch (info.param) {
                             case StderrKind::Terminal: return "terminal";
                             case StderrKind::RegularFile: return "regularFile";
                             case StderrKind::Pipe: return "pipe";
                             default: return "other";
                             }
                         });

// --- detached standard error goes to the private file ----------------------------------------------

TEST_F(AppLogFileTest, DetachedStderrGoesToAPrivateFile)
{
    // A socket counts as detached and can still be read back, so the test can show that nothing
    // leaked to the old standard error.
    StderrAs stderrAs(StderrKind::Socket, scratch());
    const auto result = AppLogFile::redirectStderrIfDetached(home());
    DiagnosticLog::write(QStringLiteral("[test] into the file"));
    // The flags must be read before restore(), because afterwards descriptor 2 is the test's own
    // standard error again.
    const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    const int fdFlags = ::fcntl(STDERR_FILENO, F_GETFD);
    stderrAs.restore();

    // Spelled out instead of using log(), so a change of folder or file name is noticed.
    ASSERT_EQ(result, std::optional<QString>(home() + QStringLiteral("/.interview-tessary/logs/app.log")));
    EXPECT_EQ(modeOf(hidden()), 0700u);
    EXPECT_EQ(modeOf(logs()), 0700u);
    EXPECT_EQ(modeOf(log()), 0600u);
    EXPECT_TRUE(readFile(log()).endsWith(" [test] into the file\n")) << readFile(log()).toStdString();
    EXPECT_EQ(stderrAs.written(), QByteArray()); // nothing on the old standard error
    // Appending, blocking, and the redirected descriptor 2 itself is inherited by children.
    EXPECT_TRUE(flags & O_APPEND);
    EXPECT_FALSE(flags & O_NONBLOCK);
    EXPECT_FALSE(fdFlags & FD_CLOEXEC);
}

TEST_F(AppLogFileTest, WideModesOfExistingFoldersAndFileAreNarrowedAndOldLinesKept)
{
    // mkdir is subject to the umask, so the chmod calls that follow guarantee the wide 0755
    // starting point. Otherwise a strict umask could leave nothing to narrow.
    ASSERT_EQ(::mkdir(native(hidden()).constData(), 0755), 0);
    ASSERT_EQ(::mkdir(native(logs()).constData(), 0755), 0);
    ::chmod(native(hidden()).constData(), 0755);
    ::chmod(native(logs()).constData(), 0755);
    writeFile(log(), "earlier run\n", 0644);

    // The caller owns the returned descriptor and has to close it. It is close-on-exec, unlike
    // descriptor 2 after a redirection, so children inherit just the standard error copy.
    const auto fd = AppLogFile::openLogFile(home());
    ASSERT_TRUE(fd.has_value());
    EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(*fd, F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(::write(*fd, "this run\n", 9), 9);
    ::close(*fd);

    EXPECT_EQ(modeOf(hidden()), 0700u);
    EXPECT_EQ(modeOf(logs()), 0700u);
    EXPECT_EQ(modeOf(log()), 0600u);
    // The old line comes first and survives, which shows that opening neither truncates the file
    // nor writes from its start.
    EXPECT_EQ(readFile(log()), QByteArray("earlier run\nthis run\n"));
}

// --- unsafe places are refused ----------------------------------------------------------------------

namespace {
// One forbidden arrangement of folders and files. The path returned by plant is the witness: its
// contents and mode are recorded before the redirection and compared after it.
struct UnsafeCase {
    const char* name;
    // Builds the unsafe layout under the home folder; gives a path whose contents must stay untouched.
    std::function<QString(const QString& home)> plant;
};
} // namespace

namespace {
class AppLogFileUnsafeTest : public AppLogFileTest, public ::testing::WithParamInterface<UnsafeCase> { };
} // namespace

namespace {

QString mkdirs(const QString& p)
{
    QDir().mkpath(p);
    return p;
}

void symlinkTo(const QString& target, const QString& link)
{
    ASSERT_EQ(::symlink(native(target).constData(), native(link).constData()), 0) << link.toStdString();
}

} // namespace

TEST_P(AppLogFileUnsafeTest, StderrStaysAndOneLogLineSaysWhy)
{
    // Handing a file to another owner takes root; CI runs as root, a developer's run may not.
    if (QByteArray(GetParam().name).contains("OwnedByOther") && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another owner";
    // The layout and the snapshot must be in place before the redirection runs, or changes it made
    // would be part of the baseline.
    const QString witness = GetParam().plant(home());
    const QByteArray before = readFile(witness);
    const mode_t modeBefore = modeOf(witness);

    // A socket would normally be redirected, so a refusal here can come from the planted layout
    // alone.
    StderrAs stderrAs(StderrKind::Socket, scratch());
    EXPECT_EQ(AppLogFile::redirectStderrIfDetached(home()), std::nullopt);
    DiagnosticLog::write(QStringLiteral("[test] still here"));
    stderrAs.restore();

    const QByteArray written = stderrAs.written();
    // Splits the output after the first line: the refusal comes first and the ordinary line
    // follows. With no newline, indexOf gives -1 and firstEnd becomes 0, so expectUnsafeLine
    // receives an empty array and fails.
    const qsizetype firstEnd = written.indexOf('\n') + 1;
    expectUnsafeLine(written.left(firstEnd));
    EXPECT_TRUE(written.mid(firstEnd).endsWith(" [test] still here\n")) << written.toStdString();
    // Nothing was created or changed behind the link.
    EXPECT_EQ(readFile(witness), before);
    EXPECT_EQ(modeOf(witness), modeBefore);
    // The witness can be the linked folder, whose own contents are not listed. Following a link on
    // the hidden folder would create elsewhere/logs, and following one on the logs folder or the
    // log file would create elsewhere/app.log.
    EXPECT_FALSE(exists(QDir(home()).filePath(QStringLiteral("elsewhere/app.log"))));
    EXPECT_FALSE(exists(QDir(home()).filePath(QStringLiteral("elsewhere/logs"))));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AppLogFileUnsafeTest,
    ::testing::Values(
        UnsafeCase { "hiddenFolderIsLink",
                     [](const QString& home) {
                         // The witness is a folder, so readFile gives nothing and the mode does
                         // the work: narrowing through the link would turn 0755 into 0700.
                         const QString real = mkdirs(home + QStringLiteral("/elsewhere"));
                         ::chmod(native(real).constData(), 0755);
                         symlinkTo(real, home + QStringLiteral("/.interview-tessary"));
                         return real;
                     } },
        UnsafeCase { "logsFolderIsLink",
                     [](const QString& home) {
                         const QString real = mkdirs(home + QStringLiteral("/elsewhere"));
                         ::chmod(native(real).constData(), 0755);
                         ::mkdir(native(home + QStringLiteral("/.interview-tessary")).constData(), 0700);
                         symlinkTo(real, home + QStringLiteral("/.interview-tessary/logs"));
                         return real;
                     } },
        UnsafeCase { "logFileIsLink",
                     [](const QString& home) {
                         // Here both checks count. Following the link would append to the victim's
                         // text or narrow its mode from 0644 to 0600.
                         const QString target = mkdirs(home + QStringLiteral("/elsewhere")) + QStringLiteral("/victim");
                         writeFile(target, "keep me\n", 0644);
                         mkdirs(AppLogFile::directory(home));
                         symlinkTo(target, AppLogFile::url(home));
                         return target;
                     } },
        UnsafeCase { "logFileIsDanglingLink",
                     [](const QString& home) {
                         // The target's folder must exist, because opening a dangling link with
                         // O_CREAT can create the target only then. Without it the case would pass
                         // even if the link were followed.
                         mkdirs(home + QStringLiteral("/elsewhere"));
                         mkdirs(AppLogFile::directory(home));
                         symlinkTo(home + QStringLiteral("/elsewhere/app.log"), AppLogFile::url(home));
                         return home + QStringLiteral("/elsewhere/app.log");
                     } },
        UnsafeCase { "logFileIsFifo",
                     [](const QString& home) {
                         mkdirs(AppLogFile::directory(home));
                         ::mkfifo(native(AppLogFile::url(home)).constData(), 0600);
                         return mkdirs(home + QStringLiteral("/elsewhere")); // reading the FIFO would block
                     } },
        UnsafeCase { "logsFolderOwnedByOther",
                     [](const QString& home) {
                         // The owner is changed last, after the mode is set. The folder is its own
                         // witness and has to keep 0755.
                         const QString logs = mkdirs(AppLogFile::directory(home));
                         ::chmod(native(logs).constData(), 0755);
                         if (::chown(native(logs).constData(), 65534, 65534) != 0)
                             ADD_FAILURE() << "chown failed";
                         return logs;
                     } },
        UnsafeCase { "logFileOwnedByOther",
                     [](const QString& home) {
                         mkdirs(AppLogFile::directory(home));
                         // The file is written while the test still owns it. Its text and its 0644
                         // mode must both survive the refusal.
                         writeFile(AppLogFile::url(home), "theirs\n", 0644);
                         if (::chown(native(AppLogFile::url(home)).constData(), 65534, 65534) != 0)
                             ADD_FAILURE() << "chown failed";
                         return AppLogFile::url(home);
                     } }),
    [](const auto& info) { return std::string(info.param.name); });

// --- rotation at launch -----------------------------------------------------------------------------

namespace {
struct SizeCase {
    qint64 size;
    bool rotated;
};
} // namespace

namespace {
// Each case starts with a current log of the given size and an older rotated log, so both outcomes
// can be told apart by content.
class AppLogFileRotationTest : public AppLogFileTest, public ::testing::WithParamInterface<SizeCase> { };
} // namespace

TEST_P(AppLogFileRotationTest, OnlyALogLargerThanTheLimitIsMovedAside)
{
    const SizeCase c = GetParam();
    QDir().mkpath(logs());
    writeFile(log(), "previous run\n");
    // truncate extends the file with zero bytes to the exact size. The text at the start stays and
    // later identifies which file was moved.
    ASSERT_EQ(::truncate(native(log()).constData(), c.size), 0);
    writeFile(AppLogFile::previousLog(log()), "older run\n");

    const auto fd = AppLogFile::openLogFile(home());
    ASSERT_TRUE(fd.has_value());
    ::close(*fd);

    const QString previous = home() + QStringLiteral("/.interview-tessary/logs/app.log.1");
    if (c.rotated) {
        EXPECT_EQ(QFileInfo(log()).size(), 0); // a fresh log
        EXPECT_EQ(QFileInfo(previous).size(), c.size);
        EXPECT_TRUE(readFile(previous).startsWith("previous run\n")); // replaced the older one
    } else {
        EXPECT_EQ(QFileInfo(log()).size(), c.size);
        EXPECT_EQ(readFile(previous), QByteArray("older run\n"));
    }
}

// The limit itself is allowed: 2,097,152 bytes stay in place and one byte more causes rotation, so
// the comparison is strictly greater.
INSTANTIATE_TEST_SUITE_P(Sizes, AppLogFileRotationTest,
                         ::testing::Values(SizeCase { 2'097'152, false }, SizeCase { 2'097'153, true }),
                         [](const auto& info) { return info.param.rotated ? "oneByteMore" : "exactlyTheLimit"; });

TEST_F(AppLogFileTest, NoLogYetIsNoRotation)
{
    // Not even the logs folder exists at this point, so a missing log must count as nothing to
    // rotate, not as a failure that leaves files behind.
    EXPECT_FALSE(AppLogFile::rotateIfNeeded(log(), AppLogFile::maxBytes));
    EXPECT_FALSE(exists(AppLogFile::previousLog(log())));
}

// --- a whole process, as started from the desktop or from a shell ----------------------------------

namespace {
class AppLogFileChildProcessTest : public AppLogFileTest { };
} // namespace

TEST_F(AppLogFileChildProcessTest, StderrOnNullDeviceEndsUpInTheLog)
{
    QProcess child;
    // The null device is not a terminal, so the child sees its standard error as detached.
    // Standard output remains a pipe and carries its report back here.
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(QStringLiteral(TESSARY_LOGCHILD_PATH), { home() });
    ASSERT_TRUE(child.waitForFinished(20000)) << child.errorString().toStdString();
    EXPECT_EQ(child.exitCode(), 0);

    EXPECT_EQ(child.readAllStandardOutput(), QByteArray("redirected ") + native(log()) + '\n');
    const QByteArray logged = readFile(log());
    EXPECT_TRUE(logged.contains(" [child] hello from the log\n")) << logged.toStdString();
    // This line lacks the timestamp check on purpose: text written straight to descriptor 2 must
    // land in the same file as the diagnostic log.
    EXPECT_TRUE(logged.contains("raw stderr line\n")) << logged.toStdString();
}

// One long run: the line that takes the log past its limit is the last one in it; app.log.1 takes it and the
// run goes on in a fresh log, as a new launch would.
TEST_F(AppLogFileChildProcessTest, ALogThatGrowsPastTheLimitDuringTheRunIsRotated)
{
    QDir().mkpath(logs());
    writeFile(log(), "earlier in the run\n");
    const qint64 start = AppLogFile::maxBytes - 16; // under the limit at launch: no rotation then
    // Sixteen bytes remain below the limit. The child's log text alone, from the space before
    // [child] to the newline, is 28 bytes, so that single line crosses it.
    ASSERT_EQ(::truncate(native(log()).constData(), start), 0);
    writeFile(AppLogFile::previousLog(log()), "older run\n");

    QProcess child;
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(QStringLiteral(TESSARY_LOGCHILD_PATH), { home() });
    ASSERT_TRUE(child.waitForFinished(20000)) << child.errorString().toStdString();
    EXPECT_EQ(child.exitCode(), 0);

    const QByteArray previous = readFile(AppLogFile::previousLog(log()));
    EXPECT_TRUE(previous.startsWith("earlier in the run\n"));
    // The crossing line ends the old file, so rotation happens after a write and no line is split
    // between the two files.
    EXPECT_TRUE(previous.endsWith(" [child] hello from the log\n")) << previous.right(80).toStdString();
    EXPECT_GT(previous.size(), AppLogFile::maxBytes);
    // An exact match shows that descriptor 2 now points to the new file. Had it stayed on the
    // renamed one, this raw line would be in app.log.1.
    EXPECT_EQ(readFile(log()), QByteArray("raw stderr line\n")); // written after the rotation
    EXPECT_EQ(modeOf(log()), 0600u);
}

TEST_F(AppLogFileChildProcessTest, StderrOnAPipeIsNotRedirected)
{
    QProcess child;
    // QProcess gives the child a pipe for standard error by default, so no setup is needed to make
    // it count as attached.
    child.start(QStringLiteral(TESSARY_LOGCHILD_PATH), { home() });
    ASSERT_TRUE(child.waitForFinished(20000)) << child.errorString().toStdString();
    EXPECT_EQ(child.exitCode(), 0);

    EXPECT_EQ(child.readAllStandardOutput(), QByteArray("not redirected\n"));
    const QByteArray err = child.readAllStandardError();
    EXPECT_TRUE(err.contains(" [child] hello from the log\n")) << err.toStdString();
    EXPECT_FALSE(exists(hidden()));
}
