/*
 * Kills a writing child process at random moments and checks that the store it leaves behind is
 * intact and holds what it had acknowledged. The child reports on standard output with "session"
 * and "ack" lines, which runAndKill() collects. Each round then checks the database file directly,
 * reopens it through the store and walks the session's events. The rounds share one folder, so
 * later ones write to a store that has already been through kills.
 */
#include "Persistence/PersistentSessionStore.h"
#include "Persistence/SQLiteDatabase.h"

#include "support/RunUntilDone.h"
#include "support/TempDir.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>

#include <gtest/gtest.h>

using namespace tessary;
using tessary::test::runUntilDone;

namespace {

class CrashSafety : public tessary::test::TempDirTest { };

// `dir` is taken by value so that the coroutine has its own copy while suspended.
QCoro::Task<std::shared_ptr<PersistentSessionStore>> openStore(QString dir)
{
    co_return co_await PersistentSessionStore::open(dir, true, std::nullopt, {});
}
QCoro::Task<std::optional<StoredSession>> load(std::shared_ptr<PersistentSessionStore> store, QUuid id)
{
    co_return co_await store->loadSession(id);
}

// Reads lines of the child until `until` says stop or the child ends; the last acknowledged event.
struct ChildRun {
    QUuid session;
    qint64 lastAck = -1;
};

ChildRun runAndKill(const QString& dir, int killAfterMs)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(TESSARY_CRASHCHILD_PATH), { dir });
    EXPECT_TRUE(child.waitForStarted(10000));
    ChildRun run;
    QByteArray pending;
    auto consume = [&] {
        pending += child.readAllStandardOutput();
        qsizetype nl;
        // One read may bring several lines or end inside one; an unfinished line stays in
        // `pending` until the rest arrives.
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(nl);
            pending.remove(0, nl + 1);
            if (line.startsWith("session "))
                run.session = QUuid::fromString(QString::fromUtf8(line.mid(8)));
            else if (line.startsWith("ack "))
                run.lastAck = line.mid(4).toLongLong();
            else
                ADD_FAILURE() << "child: " << line.toStdString();
        }
    };
    // Wait until the child is appending, then let it run for a random while.
    while (run.lastAck < 0 && child.state() == QProcess::Running && child.waitForReadyRead(10000))
        consume();
    // Started only after the wait for the first acknowledgement, so the child's startup doesn't
    // use up the delay.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < killAfterMs && child.state() == QProcess::Running) {
        // Waits of a millisecond keep the kill close to the chosen moment.
        if (child.waitForReadyRead(1))
            consume();
    }
    child.kill(); // SIGKILL
    child.waitForFinished(10000);
    consume(); // acknowledgements written before the kill still count
    return run;
}

} // namespace

TEST_F(CrashSafety, KilledWriterLeavesAnIntactGapFreePrefix)
{
    const QString dir = path(QStringLiteral("store"));
    auto* random = QRandomGenerator::global();
    constexpr int rounds = 25;
    for (int round = 0; round < rounds; ++round) {
        // The upper bound is excluded, so the delay is 1 to 119 ms.
        const int killAfter = static_cast<int>(random->bounded(1, 120));
        const ChildRun run = runAndKill(dir, killAfter);
        ASSERT_FALSE(run.session.isNull()) << "round " << round;
        ASSERT_GE(run.lastAck, 0);

        {
            // The inner block closes this connection before the store opens the same file.
            SQLiteDatabase db(dir + QStringLiteral("/sessions.sqlite"));
            const auto check = db.query(QStringLiteral("PRAGMA integrity_check"), {}, [](const SQLRow& r) { return r.text(0); });
            ASSERT_EQ(check, std::vector<QString> { QStringLiteral("ok") }) << "round " << round;
        }
        auto store = runUntilDone(openStore(dir));
        ASSERT_TRUE(store);
        const auto stored = runUntilDone(load(*store, run.session));
        ASSERT_TRUE(stored && *stored) << "round " << round;
        const auto& events = (*stored)->session.events;
        // Events count from 0, so a last acknowledgement of 41 asks for at least 42. More are
        // allowed, as an event may be stored before its acknowledgement gets out.
        ASSERT_GE(events.size(), run.lastAck + 1) << "an acknowledged event was lost in round " << round;
        for (qsizetype i = 0; i < events.size(); ++i) {
            const auto* q = events[i].payload.asQuestion();
            ASSERT_TRUE(q);
            // The text carries the event's number: if event 5 were lost, index 5 would hold "event
            // 6" and fail here.
            ASSERT_EQ(q->text, QStringLiteral("event %1").arg(i)) << "gap in round " << round;
        }
    }
}
