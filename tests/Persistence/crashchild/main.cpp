// Appends events to a session store in a loop until it is killed. Prints "session <id>" once, then
// "ack <n>" after the append of event n has returned.
#include "Persistence/PersistentSessionStore.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace tessary;

namespace {

void say(const QByteArray& line)
{
    const QByteArray text = line + '\n';
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.constData() + done, static_cast<size_t>(text.size() - done));
        if (n <= 0)
            return;
        done += n;
    }
}

QCoro::Task<> run(QString directory)
{
    try {
        auto store = co_await PersistentSessionStore::open(directory, true, std::nullopt, {});
        const Session session = co_await store->snapshot();
        say("session " + session.id.toString(QUuid::WithoutBraces).toUpper().toUtf8());
        for (qint64 n = 0;; ++n) {
            co_await store->append(SessionEvent::Payload::question(QStringLiteral("event %1").arg(n)));
            say("ack " + QByteArray::number(n));
        }
    } catch (const std::exception& e) {
        say(QByteArray("error ") + e.what());
        QCoreApplication::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString directory = QString::fromLocal8Bit(argv[1]);
    QTimer::singleShot(0, [directory] { run(directory); });
    return app.exec();
}
