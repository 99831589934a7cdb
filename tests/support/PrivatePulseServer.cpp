#include "PrivatePulseServer.h"

#include "PrivateSessionBus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <functional>
#include <numbers>
#include <thread>

namespace tessary::test {

namespace {

constexpr auto pollStep = std::chrono::milliseconds(50);

// Polls `done` for up to five seconds.
bool waitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 100; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(pollStep);
    }
    return done();
}

QString supportFile(const QString& name)
{
    return QStringLiteral(TESSARY_TEST_SUPPORT_DIR "/soundserver/") + name;
}

bool copyInto(const QString& supportName, const QString& target)
{
    return QDir().mkpath(QFileInfo(target).path()) && QFile::copy(supportFile(supportName), target);
}

// WirePlumber 0.5 refuses a 0.4 configuration (Lua) in the user's folder, and 0.4 cannot read 0.5's
// profiles: the installed one's version chooses. Debian 12 has 0.4, Debian 13 0.5.
bool askWirePlumberReadsProfiles()
{
    QProcess version;
    version.start(QStringLiteral("wireplumber"), { QStringLiteral("--version") });
    if (!version.waitForFinished(5000))
        return false;
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("libwireplumber (\\d+)\\.(\\d+)"))
              .match(QString::fromUtf8(version.readAllStandardOutput()));
    return match.hasMatch() && (match.captured(1).toInt() > 0 || match.captured(2).toInt() >= 5);
}

// Asked of the installed WirePlumber once a process, not at every server's start.
bool wirePlumberReadsProfiles()
{
    static const bool reads = askWirePlumberReadsProfiles();
    return reads;
}

// The session manager's configuration in the user's configuration folder `config`.
bool writeWirePlumberConfig(const QString& config)
{
    if (wirePlumberReadsProfiles())
        return copyInto(QStringLiteral("wireplumber-0.5.conf"),
            config + QStringLiteral("/wireplumber/wireplumber.conf.d/51-tessary-private.conf"));
    return copyInto(QStringLiteral("wireplumber.conf"), config + QStringLiteral("/wireplumber/wireplumber.conf"))
        && copyInto(QStringLiteral("wireplumber-main.lua"),
            config + QStringLiteral("/wireplumber/main.lua.d/51-tessary-private.lua"));
}

} // namespace

std::optional<PrivatePulseServer::Kind> PrivatePulseServer::chosenKind()
{
    const QByteArray set = qgetenv("TESSARY_SOUND_SERVER");
    if (set == "pipewire")
        return Kind::pipewire;
    if (set == "pulseaudio")
        return Kind::pulseaudio;
    if (!set.isEmpty())
        return std::nullopt;
    // pipewire-pulse is what makes a PipeWire machine's sound server; bootstrap asks the same.
    for (const char* program : { "pipewire", "wireplumber", "pipewire-pulse" }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            return Kind::pulseaudio;
    }
    return Kind::pipewire;
}

QString PrivatePulseServer::start(const QStringList& extraModules)
{
    if (!dir_.isValid())
        return QStringLiteral("no temporary folder");
    const std::optional<Kind> kind = chosenKind();
    if (!kind)
        return QStringLiteral("TESSARY_SOUND_SERVER is neither pipewire nor pulseaudio");
    kind_ = *kind;
    if (user_ && !user_->own(dir_.path()))
        return QStringLiteral("cannot give the sound server's folder to ") + user_->name();
    qputenv("PULSE_CLIENTCONFIG", "/dev/null");
    const QString failed
        = kind_ == Kind::pipewire ? startPipeWire(extraModules) : startPulseAudio(extraModules);
    if (!failed.isEmpty())
        return failed;
    // PipeWire takes a while to announce a new sink and to follow a new default.
    const bool isDefault = waitFor([this] {
        return ctl({ QStringLiteral("set-default-sink"), QStringLiteral("tessary_null") }) == 0
            && ctlOutput({ QStringLiteral("get-default-sink") }) == QLatin1String("tessary_null");
    });
    return isDefault ? QString() : QStringLiteral("the null sink did not become the default sink");
}

QString PrivatePulseServer::launch(
    const QString& program, const QStringList& args, const QProcessEnvironment& env, const QString& errorFile)
{
    if (QStandardPaths::findExecutable(program).isEmpty())
        return program + QStringLiteral(" is not installed (scripts/bootstrap test installs it)");
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    if (errorFile.isEmpty())
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    else
        process->setStandardErrorFile(errorFile);
    // A daemon that outlived a crashed run would hold the runner's output pipe open.
    if (user_)
        process->setChildProcessModifier([user = *user_] { user.enterInChild(); });
    else
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process->start(program, args);
    if (!process->waitForStarted(5000))
        return program + QStringLiteral(" did not start: ") + process->errorString();
    daemons_.push_back(std::move(process));
    return {};
}

QString PrivatePulseServer::waitForServer(const QString& who)
{
    qputenv("PULSE_SERVER", QByteArray("unix:") + socket_.toUtf8());
    return waitFor([this] { return ready(); }) ? QString()
                                               : QStringLiteral("the test's %1 did not come up").arg(who);
}

QString PrivatePulseServer::startPulseAudio(const QStringList& extraModules)
{
    socket_ = dir_.filePath(QStringLiteral("native"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir_.path());
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir_.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), dir_.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
    // Sanitizer options of the test must not reach the daemon.
    env.remove(QStringLiteral("LD_PRELOAD"));
    // -n: no default script, so no module touches real hardware. Root is fine in user mode here.
    // norewinds: this server's null sink, rewound when a player starts while its monitor is recorded,
    // runs its clock up to two seconds ahead and stalls player and monitor alike (parec too).
    QStringList args { "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
        "--high-priority=no", "--log-level=error", "--disable-shm=yes", "-L",
        "module-null-sink sink_name=tessary_null rate=48000 channels=2 norewinds=1" };
    for (const QString& module : extraModules)
        args << QStringLiteral("-L") << module;
    args << QStringLiteral("-L")
         << QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket_);
    if (const QString failed = launch(QStringLiteral("pulseaudio"), args, env); !failed.isEmpty())
        return failed;
    server_ = daemons_.back().get();
    return waitForServer(QStringLiteral("pulseaudio"));
}

QString PrivatePulseServer::startPipeWire(const QStringList& extraModules)
{
    const QString runtime = dir_.filePath(QStringLiteral("runtime"));
    const QString config = dir_.filePath(QStringLiteral("config"));
    if (!QDir().mkpath(runtime) || ::chmod(QFile::encodeName(runtime).constData(), 0700) != 0)
        return QStringLiteral("cannot make the runtime folder");
    // The user's configuration folder comes first in every daemon's search: these replace the stock
    // files, and the user's own are never read.
    if (!copyInto(QStringLiteral("pipewire.conf"), config + QStringLiteral("/pipewire/pipewire.conf"))
        || !copyInto(
            QStringLiteral("pipewire-pulse.conf"), config + QStringLiteral("/pipewire/pipewire-pulse.conf"))
        || !writeWirePlumberConfig(config) || !copyPrivateBusConfig(dir_.filePath(QStringLiteral("bus.conf"))))
        return QStringLiteral("cannot write the sound server's configuration");
    if (user_ && !user_->own(dir_.path()))
        return QStringLiteral("cannot give the sound server's configuration to ") + user_->name();
    socket_ = runtime + QStringLiteral("/pulse/native");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* inherited : { "LD_PRELOAD", "DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER",
             "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CLIENTCONFIG", "PIPEWIRE_REMOTE",
             "PIPEWIRE_CONFIG_DIR", "WIREPLUMBER_CONFIG_DIR", "DBUS_SESSION_BUS_ADDRESS" })
        env.remove(QString::fromLatin1(inherited));
    env.insert(QStringLiteral("HOME"), dir_.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir_.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), dir_.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("PIPEWIRE_DEBUG"), QStringLiteral("1"));
    env.insert(QStringLiteral("WIREPLUMBER_DEBUG"), QStringLiteral("1"));
    const QString bus = dir_.filePath(QStringLiteral("bus"));
    // It says on every start that it cannot raise its file limit.
    const QString busLog = dir_.filePath(QStringLiteral("bus.log"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + bus);
    // Nothing reaches the machine's system bus (realtime, logind).
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
        QStringLiteral("unix:path=") + dir_.filePath(QStringLiteral("no-system-bus")));

    if (const QString failed = launch(QStringLiteral("dbus-daemon"),
            privateBusArguments(bus, dir_.filePath(QStringLiteral("bus.conf"))), env, busLog);
        !failed.isEmpty())
        return failed;
    if (const QString failed = waitForPrivateBus(bus, busLog); !failed.isEmpty())
        return failed;
    if (const QString failed = launch(QStringLiteral("pipewire"), {}, env); !failed.isEmpty())
        return failed;
    if (!waitFor([&runtime] { return QFile::exists(runtime + QStringLiteral("/pipewire-0")); }))
        return QStringLiteral("the test's pipewire did not come up");
    if (const QString failed = launch(QStringLiteral("wireplumber"), {}, env); !failed.isEmpty())
        return failed;
    if (const QString failed = launch(QStringLiteral("pipewire-pulse"), {}, env); !failed.isEmpty())
        return failed;
    server_ = daemons_.back().get();
    if (const QString failed = waitForServer(QStringLiteral("pipewire-pulse")); !failed.isEmpty())
        return failed;

    QStringList modules { QStringLiteral("module-null-sink sink_name=tessary_null rate=48000 channels=2") };
    modules << extraModules;
    for (const QString& module : modules) {
        if (ctl(QStringList { QStringLiteral("load-module") }
                + module.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            != 0)
            return QStringLiteral("pipewire-pulse did not load ") + module;
    }
    return {};
}

void PrivatePulseServer::stop()
{
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
        QProcess& daemon = **it;
        if (daemon.state() == QProcess::NotRunning)
            continue;
        daemon.terminate();
        if (!daemon.waitForFinished(3000))
            daemon.kill();
        daemon.waitForFinished(3000);
    }
    daemons_.clear();
    server_ = nullptr;
}

void PrivatePulseServer::terminate()
{
    if (server_)
        server_->terminate();
}

QString PrivatePulseServer::addSineSource(const QString& name, int rate)
{
    if (kind_ == Kind::pulseaudio) {
        if (ctl({ QStringLiteral("load-module"), QStringLiteral("module-sine-source"),
                QStringLiteral("source_name=") + name, QStringLiteral("rate=%1").arg(rate),
                QStringLiteral("frequency=440") })
            != 0)
            return QStringLiteral("pulseaudio did not load module-sine-source");
    } else {
        // PipeWire has no sine module, and its audio test node runs out of buffers once a reader has come and
        // gone: a tone played into a sink of its own, heard through a source over that sink's monitor.
        const QString feed = name + QStringLiteral("_feed");
        if (ctl({ QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                QStringLiteral("sink_name=") + feed })
            != 0)
            return QStringLiteral("pipewire-pulse did not load the sine's sink");
        const QString tone = writeRawTone(QStringLiteral("sine.raw"), 16000, 1, 120, 0.5);
        if (tone.isEmpty())
            return QStringLiteral("cannot write the sine");
        if (const QString failed = launch(QStringLiteral("pacat"),
                { QStringLiteral("--playback"), QStringLiteral("--device=") + feed,
                    QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"),
                    QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=100"), tone },
                QProcessEnvironment::systemEnvironment());
            !failed.isEmpty())
            return failed;
        if (ctl({ QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                QStringLiteral("source_name=") + name,
                QStringLiteral("master=") + feed + QStringLiteral(".monitor") })
            != 0)
            return QStringLiteral("pipewire-pulse did not load the sine's source");
    }
    const bool listed = waitFor([this, &name] {
        const QString list
            = ctlOutput({ QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources") });
        for (const QString& line : list.split(QLatin1Char('\n'))) {
            if (line.section(QLatin1Char('\t'), 1, 1) == name)
                return true;
        }
        return false;
    });
    return listed ? QString() : QStringLiteral("the sine source did not appear");
}

int PrivatePulseServer::ctl(const QStringList& args) const
{
    QProcess p;
    p.start(QStringLiteral("pactl"), args);
    p.waitForFinished(5000);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QString PrivatePulseServer::ctlOutput(const QStringList& args) const
{
    QProcess p;
    p.start(QStringLiteral("pactl"), args);
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

bool PrivatePulseServer::ready() const
{
    return QFile::exists(socket_) && ctl({ QStringLiteral("info") }) == 0;
}

QString PrivatePulseServer::writeTone(double seconds, double amplitude) const
{
    return writeRawTone(QStringLiteral("tone.raw"), 48000, 2, seconds, amplitude);
}

QString PrivatePulseServer::writeRawTone(
    const QString& name, int rate, int channels, double seconds, double amplitude) const
{
    QByteArray pcm;
    pcm.reserve(static_cast<qsizetype>(rate * seconds) * channels * 2);
    for (int i = 0; i < static_cast<int>(rate * seconds); ++i) {
        const auto s = static_cast<std::int16_t>(
            std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * 440 * i / rate)));
        for (int c = 0; c < channels; ++c)
            pcm.append(reinterpret_cast<const char*>(&s), 2);
    }
    const QString path = dir_.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pcm) != pcm.size())
        return {};
    return path;
}

} // namespace tessary::test
