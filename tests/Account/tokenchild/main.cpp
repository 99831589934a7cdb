// A second process for the token-file tests: it bumps a counter kept in the stored e-mail, N times, each
// time under the token file's lock, so that a lost update or a torn file shows in the final count.
#include "Account/FileTokenStore.h"
#include "Account/TokenStoreError.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

QCoro::Task<int> bump(tessary::FileTokenStore store, int times)
{
    for (int i = 0; i < times; ++i) {
        tessary::TokenStore::LockedBody body = [store]() mutable -> QCoro::Task<void> {
            auto tokens = co_await store.load();
            const int n = tokens && tokens->email ? tokens->email->toInt() : 0;
            tessary::StoredTokens next = tokens.value_or(tessary::StoredTokens(
                QStringLiteral("a"), QDateTime::fromSecsSinceEpoch(1), QStringLiteral("r"), QDateTime::fromSecsSinceEpoch(2)));
            next.email = QString::number(n + 1);
            next.accessToken = QString(4096, u'x'); // a file large enough to tear if written in place
            co_await store.save(next);
        };
        co_await store.withExclusiveLock(body);
    }
    co_return 0;
}

QCoro::Task<> run(tessary::FileTokenStore store, int times)
{
    int code = 1;
    try {
        code = co_await bump(store, times);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tokenchild: %s\n", e.what());
    }
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    tessary::FileTokenStore store(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), std::nullopt);
    const int times = std::atoi(argv[3]);
    QTimer::singleShot(0, &app, [store, times] { run(store, times); });
    return app.exec();
}
