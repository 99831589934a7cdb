#include "support/PrivateSessionBus.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace tessary::test;

namespace {

// A socket bound at `path` that does not listen yet, as a daemon's between its bind() and its listen().
class BoundSocket {
public:
    explicit BoundSocket(const QString& path)
    {
        const QByteArray name = QFile::encodeName(path);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~BoundSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool bound() const { return bound_; }
    bool listen() { return ::listen(fd_, 4) == 0; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

} // namespace

// What a bus's start waits for: the socket's file is there from the bind on, yet a client is refused
// until the server listens.
TEST(PrivateSessionBus, ASocketCountsAsUpOnlyOnceItsServerListens)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("bus"));
    EXPECT_FALSE(socketAccepts(path));

    BoundSocket server(path);
    ASSERT_TRUE(server.bound());
    ASSERT_TRUE(QFile::exists(path));
    EXPECT_FALSE(socketAccepts(path));

    ASSERT_TRUE(server.listen());
    EXPECT_TRUE(socketAccepts(path));
}

TEST(PrivateSessionBus, AClientConnectsAtOnceAfterTheStart)
{
    PrivateSessionBus bus;
    const QString failure = bus.start();
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), QStringLiteral("first-client"));
    EXPECT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
    QDBusConnection::disconnectFromBus(QStringLiteral("first-client"));
}
