/*
 * Relays D-Bus traffic between client sockets and the bus, with one bus connection for each
 * accepted client. start() opens the listening socket and the wake pipe, then launches run(),
 * which keeps the list of pairs and polls all the descriptors from one thread. Client bytes are
 * forwarded as they arrive, while bus bytes gather in the pair's buffer until pass() can cut off a
 * whole line or message. Messages go through withoutReplySender(), which rebuilds the header of a
 * reply. The destructor wakes the thread and joins it before closing what it polls.
 */
#include "SenderlessReplies.h"

#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessary::test {

namespace {

constexpr char methodReturn = 2;
constexpr char errorReply = 3;
constexpr char senderField = 7;

// Rounds up to the next multiple of `to`: 21 to 8 gives 28 / 8 * 8 = 24, and 24 stays 24.
qsizetype align(qsizetype offset, qsizetype to)
{
    return (offset + to - 1) / to * to;
}

// The message's first byte names its byte order, so `data` must start at a message. The copy
// allows an unaligned offset; the caller must make sure that four bytes are there.
quint32 readU32(const QByteArray& data, qsizetype offset)
{
    quint32 value = 0;
    std::memcpy(&value, data.constData() + offset, sizeof value);
    return data.at(0) == 'l' ? qFromLittleEndian(value) : qFromBigEndian(value);
}

void writeU32(QByteArray& data, qsizetype offset, quint32 value)
{
    value = data.at(0) == 'l' ? qToLittleEndian(value) : qToBigEndian(value);
    std::memcpy(data.data() + offset, &value, sizeof value);
}

bool setAddress(sockaddr_un& address, const QByteArray& path)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, which leaves room for the closing zero.
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.constData(), path.size());
    return true;
}

int connectTo(const QByteArray& path)
{
    sockaddr_un address {};
    if (!setAddress(address, path))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If socket() fails, this is skipped and its negative result is returned below, so the caller
    // sees both failures alike.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        // A stream socket may take only part of the data, hence the loop. Without MSG_NOSIGNAL a
        // peer that has hung up would raise SIGPIPE and end the process.
        const ssize_t n = ::send(fd, data.constData() + done, static_cast<size_t>(data.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// One client and its connection to the bus.
struct Pair {
    int client = -1;
    int bus = -1;
    QByteArray fromBus; // not passed on yet: a line or a message still incomplete

    // Passes on what is whole of fromBus: the bus's lines of the authentication, then messages.
    bool pass()
    {
        while (!fromBus.isEmpty()) {
            const char first = fromBus.at(0);
            // A message starts with its byte order mark, 'l' or 'B'; the bus's authentication
            // lines start with other letters, so one byte tells them apart.
            if (first != 'l' && first != 'B') {
                const qsizetype end = fromBus.indexOf("\r\n");
                if (end < 0)
                    return true;
                if (!writeAll(client, fromBus.left(end + 2)))
                    return false;
                fromBus.remove(0, end + 2);
                continue;
            }
            const qsizetype length = SenderlessReplies::messageLength(fromBus);
            // Either the header or the rest is still to come; what is buffered stays for the next
            // read.
            if (length == 0 || fromBus.size() < length)
                return true;
            if (!writeAll(client, SenderlessReplies::withoutReplySender(fromBus.left(length))))
                return false;
            fromBus.remove(0, length);
        }
        return true;
    }

    // Pair has no destructor, so this must run before one is dropped. The -1 it leaves in `client`
    // is what run() looks for when it removes ended pairs.
    void close()
    {
        for (int* fd : { &client, &bus }) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }
};

} // namespace

SenderlessReplies::SenderlessReplies(const QString& busAddress)
{
    const QString prefix = QStringLiteral("unix:path=");
    // Keeps the path up to the first comma: "unix:path=/tmp/a,guid=12" gives "/tmp/a". Other
    // addresses leave busPath_ empty, which start() reports.
    if (busAddress.startsWith(prefix))
        busPath_ = busAddress.mid(prefix.size()).section(u',', 0, 0).toUtf8();
}

SenderlessReplies::~SenderlessReplies()
{
    if (thread_.joinable()) {
        // The byte makes the endless poll() in run() return.
        const char stop = 0;
        (void)!::write(wake_[1], &stop, 1);
        thread_.join();
    }
    for (const int fd : { listener_, wake_[0], wake_[1] }) {
        if (fd >= 0)
            ::close(fd);
    }
}

QString SenderlessReplies::address() const
{
    return QStringLiteral("unix:path=") + dir_.filePath(QStringLiteral("bus"));
}

QString SenderlessReplies::start()
{
    if (busPath_.isEmpty())
        return QStringLiteral("the relay takes a bus on a unix:path address only");
    if (!dir_.isValid())
        return QStringLiteral("no folder for the relay's socket");
    sockaddr_un address {};
    if (!setAddress(address, dir_.filePath(QStringLiteral("bus")).toUtf8()))
        return QStringLiteral("the relay's socket path is too long");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener_, 16) != 0)
        return QStringLiteral("the relay cannot listen: ") + QString::fromLocal8Bit(std::strerror(errno));
    // The pipe must exist before the thread starts, since run() polls it from its first turn.
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        return QStringLiteral("the relay has no pipe");
    thread_ = std::thread([this] { run(); });
    return {};
}

void SenderlessReplies::run()
{
    std::vector<Pair> pairs;
    for (;;) {
        // Rebuilt each turn: pair k has its client at index 2 + 2k and its bus at 3 + 2k.
        std::vector<pollfd> fds { { wake_[0], POLLIN, 0 }, { listener_, POLLIN, 0 } };
        for (const Pair& pair : pairs) {
            fds.push_back({ pair.client, POLLIN, 0 });
            fds.push_back({ pair.bus, POLLIN, 0 });
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0)
            break;
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // When the bus can't be reached the client is closed at once and so sees its
                // connection end.
                const int bus = connectTo(busPath_);
                if (bus < 0)
                    ::close(client);
                else
                    pairs.push_back({ client, bus, {} });
            }
        }
        // fds beyond the first two follow `pairs` as it was before this turn's accept.
        for (std::size_t i = 2; i < fds.size(); i += 2) {
            Pair& pair = pairs[(i - 2) / 2];
            bool open = true;
            char buffer[65536];
            // Tests for any event, not just POLLIN, so that a hangup or error also reaches recv(),
            // whose result of 0 or less ends the pair.
            if (fds[i].revents != 0) {
                const ssize_t n = ::recv(pair.client, buffer, sizeof buffer, 0);
                open = n > 0 && writeAll(pair.bus, QByteArray(buffer, n));
            }
            if (open && fds[i + 1].revents != 0) {
                const ssize_t n = ::recv(pair.bus, buffer, sizeof buffer, 0);
                if (n > 0)
                    pair.fromBus.append(buffer, n);
                open = n > 0 && pair.pass();
            }
            if (!open)
                pair.close();
        }
        // Removal waits until the loop is over; earlier it would shift the pairs away from their
        // indices in `fds`.
        std::erase_if(pairs, [](const Pair& pair) { return pair.client < 0; });
    }
    for (Pair& pair : pairs)
        pair.close();
}

qsizetype SenderlessReplies::messageLength(const QByteArray& data)
{
    if (data.size() < 16)
        return 0;
    const qsizetype fields = readU32(data, 12);
    const qsizetype body = readU32(data, 4);
    // The header is padded to 8 bytes, the body is not: 61 bytes of fields and a body of 10 give
    // 77, padded to 80, plus 10 = 90.
    return align(16 + fields, 8) + body;
}

QByteArray SenderlessReplies::withoutReplySender(const QByteArray& message)
{
    const char type = message.size() >= 16 ? message.at(1) : 0;
    if ((type != methodReturn && type != errorReply) || messageLength(message) != message.size())
        return message;
    const qsizetype fieldsEnd = 16 + readU32(message, 12);
    QByteArray out = message.left(16);
    // Each field is a structure (code, variant) that starts on 8 bytes: a field moved by a multiple of 8
    // keeps the alignment of everything in it.
    qsizetype at = 16;
    while (at < fieldsEnd) {
        const qsizetype start = at;
        const char code = message.at(at);
        const qsizetype signatureLength = static_cast<unsigned char>(message.at(at + 1));
        if (signatureLength != 1)
            return message;
        const char signature = message.at(at + 2);
        // Skips the code, the signature's length, the signature and its closing zero, to reach the
        // value.
        at += 2 + signatureLength + 1;
        switch (signature) {
        case 's':
        case 'o':
            at = align(at, 4);
            // A length, the text and a closing zero: with `at` at 20 and a text of 5 bytes, the
            // field ends at 30 and the next starts at 32.
            at += 4 + readU32(message, at) + 1;
            break;
        case 'g':
            at += 1 + static_cast<unsigned char>(message.at(at)) + 1;
            break;
        case 'u':
            at = align(at, 4) + 4;
            break;
        default:
            // The size of other types is not known here, so the original is returned and the
            // partly built copy dropped.
            return message;
        }
        if (at > fieldsEnd)
            return message;
        if (code != senderField) {
            // Padding goes before a kept field, not after it, so `out` ends exactly where its last
            // field does.
            out.append(QByteArray(align(out.size(), 8) - out.size(), '\0'));
            out.append(message.mid(start, at - start));
        }
        at = std::min(align(at, 8), fieldsEnd);
    }
    // Must come before the padding below, which the length of the fields doesn't count. The body's
    // length stays as it was, since the body is copied whole.
    writeU32(out, 12, static_cast<quint32>(out.size() - 16));
    out.append(QByteArray(align(out.size(), 8) - out.size(), '\0'));
    out.append(message.mid(align(fieldsEnd, 8)));
    return out;
}

} // namespace tessary::test
