#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tessary::test {

// A pulseaudio daemon of the test's own: a private runtime folder and socket, a null sink "tessary_null"
// (48 kHz stereo) plus the modules a test asks for, nothing that touches hardware. Once started, this
// process's PulseAudio clients (and pactl, pacat) talk to it. The daemon dies with the test process.
class PrivatePulseServer {
public:
    ~PrivatePulseServer() { stop(); }

    // Empty when the daemon answers; otherwise why it did not come up.
    QString start(const QStringList& extraModules = {});
    void stop();
    // Asks the daemon to quit and returns at once (a server going away mid-run).
    void terminate() { server_.terminate(); }

    int ctl(const QStringList& args) const;          // pactl's exit code, -1 when it crashed
    QString ctlOutput(const QStringList& args) const; // pactl's trimmed output
    QString filePath(const QString& name) const { return dir_.filePath(name); }
    // A raw file of `seconds` of a 440 Hz tone at `amplitude` of full scale, 48 kHz stereo s16le; its path,
    // empty when it could not be written.
    QString writeTone(double seconds, double amplitude) const;

private:
    bool ready() const;

    QTemporaryDir dir_;
    QString socket_;
    QProcess server_;
};

} // namespace tessary::test
