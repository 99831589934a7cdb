#include "PrivatePulseServer.h"

#include <QFile>
#include <QProcessEnvironment>

#include <sys/prctl.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <numbers>
#include <thread>

namespace tessary::test {

QString PrivatePulseServer::start(const QStringList& extraModules)
{
    if (!dir_.isValid())
        return QStringLiteral("no temporary folder");
    socket_ = dir_.filePath(QStringLiteral("native"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir_.path());
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir_.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), dir_.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
    // Sanitizer options of the test must not reach the daemon.
    env.remove(QStringLiteral("LD_PRELOAD"));
    server_.setProcessEnvironment(env);
    server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A daemon that outlived a crashed run would hold the runner's output pipe open.
    server_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // -n: no default script, so no module touches real hardware. Root is fine in user mode here.
    // norewinds: this server's null sink, rewound when a player starts while its monitor is recorded,
    // runs its clock up to two seconds ahead and stalls player and monitor alike (parec too).
    QStringList args {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
                      "--high-priority=no", "--log-level=error", "--disable-shm=yes",
                      "-L", "module-null-sink sink_name=tessary_null rate=48000 channels=2 norewinds=1"};
    for (const QString& module : extraModules)
        args << QStringLiteral("-L") << module;
    args << QStringLiteral("-L")
         << QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket_);
    server_.start(QStringLiteral("pulseaudio"), args);
    if (!server_.waitForStarted(5000))
        return QStringLiteral("pulseaudio did not start: ") + server_.errorString();
    qputenv("PULSE_SERVER", QByteArray("unix:") + socket_.toUtf8());
    qputenv("PULSE_CLIENTCONFIG", "/dev/null");
    for (int i = 0; i < 100 && !ready(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ready() ? QString() : QStringLiteral("the test's pulseaudio did not come up");
}

void PrivatePulseServer::stop()
{
    if (server_.state() == QProcess::NotRunning)
        return;
    server_.terminate();
    if (!server_.waitForFinished(3000))
        server_.kill();
    server_.waitForFinished(3000);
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
    return QFile::exists(socket_) && ctl({QStringLiteral("info")}) == 0;
}

QString PrivatePulseServer::writeTone(double seconds, double amplitude) const
{
    constexpr int rate = 48000;
    QByteArray pcm;
    for (int i = 0; i < static_cast<int>(rate * seconds); ++i) {
        const auto s = static_cast<std::int16_t>(
            std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * 440 * i / rate)));
        pcm.append(reinterpret_cast<const char*>(&s), 2).append(reinterpret_cast<const char*>(&s), 2);
    }
    const QString path = dir_.filePath(QStringLiteral("tone.raw"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pcm) != pcm.size())
        return {};
    return path;
}

} // namespace tessary::test
