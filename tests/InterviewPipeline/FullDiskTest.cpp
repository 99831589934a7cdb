// A full disk, played by a child process whose file-size limit we lower: past it every write fails with
// EFBIG. The session store, an answer, the token file and the log file must all come through: nothing on
// disk corrupt, nothing in memory lost, and writing again once space is back.
#include "Core/AppLogFile.h"
#include "Persistence/PersistentSessionStore.h"
#include "Persistence/SQLiteDatabase.h"

#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::runUntilDone;

namespace {

// The child, driven one command at a time.
class Child {
public:
    // stderr: captured, or the null device (then the child counts as started without a terminal).
    explicit Child(bool detachedStderr = false)
    {
        if (detachedStderr)
            process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(QStringLiteral(TESSARY_FULLDISKCHILD_PATH), {});
        EXPECT_TRUE(process_.waitForStarted(10000));
    }
    ~Child()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }

    // One command, its one-line reply.
    QString ask(const QString& command)
    {
        process_.write(command.toUtf8() + '\n');
        while (!pending_.contains('\n')) {
            if (process_.state() != QProcess::Running && process_.bytesAvailable() == 0) {
                ADD_FAILURE() << "the child ended during: " << command.toStdString();
                return {};
            }
            if (!process_.waitForReadyRead(20000) && process_.bytesAvailable() == 0) {
                ADD_FAILURE() << "no reply to: " << command.toStdString();
                return {};
            }
            pending_ += process_.readAllStandardOutput();
        }
        const qsizetype nl = pending_.indexOf('\n');
        const QString reply = QString::fromUtf8(pending_.left(nl));
        pending_.remove(0, nl + 1);
        return reply;
    }

    // Ends the child; its exit code, or -1 when it crashed.
    int quit()
    {
        process_.write("quit\n");
        process_.closeWriteChannel();
        EXPECT_TRUE(process_.waitForFinished(20000));
        if (process_.exitStatus() != QProcess::NormalExit)
            return -1;
        return process_.exitCode();
    }

    QString standardError() { return QString::fromUtf8(process_.readAllStandardError()); }

private:
    QProcess process_;
    QByteArray pending_;
};

qint64 largestFileIn(const QString& folder)
{
    qint64 largest = 0;
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
        largest = std::max(largest, file.size());
    return largest;
}

// How full the disk is: nothing may be written at all, no file may grow past the largest file of the folder,
// or a file may grow by a few bytes more, so that the next write is cut short in the middle.
enum class Fullness { nothingWritable, noGrowth, shortWrite };

qint64 limitFor(Fullness fullness, const QString& folder)
{
    switch (fullness) {
    case Fullness::nothingWritable:
        return 0;
    case Fullness::noGrowth:
        return largestFileIn(folder);
    case Fullness::shortWrite:
        return largestFileIn(folder) + 10;
    }
    return 0;
}

std::string fullnessName(const testing::TestParamInfo<Fullness>& info)
{
    switch (info.param) {
    case Fullness::nothingWritable:
        return "NothingWritable";
    case Fullness::noGrowth:
        return "NoGrowth";
    case Fullness::shortWrite:
        return "ShortWrite";
    }
    return "Unknown";
}

const auto fullnesses = testing::Values(Fullness::nothingWritable, Fullness::noGrowth, Fullness::shortWrite);

QString expectedAnswer()
{
    QString text;
    for (int i = 0; i < 50; ++i)
        text += QStringLiteral("%1 measured first; then-").arg(i, 5, 10, QLatin1Char('0'));
    return text;
}

QCoro::Task<std::optional<StoredSession>> load(QString dir, QUuid id)
{
    auto store = co_await PersistentSessionStore::open(dir, true, std::nullopt, {});
    co_return co_await store->loadSession(id);
}

class FullDiskStore : public test::TempDirTest, public testing::WithParamInterface<Fullness> { };

// Twenty events and an answer on a full disk: each is counted once, kept and delivered; once there is space,
// the retry writes them all, once each and in order, before any later event.
TEST_P(FullDiskStore, EventsOfAFullDiskAreAllStoredOnceInOrderWhenSpaceComesBack)
{
    const QString dir = path(QStringLiteral("store"));
    Child child;
    const QString opened = child.ask(QStringLiteral("open ") + dir);
    ASSERT_TRUE(opened.startsWith(QStringLiteral("session "))) << opened.toStdString();
    const QString sessionID = opened.mid(8);
    ASSERT_EQ(child.ask(QStringLiteral("append 5")), QStringLiteral("ok")); // events 0 to 4 reach the disk

    ASSERT_EQ(child.ask(QStringLiteral("limit %1").arg(limitFor(GetParam(), dir))), QStringLiteral("ok"));
    EXPECT_EQ(
        child.ask(QStringLiteral("append 20")), QStringLiteral("ok")); // events 5 to 24: the disk is full
    // The answer streams whole although neither its question nor its outcome can be recorded yet.
    EXPECT_EQ(child.ask(QStringLiteral("answer")), QStringLiteral("answer ") + expectedAnswer());
    // Memory holds all 27 (25 events, the question, the answer); each of the last 22 is one failed write
    // and waits.
    EXPECT_EQ(child.ask(QStringLiteral("status")), QStringLiteral("status 27 22 22"));

    ASSERT_EQ(child.ask(QStringLiteral("unlimit")), QStringLiteral("ok"));
    EXPECT_EQ(child.ask(QStringLiteral("wait-saved")), QStringLiteral("saved")); // by the retry alone
    EXPECT_EQ(
        child.ask(QStringLiteral("append 3")), QStringLiteral("ok")); // events 26 to 28 (25 was the question)
    EXPECT_EQ(child.ask(QStringLiteral("status")), QStringLiteral("status 30 22 0"));
    EXPECT_EQ(child.quit(), 0);

    // One log line for the failure, naming the session, and one for the recovery.
    const QString log = child.standardError();
    static const QRegularExpression line(
        QStringLiteral("\\[persistence\\] could not record an event of session ([0-9A-F-]+): \\S"));
    EXPECT_EQ(log.count(QStringLiteral("[persistence] could not record")), 1) << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("[persistence] every event is recorded again")), 1)
        << log.toStdString();
    const auto match = line.match(log);
    ASSERT_TRUE(match.hasMatch()) << log.toStdString();
    EXPECT_EQ(match.captured(1), sessionID);

    {
        SQLiteDatabase db(dir + QLatin1Char('/') + PersistentSessionStore::databaseFileName);
        const auto check = db.query(
            QStringLiteral("PRAGMA integrity_check"), {}, [](const SQLRow& r) { return r.text(0); });
        EXPECT_EQ(check, std::vector<QString> { QStringLiteral("ok") });
    }
    const auto stored = runUntilDone(load(dir, QUuid::fromString(sessionID)));
    ASSERT_TRUE(stored && *stored);
    QStringList texts;
    for (const SessionEvent& event : (*stored)->session.events) {
        if (const auto* question = event.payload.asQuestion())
            texts.append(question->text);
        else if (const auto* answer = event.payload.asAnswer())
            texts.append(answer->text == expectedAnswer() ? QStringLiteral("the answer") : answer->text);
        else
            texts.append(QStringLiteral("?"));
    }
    QStringList expected;
    for (int i = 0; i < 25; ++i)
        expected.append(QStringLiteral("event %1").arg(i));
    expected << QStringLiteral("Question 25?") << QStringLiteral("the answer");
    for (int i = 26; i < 29; ++i)
        expected.append(QStringLiteral("event %1").arg(i));
    EXPECT_EQ(texts, expected);
}

// A store opened on a full disk: the session's row cannot be written either, and is written with the
// waiting events by the first append once there is space again.
TEST_P(FullDiskStore, SessionRowIsWrittenOnceSpaceComesBack)
{
    const QString dir = path(QStringLiteral("store"));
    Child child;
    const QString opened = child.ask(QStringLiteral("open ") + dir);
    ASSERT_TRUE(opened.startsWith(QStringLiteral("session "))) << opened.toStdString();
    ASSERT_EQ(child.ask(QStringLiteral("limit %1").arg(limitFor(GetParam(), dir))), QStringLiteral("ok"));
    EXPECT_EQ(child.ask(QStringLiteral("append 2")), QStringLiteral("ok"));
    EXPECT_EQ(child.ask(QStringLiteral("status")), QStringLiteral("status 2 2 2"));
    ASSERT_EQ(child.ask(QStringLiteral("unlimit")), QStringLiteral("ok"));
    EXPECT_EQ(child.ask(QStringLiteral("append 2")), QStringLiteral("ok"));
    EXPECT_EQ(child.ask(QStringLiteral("status")), QStringLiteral("status 4 2 0"));
    EXPECT_EQ(child.quit(), 0);

    const auto stored = runUntilDone(load(dir, QUuid::fromString(opened.mid(8))));
    ASSERT_TRUE(stored && *stored) << "the session's row was never written";
    ASSERT_EQ((*stored)->session.events.size(), 4);
    EXPECT_EQ((*stored)->session.events[0].payload.asQuestion()->text, QStringLiteral("event 0"));
    EXPECT_EQ((*stored)->session.events[3].payload.asQuestion()->text, QStringLiteral("event 3"));
}

// Opening on a full disk fails (the pipeline then keeps the session in memory); what the failed open left
// behind does not stop the next open once there is space.
TEST_P(FullDiskStore, OpenFailsCleanlyAndSucceedsOnceSpaceComesBack)
{
    const QString dir = path(QStringLiteral("store"));
    Child child;
    ASSERT_EQ(child.ask(QStringLiteral("limit %1").arg(limitFor(GetParam(), dir))), QStringLiteral("ok"));
    EXPECT_TRUE(child.ask(QStringLiteral("open ") + dir).startsWith(QStringLiteral("failed ")));
    ASSERT_EQ(child.ask(QStringLiteral("unlimit")), QStringLiteral("ok"));
    const QString opened = child.ask(QStringLiteral("open ") + dir);
    ASSERT_TRUE(opened.startsWith(QStringLiteral("session "))) << opened.toStdString();
    EXPECT_EQ(child.ask(QStringLiteral("append 2")), QStringLiteral("ok"));
    EXPECT_EQ(child.ask(QStringLiteral("status")), QStringLiteral("status 2 0 0"));
    EXPECT_EQ(child.quit(), 0);

    const auto stored = runUntilDone(load(dir, QUuid::fromString(opened.mid(8))));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->session.events.size(), 2);
}

// A quit while the disk is full: the events that wait are appended to the file beside the database where the
// disk takes that much (the file-size limit is per file), one whole JSON line each; where nothing at all can
// be written, the log says how many were lost and why, and the file holds no part of a line.
TEST_P(FullDiskStore, EventsUnsavedAtQuitAreKeptBesideTheDatabaseOrReportedLost)
{
    const QString dir = path(QStringLiteral("store"));
    const QString kept = dir + QLatin1Char('/') + PersistentSessionStore::unsavedEventsFileName;
    Child child;
    ASSERT_TRUE(child.ask(QStringLiteral("open ") + dir).startsWith(QStringLiteral("session ")));
    ASSERT_EQ(child.ask(QStringLiteral("append 5")), QStringLiteral("ok"));
    ASSERT_EQ(child.ask(QStringLiteral("limit %1").arg(limitFor(GetParam(), dir))), QStringLiteral("ok"));
    EXPECT_EQ(child.ask(QStringLiteral("append 5")), QStringLiteral("ok"));
    EXPECT_EQ(child.ask(QStringLiteral("status")), QStringLiteral("status 10 5 5"));
    EXPECT_EQ(child.quit(), 0);

    const QString log = child.standardError();
    QFile file(kept);
    const QByteArray lines = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    if (GetParam() == Fullness::nothingWritable) {
        EXPECT_TRUE(log.contains(
            QStringLiteral("[persistence] 5 events that could not be recorded are lost (at quit): "
                           "File system error: could not write ")
            + kept + QStringLiteral(": File too large")))
            << log.toStdString();
        EXPECT_EQ(lines, QByteArray());
        return;
    }
    EXPECT_TRUE(log.contains(QStringLiteral("[persistence] 5 events that could not be recorded are kept in ")
        + kept + QStringLiteral(" instead (at quit)")))
        << log.toStdString();
    const QList<QByteArray> split = lines.split('\n');
    ASSERT_EQ(split.size(), 6) << lines.toStdString(); // five lines and the empty rest after the last newline
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(split[i].contains(QStringLiteral("\"text\":\"event %1\"").arg(i + 5).toUtf8()))
            << split[i].toStdString();
    EXPECT_EQ(QFile::permissions(kept),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskStore, fullnesses, fullnessName);

class FullDiskTokenFile : public test::TempDirTest, public testing::WithParamInterface<Fullness> { };

TEST_P(FullDiskTokenFile, FailedSaveKeepsTheOldFileAndLaterSavesSucceed)
{
    const QString dir = path(QStringLiteral("account"));
    Child child;
    ASSERT_EQ(child.ask(QStringLiteral("tokens-save %1 first 100").arg(dir)), QStringLiteral("ok"));
    ASSERT_EQ(child.ask(QStringLiteral("limit %1").arg(limitFor(GetParam(), dir))), QStringLiteral("ok"));

    EXPECT_TRUE(child.ask(QStringLiteral("tokens-save %1 second 4096").arg(dir))
                    .startsWith(QStringLiteral("failed ")));
    EXPECT_EQ(child.ask(QStringLiteral("tokens-load ") + dir), QStringLiteral("tokens first"));
    // The cut-short temporary file went with the failure.
    EXPECT_EQ(QDir(dir).entryList({ QStringLiteral(".tmp-*") }, QDir::Files | QDir::Hidden), QStringList {});

    ASSERT_EQ(child.ask(QStringLiteral("unlimit")), QStringLiteral("ok"));
    EXPECT_EQ(child.ask(QStringLiteral("tokens-save %1 third 4096").arg(dir)), QStringLiteral("ok"));
    EXPECT_EQ(child.ask(QStringLiteral("tokens-load ") + dir), QStringLiteral("tokens third"));
    EXPECT_EQ(child.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskTokenFile, fullnesses, fullnessName);

class FullDiskLogFile : public test::TempDirTest, public testing::WithParamInterface<Fullness> { };

// Lines that do not fit are dropped without harm to the process, and the lines around them stay whole.
TEST_P(FullDiskLogFile, LinesThatDoNotFitAreDroppedAndTheRestStayWhole)
{
    const QString home = path(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    Child child(true);
    ASSERT_EQ(
        child.ask(QStringLiteral("log-open ") + home), QStringLiteral("redirected ") + AppLogFile::url(home));
    ASSERT_EQ(child.ask(QStringLiteral("log [test] before the disk filled")), QStringLiteral("ok"));
    ASSERT_EQ(child.ask(QStringLiteral("limit %1").arg(limitFor(GetParam(), AppLogFile::directory(home)))),
        QStringLiteral("ok"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(
            child.ask(QStringLiteral("log [test] while the disk is full %1").arg(i)), QStringLiteral("ok"));
    ASSERT_EQ(child.ask(QStringLiteral("unlimit")), QStringLiteral("ok"));
    ASSERT_EQ(child.ask(QStringLiteral("log [test] after space came back")), QStringLiteral("ok"));
    EXPECT_EQ(child.quit(), 0);

    QFile file(AppLogFile::url(home));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    ASSERT_TRUE(text.endsWith(QLatin1Char('\n')));
    // The messages of the lines that are whole, timestamp first; a line cut short may stand alone, but the
    // next line must not be glued to it.
    static const QRegularExpression logLine(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) (.*)$"));
    QStringList whole;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (const auto m = logLine.match(line); m.hasMatch())
            whole.append(m.captured(2));
    }
    EXPECT_TRUE(whole.contains(QStringLiteral("[test] before the disk filled"))) << text.toStdString();
    EXPECT_TRUE(whole.contains(QStringLiteral("[test] after space came back"))) << text.toStdString();
    EXPECT_EQ(whole.filter(QStringLiteral("while the disk is full")).size(), 0) << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskLogFile, fullnesses, fullnessName);

} // namespace
