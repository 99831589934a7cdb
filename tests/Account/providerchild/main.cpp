// A second process for the token-provider tests: it asks its own provider, over the shared token file,
// for an access token and prints a digest of it (never the token), so that the test can tell whether it
// adopted the first process's pair.
#include "Account/AccessTokenProvider.h"
#include "Account/AccountClient.h"
#include "Account/FileTokenStore.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QTimer>

#include <cstdio>

namespace {

QCoro::Task<> run(std::shared_ptr<tessary::AccessTokenProvider> provider)
{
    int code = 1;
    try {
        const QString token = co_await provider->accessToken();
        const QByteArray digest = QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
        std::printf("token %s\n", digest.constData());
        code = 0;
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
    }
    std::fflush(stdout);
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    auto api = std::make_shared<tessary::AccountClient>(QUrl(QString::fromLocal8Bit(argv[1])));
    auto store = std::make_shared<tessary::FileTokenStore>(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                                           std::nullopt);
    auto provider = std::make_shared<tessary::AccessTokenProvider>(api, store, 300, [] { return QDateTime::currentDateTimeUtc(); });
    QTimer::singleShot(0, &app, [provider] { run(provider); });
    const int code = app.exec();
    return code;
}
