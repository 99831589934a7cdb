// A quit that could not write five events behind another program's lock keeps them beside the database;
// the next start of the application state takes them into their session, in order, and the home screen
// says how many it recovered.
#include "TessaryUI/App/AppStateTestSupport.h"

#include "Persistence/PersistentSessionStore.h"
#include "Persistence/SQLiteDatabase.h"
#include "TessaryUI/Screens/HomeView.h"

#include <QFileInfo>
#include <QLabel>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

using namespace tessary;
using namespace tessary::test;
using namespace std::chrono_literals;

namespace {

// Takes one store folder through two lives of the application state: the first quits while a
// second connection locks the database, the second starts on what that left behind. The folder and
// the session's id link the two, and the store, the kept file and the home screen are each checked
// after the restart. The lock must outlive the first state, or the events could still reach the
// database and leave nothing to recover.
class AppStateRecoveryTest : public AppStateWiringTest {
protected:
    QString store() const { return path(QStringLiteral("store")); }
    QString keptFile() const
    {
        return store() + QLatin1Char('/') + PersistentSessionStore::unsavedEventsFileName;
    }

    std::shared_ptr<PersistentSessionStore> persistent() const
    {
        return std::dynamic_pointer_cast<PersistentSessionStore>(model()->pipeline()->store());
    }

    static QStringList questionTexts(const QList<SessionEvent>& events)
    {
        QStringList out;
        // A payload other than a question becomes "?", so a stray event fails the comparison
        // instead of dereferencing null.
        for (const SessionEvent& e : events)
            out.append(e.payload.asQuestion() ? e.payload.asQuestion()->text : QStringLiteral("?"));
        return out;
    }
};

TEST_F(AppStateRecoveryTest, FiveEventsKeptAtQuitAreInTheirSessionAfterTheNextStart)
{
    // Set before make(), which copies the folder into the configuration; unset, persistence is
    // off.
    storeFolder = store();
    make({});
    ASSERT_TRUE(persistent());
    // Kept so that the session can be loaded by its id after the restart.
    const QUuid session = runUntilDone(persistent()->snapshot()).value().id;
    QStringList appended;
    {
        SQLiteDatabase lock(store() + QLatin1Char('/') + PersistentSessionStore::databaseFileName);
        lock.execute(QStringLiteral("BEGIN EXCLUSIVE"));
        for (int i = 1; i <= 5; ++i) {
            appended.append(QStringLiteral("event %1").arg(i));
            runUntilDone(persistent()->append(SessionEvent::Payload::question(appended.back())));
        }
        // 50 ms is the quit's own limit; 20 s bounds the test's wait.
        ASSERT_TRUE(runUntilDone(state->stopRunForQuit(50ms), 20s));
        state.reset();
        spinFor(20ms);
    }
    QFile kept(keptFile());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // The file holds one line per event, so line ends count events.
    const qsizetype keptCount = kept.readAll().count('\n');
    kept.close();
    std::cerr << "kept at quit: " << keptCount << " events in " << keptFile().toStdString() << '\n';
    ASSERT_EQ(keptCount, 5);

    // The next start.
    make({});
    ASSERT_TRUE(persistent());
    EXPECT_EQ(persistent()->recovery().recoveredCount, 5);
    EXPECT_FALSE(QFileInfo::exists(keptFile()));
    const auto loaded = runUntilDone(persistent()->loadSession(session)).value();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(questionTexts(loaded->session.events), appended);
    std::cerr << "after the start, session " << uuidText(session).toStdString() << ": "
              << questionTexts(loaded->session.events).join(QStringLiteral(", ")).toStdString() << '\n';

    HomeView home(*model(), nullptr, {}, {});
    // The view is never shown, so isVisible() would be false in any case; isHidden() is true only
    // if the label itself was hidden.
    ASSERT_FALSE(home.recoveryLabel()->isHidden());
    EXPECT_EQ(home.recoveryLabel()->text(),
        QStringLiteral("Recovered 5 events of earlier sessions that could not be saved at quit."));
    std::cerr << "home screen: " << home.recoveryLabel()->text().toStdString() << '\n';
}

} // namespace
