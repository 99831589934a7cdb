// Appends events to a session store in a loop until it is killed. Prints "session <id>" once, then
// "ack <n>" after the append of event n has returned.
//
// With "--rounds <n> <dir>" it is the one doing the killing instead: n times it starts itself on <dir>,
// kills itself with SIGKILL at a random moment while appending, and checks what the killed run left: the
// database passes its integrity check and the session holds every acknowledged event, in order, without a
// gap. Prints one line per bad round and "rounds <n> corruptions <c> lost <l>" at the end (l: acknowledged
// events missing); exits 0 only when both are 0.
#include "Persistence/PersistentSessionStore.h"
#include "Persistence/SQLiteDatabase.h"
#include "support/ChildLines.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace tessary;

namespace {

using test::sayLine;

QCoro::Task<> run(QString directory)
{
    try {
        auto store = co_await PersistentSessionStore::open(directory, true, std::nullopt, {});
        const Session session = co_await store->snapshot();
        sayLine("session " + session.id.toString(QUuid::WithoutBraces).toUpper().toUtf8());
        for (qint64 n = 0;; ++n) {
            co_await store->append(SessionEvent::Payload::question(QStringLiteral("event %1").arg(n)));
            sayLine("ack " + QByteArray::number(n));
        }
    } catch (const std::exception& e) {
        sayLine(QByteArray("error ") + e.what());
        QCoreApplication::exit(1);
    }
}

// --- the rounds ------------------------------------------------------------------------------------------

struct Killed {
    QUuid session;
    qint64 lastAck = -1;
    QByteArray trouble; // anything the run said besides its session and acknowledgements
};

// Starts a writer, waits for its first acknowledgement, lets it run for `killAfterMs` and kills it.
Killed killWriter(const QString& directory, int killAfterMs)
{
    Killed out;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), { directory });
    if (!child.waitForStarted(10000)) {
        out.trouble = "the writer did not start";
        return out;
    }
    QByteArray pending;
    auto consume = [&] {
        pending += child.readAllStandardOutput();
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(nl);
            pending.remove(0, nl + 1);
            if (line.startsWith("session "))
                out.session = QUuid::fromString(QString::fromUtf8(line.mid(8)));
            else if (line.startsWith("ack "))
                out.lastAck = line.mid(4).toLongLong();
            else
                out.trouble += line + ' ';
        }
    };
    while (out.lastAck < 0 && child.state() == QProcess::Running && child.waitForReadyRead(10000))
        consume();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < killAfterMs && child.state() == QProcess::Running) {
        if (child.waitForReadyRead(1))
            consume();
    }
    child.kill();
    child.waitForFinished(10000);
    consume(); // acknowledgements written before the kill still count
    return out;
}

QCoro::Task<> rounds(int count, QString directory)
{
    auto* random = QRandomGenerator::global();
    qint64 corruptions = 0;
    qint64 lost = 0;
    for (int round = 0; round < count; ++round) {
        const Killed run = killWriter(directory, static_cast<int>(random->bounded(1, 120)));
        const QByteArray name = "round " + QByteArray::number(round) + ": ";
        if (run.session.isNull() || run.lastAck < 0 || !run.trouble.isEmpty()) {
            sayLine(name + "the writer did not get going: " + run.trouble);
            ++corruptions;
            continue;
        }
        try {
            {
                SQLiteDatabase db(directory + QLatin1Char('/') + PersistentSessionStore::databaseFileName);
                const auto check = db.query(
                    QStringLiteral("PRAGMA integrity_check"), {}, [](const SQLRow& r) { return r.text(0); });
                if (check != std::vector<QString> { QStringLiteral("ok") }) {
                    sayLine(
                        name + "integrity check: " + (check.empty() ? QByteArray() : check.front().toUtf8()));
                    ++corruptions;
                    continue;
                }
            }
            auto store = co_await PersistentSessionStore::open(directory, true, std::nullopt, {});
            const auto stored = co_await store->loadSession(run.session);
            const qsizetype kept = stored ? stored->session.events.size() : 0;
            bool inOrder = true;
            for (qsizetype i = 0; stored && i < kept; ++i) {
                const auto* q = stored->session.events[i].payload.asQuestion();
                inOrder = inOrder && q && q->text == QStringLiteral("event %1").arg(i);
            }
            if (!inOrder) {
                sayLine(name + "the stored events are not the written ones in order");
                ++corruptions;
            }
            if (kept < run.lastAck + 1) {
                sayLine(name + QByteArray::number(run.lastAck + 1 - kept) + " acknowledged events lost");
                lost += run.lastAck + 1 - kept;
            }
        } catch (const std::exception& e) {
            sayLine(name + "could not read the store back: " + e.what());
            ++corruptions;
        }
    }
    sayLine("rounds " + QByteArray::number(count) + " corruptions " + QByteArray::number(corruptions)
        + " lost " + QByteArray::number(lost));
    QCoreApplication::exit(corruptions == 0 && lost == 0 ? 0 : 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 3 && args[0] == QLatin1String("--rounds")) {
        const int count = args[1].toInt();
        const QString directory = args[2];
        QTimer::singleShot(0, [count, directory] { rounds(count, directory); });
        return app.exec();
    }
    if (args.size() != 1)
        return 2;
    const QString directory = args[0];
    QTimer::singleShot(0, [directory] { run(directory); });
    return app.exec();
}
