// The child of the full-disk tests. SIGXFSZ is ignored, so a write past the file-size limit fails with EFBIG
// as on a full disk instead of killing the process. Reads one command a line on standard input and answers
// with one line on standard output:
//
//   limit <bytes> | unlimit               lower or restore the soft file-size limit   -> ok
//   open <dir>                            the session store, persistence on           -> session <id>
//   append <n>                            n question events "event <k>", k counting   -> ok
//   answer                                one answer from an instant generator        -> answer <text>
//   status                                events in memory, failed writes and events waiting to be
//                                         written again                               -> status <events>
//   wait-saved                            until no event waits (5 s at most)          -> saved | unsaved <n>
//   <failed> tokens-save <dir> <email> <size>      a token pair with an access token of size   -> ok | failed
//   <what> tokens-load <dir>                                                                 -> tokens
//   <email> | none | failed <what> log-open <home>                       standard error to the log file if
//   detached  -> redirected <path> | not redirected log <text>                            one diagnostic line
//   -> ok quit
#include "Account/FileTokenStore.h"
#include "Async/Sleep.h"
#include "Core/AppLogFile.h"
#include "Core/DiagnosticLog.h"
#include "InterviewPipeline/AnswerRunner.h"
#include "Persistence/PersistentSessionStore.h"
#include "support/ChildLines.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include <csignal>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

using namespace tessary;

namespace {

using test::sayLine;

bool setLimit(rlim_t bytes)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return false;
    limit.rlim_cur = std::min(bytes, limit.rlim_max);
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// The answer the generator gives, token by token: 50 tokens of 30 characters.
class InstantGenerator : public AnswerGenerator {
public:
    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest) override
    {
        auto stream = async::AsyncStream<AnswerEvent>::make();
        for (int i = 0; i < 50; ++i)
            stream->yield(AnswerEvent::token(
                QStringLiteral("%1 measured first; then-").arg(i, 5, 10, QLatin1Char('0'))));
        stream->yield(AnswerEvent::done(QStringLiteral("stop"), false));
        stream->finish();
        return stream;
    }
};

QByteArray describe(const std::exception& e)
{
    return QByteArray(e.what()).replace('\n', ' ');
}

FileTokenStore tokenFile(const QString& directory)
{
    return FileTokenStore(directory, QStringLiteral("http://127.0.0.1:1"), std::nullopt);
}

QCoro::Task<> run()
{
    std::shared_ptr<PersistentSessionStore> store;
    std::unique_ptr<AnswerRunner> runner;
    qint64 appended = 0;
    std::string input;
    while (std::getline(std::cin, input)) {
        const QString line = QString::fromStdString(input);
        const QString command = line.section(QLatin1Char(' '), 0, 0);
        const QString rest = line.section(QLatin1Char(' '), 1);
        try {
            if (command == QLatin1String("limit")) {
                sayLine(setLimit(static_cast<rlim_t>(rest.toLongLong())) ? "ok" : "failed setrlimit");
            } else if (command == QLatin1String("unlimit")) {
                sayLine(setLimit(RLIM_INFINITY) ? "ok" : "failed setrlimit");
            } else if (command == QLatin1String("open")) {
                // A short retry, so that waiting events are written soon after space comes back.
                PersistentStoreTiming timing;
                timing.retryInterval = std::chrono::milliseconds(50);
                store = co_await PersistentSessionStore::open(rest, true, std::nullopt, {}, timing);
                runner = std::make_unique<AnswerRunner>(
                    std::make_shared<InstantGenerator>(), store, ContextConfig {}, false);
                const Session session = co_await store->snapshot();
                sayLine("session " + session.id.toString(QUuid::WithoutBraces).toUpper().toUtf8());
            } else if (command == QLatin1String("append")) {
                const qint64 n = rest.toLongLong();
                for (qint64 i = 0; i < n; ++i)
                    co_await store->append(
                        SessionEvent::Payload::question(QStringLiteral("event %1").arg(appended++)));
                sayLine("ok");
            } else if (command == QLatin1String("answer")) {
                runner->start(QStringLiteral("Question %1?").arg(appended++), {}, false, {}, std::nullopt);
                co_await runner->waitUntilIdle();
                sayLine("answer " + runner->answer().toUtf8());
            } else if (command == QLatin1String("status")) {
                const Session session = co_await store->snapshot();
                const qint64 failed = co_await store->failedWriteCount();
                const SessionWriteState writes = co_await store->writeState();
                sayLine("status " + QByteArray::number(session.events.size()) + ' '
                    + QByteArray::number(failed) + ' ' + QByteArray::number(writes.unsavedCount));
            } else if (command == QLatin1String("wait-saved")) {
                SessionWriteState writes = co_await store->writeState();
                for (int i = 0; i < 500 && !writes.isSaved(); ++i) {
                    co_await async::sleepFor(std::chrono::milliseconds(10), {});
                    writes = co_await store->writeState();
                }
                sayLine(writes.isSaved() ? QByteArray("saved")
                                         : "unsaved " + QByteArray::number(writes.unsavedCount));
            } else if (command == QLatin1String("tokens-save")) {
                const QStringList args = rest.split(QLatin1Char(' '));
                StoredTokens tokens(QString(args.value(2).toInt(), u'a'),
                    QDateTime::fromSecsSinceEpoch(2'000'000'000), QStringLiteral("refresh"),
                    QDateTime::fromSecsSinceEpoch(2'100'000'000));
                tokens.email = args.value(1);
                tokenFile(args.value(0)).saveBlocking(tokens);
                sayLine("ok");
            } else if (command == QLatin1String("tokens-load")) {
                const auto tokens = tokenFile(rest).loadBlocking();
                sayLine(tokens ? "tokens " + tokens->email.value_or(QString()).toUtf8() : QByteArray("none"));
            } else if (command == QLatin1String("log-open")) {
                const auto path = AppLogFile::redirectStderrIfDetached(rest);
                sayLine(path ? "redirected " + path->toUtf8() : QByteArray("not redirected"));
            } else if (command == QLatin1String("log")) {
                DiagnosticLog::write(rest);
                sayLine("ok");
            } else if (command == QLatin1String("quit")) {
                break;
            } else {
                sayLine("unknown " + line.toUtf8());
            }
        } catch (const std::exception& e) {
            sayLine("failed " + describe(e));
        }
    }
    runner.reset();
    store.reset();
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char** argv)
{
    // Past the limit a write fails with EFBIG, as on a full disk, instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    QCoreApplication app(argc, argv);
    QTimer::singleShot(0, [] { run(); });
    return app.exec();
}
