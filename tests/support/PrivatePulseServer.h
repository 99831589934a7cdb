#pragma once

#include "SessionUser.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

namespace tessary::test {

// A sound server of the test's own, of whichever kind the machine has: PulseAudio, or PipeWire (pipewire,
// wireplumber and pipewire-pulse on a private session bus). Private runtime folder, socket, configuration
// and state, a null sink "tessary_null" (48 kHz stereo) as the default sink, plus the modules a test asks
// for; nothing that touches hardware or the user's own server. Once started, this process's PulseAudio
// clients (and pactl, pacat) talk to it. The daemons die with the test process, also when it crashes.
class PrivatePulseServer {
public:
    enum class Kind { pulseaudio, pipewire };

    // TESSARY_SOUND_SERVER ("pipewire" or "pulseaudio") when set; else PipeWire where its three daemons
    // are installed, else PulseAudio. Nothing when the variable names neither.
    static std::optional<Kind> chosenKind();

    ~PrivatePulseServer() { stop(); }

    // Runs the daemons (and players) as `user`, their folder given to it: the server of a desktop session
    // that runs as another account. Before start().
    void runAs(const SessionUser& user) { user_ = user; }

    // Empty when the server answers with its null sink as the default; otherwise why it did not come up.
    // `extraModules`: PulseAudio module lines ("module-remap-source source_name=… master=…").
    QString start(const QStringList& extraModules = {});
    void stop();
    // Asks the server the clients talk to (pulseaudio, pipewire-pulse) to quit and returns at once (a
    // server going away mid-run).
    void terminate();
    Kind kind() const { return kind_; }

    // A source `name` of a 440 Hz sine that delivers with no player of the test's: module-sine-source at
    // `rate` on PulseAudio; on PipeWire, which has no such module, a tone played into a sink "<name>_feed"
    // of its own and a source over that sink's monitor. Empty when it is there; otherwise why not.
    QString addSineSource(const QString& name, int rate);

    int ctl(const QStringList& args) const;          // pactl's exit code, -1 when it crashed
    QString ctlOutput(const QStringList& args) const; // pactl's trimmed output
    QString filePath(const QString& name) const { return dir_.filePath(name); }
    // PipeWire's runtime folder (PIPEWIRE_RUNTIME_DIR), where its socket is; also known before start().
    QString pipeWireRuntimeDir() const { return dir_.filePath(QStringLiteral("runtime")); }
    // A raw file of `seconds` of a 440 Hz tone at `amplitude` of full scale, 48 kHz stereo s16le; its path,
    // empty when it could not be written.
    QString writeTone(double seconds, double amplitude) const;

private:
    QString startPulseAudio(const QStringList& extraModules);
    QString startPipeWire(const QStringList& extraModules);
    // Starts a daemon of the server (they end in the reverse order); empty when it runs. Its standard error
    // goes to the test's, or to `errorFile`.
    QString launch(const QString& program, const QStringList& args, const QProcessEnvironment& env,
        const QString& errorFile = {});
    QString waitForServer(const QString& who);
    // `seconds` of a 440 Hz tone, s16le, into the file `name`; its path, empty when it could not be written.
    QString writeRawTone(const QString& name, int rate, int channels, double seconds, double amplitude) const;
    bool ready() const;

    QTemporaryDir dir_;
    Kind kind_ = Kind::pulseaudio;
    QString socket_;
    std::vector<std::unique_ptr<QProcess>> daemons_; // and players, stopped first
    QProcess* server_ = nullptr; // the one the clients talk to
    std::optional<SessionUser> user_;
};

} // namespace tessary::test
