#include "KdeSession.h"

#include "support/PrivateSessionBus.h"
#include "support/XvfbServer.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cstdlib>
#include <cstring>
#include <linux/input-event-codes.h>
#include <map>
#include <memory>
#include <pwd.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace tessary::wayland {

using e2e::waitUntil;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

// A screenshot of the whole screen waits for KWin's next frame, and the PNG is written by the helper.
constexpr auto shotLimit = 30s;

const QString helperName = QStringLiteral("tessary-kwin-helper");

// The session bus activates only these: the portal, its KDE backend and the permission store (their
// installed service files, copied). Nothing else of a desktop starts on it; KWin is started by the test.
const QStringList activatedServices {
    QStringLiteral("org.freedesktop.portal.Desktop"),
    QStringLiteral("org.freedesktop.impl.portal.desktop.kde"),
    QStringLiteral("org.freedesktop.impl.portal.PermissionStore"),
};

// KWin's settings: two virtual desktops side by side, and nothing that waits (no animations, no lock
// screen after idling).
const char* const kwinSettings = R"([Desktops]
Number=2
Rows=1

[Compositing]
AnimationSpeed=0

[Plugins]
kwin4_effect_fadeEnabled=false
kwin4_effect_scaleEnabled=false
slideEnabled=false
)";

const char* const kdeGlobals = R"([KDE]
AnimationDurationFactor=0
)";

const char* const screenLockerSettings = R"([Daemon]
Autolock=false
LockOnResume=false
)";

// The desktop entry that lets the helper use KWin's fake input (a Wayland interface) and its screenshots (a
// D-Bus one); KWin matches its Exec against the path of a client's executable.
QString helperEntry(const QString& executable)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Session run helper\n"
                          "Exec=%1\n"
                          "NoDisplay=true\n"
                          "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n"
                          "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n")
        .arg(executable);
}

// The name of the account this process runs as.
QString ownAccount()
{
    const passwd* self = ::getpwuid(::geteuid());
    return self ? QString::fromLocal8Bit(self->pw_name) : QString();
}

QStringList commandLineOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    for (const QByteArray& argument : file.readAll().split('\0')) {
        if (!argument.isEmpty())
            arguments << QString::fromLocal8Bit(argument);
    }
    return arguments;
}

bool copyExecutable(const QString& from, const QString& to)
{
    QFile::remove(to);
    // A plain copy: the file capability of the installed KWin stays behind, and so must any other.
    return QDir().mkpath(QFileInfo(to).path()) && QFile::copy(from, to)
        && QFile::setPermissions(to,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                | QFile::ReadOther | QFile::ExeOther);
}

// The major version `kwin_wayland --version` names ("kwin 6.3.6"); 0 when it names none.
int kwinMajorVersion(const QString& kwin)
{
    QProcess version;
    version.start(kwin, { QStringLiteral("--version") });
    if (!version.waitForFinished(10000))
        return 0;
    const auto match = QRegularExpression(QStringLiteral("\\bkwin\\s+(\\d+)\\."))
                           .match(QString::fromLocal8Bit(version.readAllStandardOutput()));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

bool hasRenderNode()
{
    return !QDir(QStringLiteral("/dev/dri"))
                .entryList({ QStringLiteral("renderD*") }, QDir::System | QDir::Files)
                .isEmpty();
}

// The root window of X server `display` as an image; a null one when it cannot be read.
QImage grabXRoot(const QString& display)
{
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(
        xcb_connect(display.toLocal8Bit().constData(), nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(c.get()))
        return {};
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data;
    const int width = screen->width_in_pixels;
    const int height = screen->height_in_pixels;
    const std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
        xcb_get_image_reply(c.get(),
            xcb_get_image(
                c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, quint16(width), quint16(height), ~0u),
            nullptr),
        &std::free);
    // A depth of 24 in 32 bits a pixel, least significant byte first: the screen Xvfb is started with.
    if (!reply || reply->depth != 24 || xcb_get_image_data_length(reply.get()) != width * height * 4)
        return {};
    QImage image(width, height, QImage::Format_RGB32);
    const uchar* data = xcb_get_image_data(reply.get());
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), data + qsizetype(y) * width * 4, size_t(width) * 4);
    return image;
}

} // namespace

KdeSession::KdeSession(QString helper)
    : PrivateDesktop(QStringLiteral("tessary-kde-XXXXXX"), QStringLiteral("tessary-kde-session"))
    , helperSource_(std::move(helper))
    , nestedInX_(!hasRenderNode() && kwinMajorVersion(installedKWin()) >= 6)
{
}

KdeSession::~KdeSession()
{
    helper_.kill();
    // KWin ends its XWayland, which takes its display's lock and socket along.
    kwin_.terminate();
    if (!kwin_.waitForFinished(5000ms))
        kwin_.kill();
    if (hostDisplay_)
        test::stopXvfb(*hostDisplay_);
}

QString KdeSession::installedKWin()
{
    return QStandardPaths::findExecutable(QStringLiteral("kwin_wayland"));
}

void KdeSession::addDesktopVariables(QProcessEnvironment& env) const
{
    env.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
    env.insert(QStringLiteral("XDG_SESSION_DESKTOP"), QStringLiteral("KDE"));
    env.insert(QStringLiteral("KDE_FULL_SESSION"), QStringLiteral("true"));
    env.insert(QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("5"));
    // Plasma's session names its applications menu by this prefix, as startplasma does; KDE Frameworks 6
    // find the desktop entries (the helper's, which KWin trusts by it) only through that menu.
    if (QFile::exists(QStringLiteral("/etc/xdg/menus/plasma-applications.menu")))
        env.insert(QStringLiteral("XDG_MENU_PREFIX"), QStringLiteral("plasma-"));
}

QString KdeSession::writeSettings()
{
    const QString config = home() + QStringLiteral("/.config/");
    if (!writeFile(config + QStringLiteral("kwinrc"), kwinSettings)
        || !writeFile(config + QStringLiteral("kdeglobals"), kdeGlobals)
        || !writeFile(config + QStringLiteral("kscreenlockerrc"), screenLockerSettings))
        return QStringLiteral("cannot write the desktop's settings");
    // The folder the KDE portal saves its screenshots in first.
    if (!QDir().mkpath(home() + QStringLiteral("/Pictures")))
        return QStringLiteral("cannot make ~/Pictures");
    if (!copyExecutable(installedKWin(), path(QStringLiteral("bin/kwin_wayland"))))
        return QStringLiteral("cannot copy ") + installedKWin();
    const QString helper = path(QStringLiteral("bin/") + helperName);
    if (!copyExecutable(helperSource_, helper))
        return QStringLiteral("cannot copy ") + helperSource_;
    if (!writeFile(
            home() + QStringLiteral("/.local/share/applications/") + helperName + QStringLiteral(".desktop"),
            helperEntry(helper).toUtf8()))
        return QStringLiteral("cannot write the helper's desktop entry");
    return {};
}

QString KdeSession::startHostDisplay()
{
    // The test's own server, as large as KWin's screen: KWin's window fills it at its origin (no window
    // manager runs there), so its root window is KWin's screen. Without an -auth file it lets the local
    // accounts connect, KWin's among them.
    hostDisplay_ = test::startXvfb({ "-screen", "0",
        QStringLiteral("%1x%2x24").arg(screenSize.width()).arg(screenSize.height()).toStdString(),
        "-nolisten", "tcp" });
    if (!hostDisplay_->isRunning())
        return QStringLiteral("the Xvfb for KWin's window did not start");
    return {};
}

QString KdeSession::startKWin()
{
    QProcessEnvironment env = baseEnvironment();
    // Its scripts' print() lines, which the run's scripts answer with.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kwin_scripting.debug=true"));
    QStringList output { QStringLiteral("--virtual") };
    if (nestedInX_) {
        if (const QString failed = startHostDisplay(); !failed.isEmpty())
            return failed;
        output = { QStringLiteral("--x11-display"), QString::fromStdString(hostDisplay_->display) };
    }
    if (!startAsUser(kwin_, path(QStringLiteral("bin/kwin_wayland")),
            output
                + QStringList { QStringLiteral("--xwayland"), QStringLiteral("--no-lockscreen"),
                    QStringLiteral("--width"), QString::number(screenSize.width()),
                    QStringLiteral("--height"), QString::number(screenSize.height()) },
            env))
        return QStringLiteral("kwin_wayland did not start");
    const QString socket = runtimeDir() + QStringLiteral("/wayland-0");
    if (!waitUntil(
            [&] {
                return !kwin_.isRunning()
                    || (test::socketAccepts(socket)
                        && bus().interface()->isServiceRegistered(QStringLiteral("org.kde.KWin")));
            },
            desktopStartLimit)
        || !kwin_.isRunning())
        return QStringLiteral("KWin did not start:\n") + logs();
    return findXWayland();
}

QString KdeSession::findXWayland()
{
    // KWin starts XWayland on the first free display, named on XWayland's command line, and lets only its
    // own account connect (a server-interpreted localuser entry), with a cookie file only where it was given
    // one (-auth). KWin 6 takes the display itself (its lock file holds KWin's pid) and starts XWayland only
    // when the first X client connects: the xhost below.
    const QString kwinPid = QString::number(kwin_.pid());
    const bool found = waitUntil(
        [&] {
            for (const QString& lock :
                QDir(QStringLiteral("/tmp"))
                    .entryList({ QStringLiteral(".X*-lock") }, QDir::Files | QDir::Hidden)) {
                QFile file(QStringLiteral("/tmp/") + lock);
                if (file.open(QIODevice::ReadOnly)
                    && QString::fromLatin1(file.readAll()).trimmed() == kwinPid)
                    display_ = u':' + lock.mid(2, lock.size() - 7);
            }
            for (const qint64 pid : e2e::processesNaming(marker(), QStringLiteral("Xwayland"))) {
                const QStringList arguments = commandLineOf(pid);
                for (qsizetype i = 0; i < arguments.size(); ++i) {
                    if (arguments.at(i).size() > 1 && arguments.at(i).startsWith(u':')
                        && arguments.at(i).mid(1).toInt() >= 0)
                        display_ = arguments.at(i);
                    if (arguments.at(i) == QStringLiteral("-auth") && i + 1 < arguments.size())
                        xAuthority_ = arguments.at(i + 1);
                }
            }
            return !display_.isEmpty();
        },
        desktopStartLimit);
    if (!found)
        return QStringLiteral("KWin started no XWayland:\n") + logs();
    // The test, run as another account, reads the windows' states through XWayland too.
    if (!xAuthority_.isEmpty())
        qputenv("XAUTHORITY", QFile::encodeName(xAuthority_));
    if (user_->switches()) {
        e2e::ChildProcess xhost;
        if (!startAsUser(xhost, QStringLiteral("xhost"), { QStringLiteral("+si:localuser:") + ownAccount() },
                environment())
            || !xhost.waitForFinished(desktopCallLimit) || xhost.exitCode() != 0)
            return QStringLiteral("xhost did not let the test reach XWayland: ")
                + xhost.errorLines().join(u'\n');
    }
    if (!waitUntil([&] { return xDisplayAnswers(display_); }, desktopStartLimit))
        return QStringLiteral("XWayland on %1 does not answer").arg(display_);
    return updateActivationEnvironment(*this);
}

QString KdeSession::startHelper()
{
    if (!startAsUser(helper_, path(QStringLiteral("bin/") + helperName), {}, environment()))
        return QStringLiteral("the helper did not start");
    const auto ready
        = helper_.waitForOutput(QRegularExpression(QStringLiteral("^(ready|error .*)$")), desktopStartLimit);
    if (!ready)
        return QStringLiteral("the helper did not answer: ") + helper_.errorLines().join(u'\n');
    if (ready->captured(1) != QStringLiteral("ready"))
        return QStringLiteral("the helper: ") + ready->captured(1);
    return {};
}

QString KdeSession::start(const QString& installPrefix)
{
    if (const QString failed = prepare(installPrefix, activatedServices); !failed.isEmpty())
        return failed;
    if (const QString failed = writeSettings(); !failed.isEmpty())
        return failed;
    if (const QString failed = startBuses(); !failed.isEmpty())
        return failed;
    if (const QString failed = startKWin(); !failed.isEmpty())
        return failed;
    return startHelper();
}

QString KdeSession::helperCommand(const QString& command)
{
    const int number = ++commands_;
    const int from = static_cast<int>(helper_.outputLines().size());
    if (!helper_.write(QStringLiteral("%1 %2\n").arg(number).arg(command).toUtf8()))
        return QStringLiteral("the helper takes no commands");
    const auto answer = helper_.waitForOutput(
        QRegularExpression(QStringLiteral("^%1 (ok|error .*)$").arg(number)), shotLimit, from);
    if (!answer)
        return QStringLiteral("the helper did not answer \"%1\"").arg(command);
    return answer->captured(1) == QStringLiteral("ok") ? QString() : answer->captured(1);
}

QImage KdeSession::grabScreen()
{
    if (nestedInX_) {
        // KWin paints its window in full at each frame: the image of a moment ago at most.
        return hostDisplay_ ? grabXRoot(QString::fromStdString(hostDisplay_->display)) : QImage();
    }
    const QString folder = path(QStringLiteral("shots"));
    if (!QFile::exists(folder)) {
        QDir().mkpath(folder);
        user_->own(folder);
    }
    const QString file = QStringLiteral("%1/%2.png").arg(folder).arg(++shots_);
    if (!helperCommand(QStringLiteral("shot ") + file).isEmpty())
        return {};
    QImage image(file);
    QFile::remove(file);
    return image;
}

std::optional<QJsonValue> KdeSession::runScript(const QString& body)
{
    const int number = ++scripts_;
    const QString tag = QStringLiteral("tessary-kwin-script-%1").arg(number);
    const QString file = path(QStringLiteral("scripts/%1.js").arg(number));
    // report() prints a line of its own tag; the end line says the body ran through.
    const QString script
        = QStringLiteral("function report(value) { print(\"%1 \" + JSON.stringify(value)); }\n"
                         "%2\nprint(\"%1 end\");\n")
              .arg(tag, body);
    if (!writeFile(file, script.toUtf8()) || !user_->own(QFileInfo(file).path()))
        return std::nullopt;
    const QString scripting = QStringLiteral("org.kde.kwin.Scripting");
    const QDBusMessage loaded = callMethod(bus(), QStringLiteral("org.kde.KWin"),
        QStringLiteral("/Scripting"), scripting, QStringLiteral("loadScript"), { file, tag });
    if (loaded.type() != QDBusMessage::ReplyMessage || loaded.arguments().isEmpty()
        || loaded.arguments().first().toInt() < 0)
        return std::nullopt;
    const int id = loaded.arguments().first().toInt();
    // KWin 6 puts the script's object under /Scripting, KWin 5 at the root.
    const QDBusMessage ran
        = callMethod(bus(), QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting/Script%1").arg(id),
            QStringLiteral("org.kde.kwin.Script"), QStringLiteral("run"));
    if (ran.type() != QDBusMessage::ReplyMessage)
        callMethod(bus(), QStringLiteral("org.kde.KWin"), QStringLiteral("/%1").arg(id),
            QStringLiteral("org.kde.kwin.Script"), QStringLiteral("run"));
    // KWin prints a script's print() as "js: " and the text.
    const QRegularExpression line(QStringLiteral("js: %1 (.*)$").arg(QRegularExpression::escape(tag)));
    std::optional<QJsonValue> value;
    const bool ended = waitUntil(
        [&] {
            for (const QString& printed : kwin_.errorLines() + kwin_.outputLines()) {
                const QRegularExpressionMatch match = line.match(printed);
                if (!match.hasMatch())
                    continue;
                if (match.captured(1) == QStringLiteral("end"))
                    return true;
                const QString json = match.captured(1);
                const QJsonDocument document
                    = QJsonDocument::fromJson(QByteArrayLiteral("[") + json.toUtf8() + ']');
                if (document.isArray() && !document.array().isEmpty())
                    value = document.array().first();
            }
            return false;
        },
        desktopCallLimit);
    callMethod(bus(), QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"), scripting,
        QStringLiteral("unloadScript"), { tag });
    return ended ? value : std::nullopt;
}

QString KdeSession::logs()
{
    return QStringLiteral("kwin_wayland:\n") + kwin_.errorLines().join(u'\n') + u'\n'
        + kwin_.outputLines().join(u'\n') + QStringLiteral("\nthe helper:\n")
        + helper_.errorLines().join(u'\n') + u'\n' + busLogs();
}

// ---- KWinInput

namespace {

// The keys of a US layout the runs type: a character's key and whether it takes Shift.
struct KeyOf {
    int code;
    bool shift;
};

std::optional<KeyOf> keyOfCharacter(QChar c)
{
    static const std::map<char16_t, KeyOf> keys = [] {
        std::map<char16_t, KeyOf> map;
        const char* const rows[] = { "qwertyuiop", "asdfghjkl", "zxcvbnm" };
        const int firsts[] = { KEY_Q, KEY_A, KEY_Z };
        for (int row = 0; row < 3; ++row) {
            for (int i = 0; rows[row][i]; ++i) {
                map[char16_t(rows[row][i])] = { firsts[row] + i, false };
                map[char16_t(rows[row][i] - 'a' + 'A')] = { firsts[row] + i, true };
            }
        }
        const char* const digits = "1234567890";
        const char* const shifted = "!@#$%^&*()";
        for (int i = 0; i < 10; ++i) {
            map[char16_t(digits[i])] = { KEY_1 + i, false };
            map[char16_t(shifted[i])] = { KEY_1 + i, true };
        }
        map[u' '] = { KEY_SPACE, false };
        map[u'-'] = { KEY_MINUS, false };
        map[u'_'] = { KEY_MINUS, true };
        map[u'='] = { KEY_EQUAL, false };
        map[u'+'] = { KEY_EQUAL, true };
        map[u'.'] = { KEY_DOT, false };
        map[u','] = { KEY_COMMA, false };
        map[u'/'] = { KEY_SLASH, false };
        map[u'\n'] = { KEY_ENTER, false };
        return map;
    }();
    const auto found = keys.find(c.unicode());
    if (found == keys.end())
        return std::nullopt;
    return found->second;
}

std::optional<int> keyOfKeysym(std::uint32_t sym)
{
    switch (sym) {
    case keysym::tab:
        return KEY_TAB;
    case keysym::enter:
        return KEY_ENTER;
    case keysym::escape:
        return KEY_ESC;
    case keysym::pageUp:
        return KEY_PAGEUP;
    case keysym::pageDown:
        return KEY_PAGEDOWN;
    case keysym::down:
        return KEY_DOWN;
    case keysym::shift:
        return KEY_LEFTSHIFT;
    case keysym::control:
        return KEY_LEFTCTRL;
    case keysym::alt:
        return KEY_LEFTALT;
    case keysym::super:
        return KEY_LEFTMETA;
    default:
        break;
    }
    // Latin-1 keysyms are the characters' own codes.
    if (sym >= 0x20 && sym < 0x7f) {
        if (const auto key = keyOfCharacter(QChar(char16_t(sym))); key && !key->shift)
            return key->code;
    }
    return std::nullopt;
}

} // namespace

bool KWinInput::send(const QString& command)
{
    lastError_ = session_.helperCommand(command);
    return lastError_.isEmpty();
}

bool KWinInput::press(int code, bool down)
{
    return send(QStringLiteral("key %1 %2").arg(code).arg(down ? 1 : 0));
}

bool KWinInput::key(std::uint32_t sym, const QList<std::uint32_t>& modifiers)
{
    QList<int> held;
    for (const std::uint32_t modifier : modifiers) {
        const auto code = keyOfKeysym(modifier);
        if (!code) {
            lastError_ = QStringLiteral("no key for keysym 0x%1").arg(modifier, 0, 16);
            return false;
        }
        held << *code;
    }
    const auto code = keyOfKeysym(sym);
    if (!code) {
        lastError_ = QStringLiteral("no key for keysym 0x%1").arg(sym, 0, 16);
        return false;
    }
    bool sent = true;
    for (const int modifier : held)
        sent = sent && press(modifier, true);
    sent = sent && press(*code, true) && press(*code, false);
    // Released whatever happened: a modifier left down would change every later key.
    for (qsizetype i = held.size() - 1; i >= 0; --i)
        sent = press(held.at(i), false) && sent;
    return sent;
}

bool KWinInput::type(const QString& text)
{
    for (const QChar c : text) {
        const auto key = keyOfCharacter(c);
        if (!key) {
            lastError_ = QStringLiteral("no key for \"%1\"").arg(c);
            return false;
        }
        const bool sent = (!key->shift || press(KEY_LEFTSHIFT, true)) && press(key->code, true)
            && press(key->code, false) && (!key->shift || press(KEY_LEFTSHIFT, false));
        if (!sent)
            return false;
    }
    return true;
}

bool KWinInput::moveTo(const QPoint& global)
{
    return send(QStringLiteral("move %1 %2").arg(global.x()).arg(global.y()));
}

bool KWinInput::click(const QPoint& global)
{
    return moveTo(global) && send(QStringLiteral("button %1 1").arg(BTN_LEFT))
        && send(QStringLiteral("button %1 0").arg(BTN_LEFT));
}

bool KWinInput::drag(const QPoint& from, const QPoint& to)
{
    if (!moveTo(from) || !send(QStringLiteral("button %1 1").arg(BTN_LEFT)))
        return false;
    bool moved = true;
    for (int step = 1; step <= 8 && moved; ++step)
        moved = moveTo(from + (to - from) * step / 8);
    return send(QStringLiteral("button %1 0").arg(BTN_LEFT)) && moved;
}

bool KWinInput::scroll(const QPoint& global, int notches)
{
    // A wheel's notch is 10 of the vertical axis (0) in Wayland's units, as XWayland counts them.
    return moveTo(global) && send(QStringLiteral("axis 0 %1").arg(notches * 10));
}

} // namespace tessary::wayland
