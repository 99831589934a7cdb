#pragma once

#include <QString>

#include <optional>
#include <sys/types.h>

namespace tessary::test {

// The account a desktop session of a test runs as. GNOME Shell and sway refuse to run as root, so under
// root (as CI runs) it is a system account of the tests' own, made with useradd when it is missing, and the
// session's processes are started as it; under any other user it is that user, and nothing is switched.
class SessionUser {
public:
    static constexpr const char* accountName = "tessary-session";

    // The account; nothing, and `why` says so, when it cannot be looked up or made.
    static std::optional<SessionUser> forTests(QString* why);

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const QString& name() const { return name_; }
    // Whether the session runs as another account than this process.
    bool switches() const { return switches_; }

    // For a forked child before exec (async-signal-safe): takes on the account's groups and ids, and asks to
    // be killed with its parent (a change of ids clears that request, so it comes after). Exits 127 on a
    // failure.
    void enterInChild() const noexcept;
    // Gives `path` and everything below it to the account (nothing to do when it does not switch).
    bool own(const QString& path) const;
    // Ends every process of the account (only when it switches: then the account is the tests' own and
    // has nothing else running). Whether none is left after a short wait.
    bool endAllProcesses() const;

private:
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    QString name_;
    bool switches_ = false;
};

} // namespace tessary::test
