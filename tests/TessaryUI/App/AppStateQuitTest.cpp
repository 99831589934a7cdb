// The quit's own step gives the session events that wait to be saved their last write, waiting for a lock
// within the quit's limit, and keeps what is still unsaved in the file beside the database.
#include "TessaryUI/App/AppStateTestSupport.h"

#include "Persistence/PersistentSessionStore.h"
#include "Persistence/SQLiteDatabase.h"
#include "Persistence/StoredPayload.h"

#include <QFileInfo>
#include <QObject>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

class AppStateQuitTest : public AppStateWiringTest {
protected:
    QString store() const { return path(QStringLiteral("store")); }
    QString database() const { return store() + QLatin1Char('/') + PersistentSessionStore::databaseFileName; }
    QString keptFile() const
    {
        return store() + QLatin1Char('/') + PersistentSessionStore::unsavedEventsFileName;
    }

    // Five events appended while another program holds the database's write lock, which the lock then
    // makes wait.
    std::unique_ptr<SQLiteDatabase> fiveEventsBehindALock()
    {
        storeFolder = store();
        make({});
        auto lock = std::make_unique<SQLiteDatabase>(database());
        lock->execute(QStringLiteral("BEGIN EXCLUSIVE"));
        const std::shared_ptr<SessionStore> sessions = model()->pipeline()->store();
        for (int i = 0; i < 5; ++i)
            runUntilDone(
                sessions->append(SessionEvent::Payload::question(QStringLiteral("event %1").arg(i))));
        return lock;
    }

    QStringList storedTexts()
    {
        SQLiteDatabase db(database());
        const auto rows = db.query(QStringLiteral("SELECT payload FROM events ORDER BY seq"), {},
            [](const SQLRow& r) { return r.text(0); });
        QStringList texts;
        for (const QString& payload : rows)
            texts.append(StoredPayload::decode(payload).asQuestion()->text);
        return texts;
    }
};

// The lock ends while the quit waits: every event is written by the quit's step, before the state goes.
TEST_F(AppStateQuitTest, TheQuitWritesTheWaitingEventsOnceTheLockEndsWithinItsLimit)
{
    auto lock = fiveEventsBehindALock();
    QObject context; // the timer goes with the test
    QTimer::singleShot(200ms, &context, [&] { lock.reset(); });
    ASSERT_TRUE(runUntilDone(state->stopRunForQuit(10s), 20s));
    EXPECT_EQ(storedTexts(),
        (QStringList { QStringLiteral("event 0"), QStringLiteral("event 1"), QStringLiteral("event 2"),
            QStringLiteral("event 3"), QStringLiteral("event 4") }));
    EXPECT_FALSE(QFileInfo::exists(keptFile()));
}

// The lock outlasts the quit's limit: the events are in the file when the step ends, not in the database.
TEST_F(AppStateQuitTest, EventsTheQuitCannotWriteAreKeptBesideTheDatabase)
{
    auto lock = fiveEventsBehindALock();
    ASSERT_TRUE(runUntilDone(state->stopRunForQuit(50ms), 20s));
    lock.reset();
    EXPECT_EQ(storedTexts(), QStringList {});
    QFile kept(keptFile());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll().count('\n'), 5);
}

} // namespace
