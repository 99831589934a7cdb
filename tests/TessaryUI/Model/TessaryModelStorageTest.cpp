// The user learns that the session is not being saved, once, and once more when it is saved again.
#include "TessaryUI/Model/TessaryModelTestSupport.h"

#include "Persistence/PersistentSessionStore.h"
#include "Persistence/SQLiteDatabase.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace tessary::test {
namespace {

class TessaryModelStorageTest : public TessaryModelTest {
protected:
    QString storeDir() const { return dir.filePath(QStringLiteral("store")); }

    // A database store with short waits, given to the model as the application's factory would.
    std::shared_ptr<PersistentSessionStore> buildWithDatabase(
        qint64 unsavedByteLimit = PersistentSessionStore::defaultUnsavedByteLimit)
    {
        PersistentStoreTiming timing;
        timing.busyTimeout = 20ms;
        timing.retryInterval = 30ms;
        auto opened = runUntilDone(
            PersistentSessionStore::open(storeDir(), true, std::nullopt, {}, timing, unsavedByteLimit));
        if (!opened)
            return nullptr;
        Options options;
        options.givenStore = *opened;
        build(std::move(options));
        return *opened;
    }

    QList<ChatStatus::Kind> statusKinds() const
    {
        QList<ChatStatus::Kind> kinds;
        for (const ChatStatus& s : model->chatStatuses())
            kinds.append(s.kind);
        return kinds;
    }
};

TEST_F(TessaryModelStorageTest, TheFeedTellsOnceWhenEventsCannotBeSavedAndOnceWhenTheyAreAgain)
{
    auto persistent = buildWithDatabase();
    ASSERT_TRUE(persistent && model);
    runUntilDone(persistent->append(SessionEvent::Payload::question(QStringLiteral("saved"))));

    // Another program holds the write lock across several events.
    auto lock = std::make_unique<SQLiteDatabase>(storeDir() + QStringLiteral("/sessions.sqlite"));
    lock->execute(QStringLiteral("BEGIN EXCLUSIVE"));
    for (int i = 0; i < 5; ++i)
        runUntilDone(persistent->append(SessionEvent::Payload::question(QStringLiteral("waits %1").arg(i))));
    ASSERT_TRUE(waitFor([&] { return model->storageProblem().has_value(); }));
    spinFor(100ms); // several retries fail meanwhile
    EXPECT_EQ(*model->storageProblem(),
        QStringLiteral(
            "The session could not be saved (Database error (5): database is locked). Its events are "
            "kept in memory and saved once storage works again."));
    const QString notSaved = QStringLiteral("Session not saved yet; retrying.");
    EXPECT_EQ(statusTexts(), QStringList { notSaved });

    lock->execute(QStringLiteral("COMMIT"));
    ASSERT_TRUE(waitFor([&] { return !model->storageProblem().has_value(); }));
    EXPECT_EQ(
        statusTexts(), (QStringList { notSaved, QStringLiteral("Session saved again; nothing lost.") }));
    EXPECT_EQ(
        statusKinds(), (QList<ChatStatus::Kind> { ChatStatus::Kind::error, ChatStatus::Kind::success }));
    lock.reset();
}

// Past the bound of what waits in memory the oldest events go to a file beside the database: once the rest
// is saved, the feed says where they are, not that nothing was lost.
TEST_F(TessaryModelStorageTest, EventsKeptAsideInAFileAreNamedWhenTheSessionIsSavedAgain)
{
    auto persistent = buildWithDatabase(400);
    ASSERT_TRUE(persistent && model);
    auto lock = std::make_unique<SQLiteDatabase>(storeDir() + QStringLiteral("/sessions.sqlite"));
    lock->execute(QStringLiteral("BEGIN EXCLUSIVE"));
    const QString text(150, u'x');
    for (int i = 0; i < 5; ++i)
        runUntilDone(persistent->append(SessionEvent::Payload::question(text + QString::number(i))));
    ASSERT_TRUE(waitFor([&] { return model->storageProblem().has_value(); }));

    lock->execute(QStringLiteral("COMMIT"));
    ASSERT_TRUE(waitFor([&] { return !model->storageProblem().has_value(); }));
    const QStringList texts = statusTexts();
    ASSERT_EQ(texts.size(), 2) << texts.join(u'|').toStdString();
    const QRegularExpression kept(QStringLiteral(
        R"(^Session saved again; (\d+) events? (is|are) not in it but kept in (.*/sessions-unsaved\.jsonl)\.$)"));
    const QRegularExpressionMatch match = kept.match(texts.last());
    ASSERT_TRUE(match.hasMatch()) << texts.last().toStdString();
    EXPECT_GE(match.captured(1).toInt(), 1);
    EXPECT_TRUE(QFileInfo::exists(match.captured(3))) << match.captured(3).toStdString();
    EXPECT_EQ(statusKinds().last(), ChatStatus::Kind::error);
    lock.reset();
}

} // namespace
} // namespace tessary::test
