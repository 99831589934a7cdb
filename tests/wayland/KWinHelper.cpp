// The KDE session run's hands and eyes inside the session: KWin lets only a program that a desktop entry
// names (X-KDE-Wayland-Interfaces, matched by the path of the executable, which KWin reads from /proc and
// so only for its own account's processes) fake input or take screenshots. This program runs as the
// session's account, in the session's environment, and takes one command a line on its standard input:
//
//   N key CODE 1|0        a key (Linux input code) pressed or released, through org_kde_kwin_fake_input
//   N move X Y            the pointer to X, Y on the screen
//   N button CODE 1|0     a pointer button (BTN_LEFT = 272) pressed or released
//   N axis AXIS VALUE     the wheel: AXIS 0 vertical, VALUE in Wayland's units (10 a notch), positive down
//   N shot PATH           the whole screen through org.kde.KWin.ScreenShot2, saved as a PNG at PATH
//
// and answers each with "N ok" or "N error WHY" once KWin has handled it (a Wayland round trip after the
// input). "ready" (or "error WHY", and an exit) comes first, once the fake input is bound.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QImage>
#include <QVariantMap>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- the Wayland wire protocol, as much as fake input needs: the display, its registry, one bound global

// Object ids: the client's are handed out in order, none skipped (the server refuses a gap).
constexpr std::uint32_t displayId = 1;
constexpr std::uint32_t registryId = 2;
constexpr const char* fakeInputInterface = "org_kde_kwin_fake_input";

// org_kde_kwin_fake_input's requests, in the protocol's order.
enum FakeInputRequest : std::uint16_t {
    authenticate = 0,
    pointerMotion = 1,
    button = 2,
    axis = 3,
    touchDown = 4,
    touchMotion = 5,
    touchUp = 6,
    touchCancel = 7,
    touchFrame = 8,
    pointerMotionAbsolute = 9,
    keyboardKey = 10,
};

class Message {
public:
    Message& word(std::uint32_t value)
    {
        words_.push_back(value);
        return *this;
    }
    Message& fixed(double value)
    {
        return word(static_cast<std::uint32_t>(static_cast<std::int32_t>(value * 256)));
    }
    Message& string(const std::string& text)
    {
        const std::size_t length = text.size() + 1; // with its NUL
        word(static_cast<std::uint32_t>(length));
        std::vector<char> bytes(text.begin(), text.end());
        bytes.resize((length + 3) / 4 * 4, '\0');
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            std::uint32_t packed;
            std::memcpy(&packed, bytes.data() + i, 4);
            words_.push_back(packed);
        }
        return *this;
    }
    std::vector<std::uint32_t> encode(std::uint32_t object, std::uint16_t opcode) const
    {
        std::vector<std::uint32_t> out { object,
            static_cast<std::uint32_t>((8 + 4 * words_.size()) << 16 | opcode) };
        out.insert(out.end(), words_.begin(), words_.end());
        return out;
    }

private:
    std::vector<std::uint32_t> words_;
};

class Wayland {
public:
    ~Wayland()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Connects and binds the fake input; empty when it is bound, else why not.
    std::string start()
    {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        const QByteArray name
            = qEnvironmentVariable("WAYLAND_DISPLAY", QStringLiteral("wayland-0")).toLocal8Bit();
        const std::string path
            = name.startsWith('/') ? name.toStdString() : runtime.toStdString() + '/' + name.toStdString();
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path))
            return "the Wayland socket's path is too long";
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            return "cannot connect to " + path + ": " + std::strerror(errno);
        // wl_display.get_registry, then a round trip: the globals have come by its end.
        if (!send(Message().word(registryId).encode(displayId, 1)))
            return "cannot write to the compositor";
        if (const std::string failed = roundTrip(); !failed.empty())
            return failed;
        if (!fakeInputName_)
            return std::string(fakeInputInterface)
                + " is not offered to this program (its desktop entry's "
                  "X-KDE-Wayland-Interfaces, matched by this executable's path)";
        // wl_registry.bind(name, interface, version, id).
        const std::uint32_t version = std::min<std::uint32_t>(fakeInputVersion_, 4);
        fakeInputId_ = nextId_++;
        if (version < 4)
            return "the compositor's fake input has no keyboard (version " + std::to_string(fakeInputVersion_)
                + ")";
        if (!send(Message()
                      .word(*fakeInputName_)
                      .string(fakeInputInterface)
                      .word(version)
                      .word(fakeInputId_)
                      .encode(registryId, 0))
            || !send(Message()
                         .string("tessary session run")
                         .string("input of a test run")
                         .encode(fakeInputId_, authenticate)))
            return "cannot write to the compositor";
        return roundTrip();
    }

    std::string request(FakeInputRequest opcode, const Message& arguments)
    {
        if (!send(arguments.encode(fakeInputId_, opcode)))
            return "cannot write to the compositor";
        return roundTrip();
    }

private:
    bool send(const std::vector<std::uint32_t>& words)
    {
        const char* data = reinterpret_cast<const char*>(words.data());
        std::size_t left = words.size() * 4;
        while (left > 0) {
            const ssize_t written = ::send(fd_, data, left, MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        return true;
    }

    bool receive(void* into, std::size_t size)
    {
        auto* bytes = static_cast<char*>(into);
        while (size > 0) {
            const ssize_t got = ::recv(fd_, bytes, size, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            bytes += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    static std::string stringAt(const std::vector<std::uint32_t>& body, std::size_t& word)
    {
        if (word >= body.size())
            return {};
        const std::uint32_t length = body[word++];
        const std::size_t words = (length + 3) / 4;
        if (length == 0 || word + words > body.size())
            return {};
        std::string text(reinterpret_cast<const char*>(body.data() + word), length - 1);
        word += words;
        return text;
    }

    // wl_display.sync and the events until its callback is done; a protocol error ends the connection.
    std::string roundTrip()
    {
        const std::uint32_t callback = nextId_++;
        if (!send(Message().word(callback).encode(displayId, 0)))
            return "cannot write to the compositor";
        for (;;) {
            std::uint32_t header[2];
            if (!receive(header, sizeof(header)))
                return "the compositor closed the connection";
            const std::uint32_t size = header[1] >> 16;
            const std::uint16_t opcode = header[1] & 0xffff;
            if (size < 8 || size % 4 != 0)
                return "a malformed event";
            std::vector<std::uint32_t> body((size - 8) / 4);
            if (!body.empty() && !receive(body.data(), body.size() * 4))
                return "the compositor closed the connection";
            if (header[0] == displayId && opcode == 0) {
                std::size_t word = 2;
                return "protocol error " + std::to_string(body.size() > 1 ? body[1] : 0) + " on object "
                    + std::to_string(body.empty() ? 0 : body[0]) + ": " + stringAt(body, word);
            }
            if (header[0] == registryId && opcode == 0 && body.size() >= 2) {
                std::size_t word = 1;
                const std::string interface = stringAt(body, word);
                if (interface == fakeInputInterface && word < body.size()) {
                    fakeInputName_ = body[0];
                    fakeInputVersion_ = body[word];
                }
            }
            if (header[0] == callback && opcode == 0)
                return {};
        }
    }

    int fd_ = -1;
    std::uint32_t nextId_ = registryId + 1;
    std::uint32_t fakeInputId_ = 0;
    std::optional<std::uint32_t> fakeInputName_;
    std::uint32_t fakeInputVersion_ = 0;
};

// ---- the screen, through KWin's screenshot interface: raw pixels written into a pipe

std::string takeScreenshot(const QString& path)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    QByteArray pixels;
    std::thread reader([&] {
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            pixels.append(buffer, got);
        }
    });
    QDBusMessage answer;
    {
        // The call holds a copy of the descriptor: it goes with the call, and KWin's once the pixels are
        // written, which ends the reader's pipe.
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"),
            QStringLiteral("/org/kde/KWin/ScreenShot2"), QStringLiteral("org.kde.KWin.ScreenShot2"),
            QStringLiteral("CaptureWorkspace"));
        const QVariantMap options { { QStringLiteral("include-cursor"), false },
            { QStringLiteral("native-resolution"), true } };
        call.setArguments({ options, QVariant::fromValue(QDBusUnixFileDescriptor(fds[1])) });
        ::close(fds[1]);
        answer = QDBusConnection::sessionBus().call(call, QDBus::Block, 20000);
    }
    reader.join();
    ::close(fds[0]);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        return "CaptureWorkspace: " + answer.errorName().toStdString() + ": "
            + answer.errorMessage().toStdString();
    const QVariantMap results = qdbus_cast<QVariantMap>(answer.arguments().first());
    const int width = results.value(QStringLiteral("width")).toInt();
    const int height = results.value(QStringLiteral("height")).toInt();
    const int stride = results.value(QStringLiteral("stride")).toInt();
    const auto format = static_cast<QImage::Format>(results.value(QStringLiteral("format")).toInt());
    if (width <= 0 || height <= 0 || stride < width || pixels.size() < qsizetype(stride) * height)
        return "an image of " + std::to_string(width) + "x" + std::to_string(height) + " with "
            + std::to_string(pixels.size()) + " bytes";
    const QImage image(reinterpret_cast<const uchar*>(pixels.constData()), width, height, stride, format);
    if (!image.convertToFormat(QImage::Format_RGB32).save(path, "PNG"))
        return "cannot write " + path.toStdString();
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    Wayland wayland;
    if (const std::string failed = wayland.start(); !failed.empty()) {
        std::cout << "error " << failed << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        const QStringList words = QString::fromStdString(line).split(u' ', Qt::SkipEmptyParts);
        if (words.size() < 2)
            continue;
        const QString& command = words.at(1);
        std::string failed = "unknown command";
        if (command == QStringLiteral("key") && words.size() == 4) {
            failed = wayland.request(
                keyboardKey, Message().word(words.at(2).toUInt()).word(words.at(3).toUInt()));
        } else if (command == QStringLiteral("move") && words.size() == 4) {
            failed = wayland.request(
                pointerMotionAbsolute, Message().fixed(words.at(2).toDouble()).fixed(words.at(3).toDouble()));
        } else if (command == QStringLiteral("button") && words.size() == 4) {
            failed = wayland.request(button, Message().word(words.at(2).toUInt()).word(words.at(3).toUInt()));
        } else if (command == QStringLiteral("axis") && words.size() == 4) {
            failed = wayland.request(axis, Message().word(words.at(2).toUInt()).fixed(words.at(3).toDouble()));
        } else if (command == QStringLiteral("shot") && words.size() == 3) {
            failed = takeScreenshot(words.at(2));
        }
        std::cout << words.at(0).toStdString() << (failed.empty() ? " ok" : " error " + failed) << std::endl;
    }
    return 0;
}
