#include "SessionUser.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

namespace tessary::test {

namespace {

struct Account {
    uid_t uid;
    gid_t gid;
};

std::optional<Account> lookUp(const char* name)
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return Account { found->pw_uid, found->pw_gid };
}

bool isZombie(const QString& procEntry)
{
    QFile stat(procEntry + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return true; // gone already
    // "pid (name) S ...": the state follows the name, which may itself hold spaces and parentheses.
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

// The live processes of `uid` (a zombie is dead already: it waits for its parent to reap it).
QList<pid_t> processesOf(uid_t uid)
{
    QList<pid_t> found;
    const pid_t self = ::getpid();
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool isNumber = false;
        const pid_t pid = it.fileName().toInt(&isNumber);
        struct stat info { };
        if (isNumber && pid != self && ::stat(QFile::encodeName(it.filePath()).constData(), &info) == 0
            && info.st_uid == uid && !isZombie(it.filePath()))
            found.append(pid);
    }
    return found;
}

} // namespace

std::optional<SessionUser> SessionUser::forTests(QString* why)
{
    SessionUser user;
    if (::geteuid() != 0) {
        user.uid_ = ::getuid();
        user.gid_ = ::getgid();
        const passwd* self = ::getpwuid(user.uid_);
        user.name_ = self ? QString::fromLocal8Bit(self->pw_name) : QString::number(user.uid_);
        return user;
    }
    std::optional<Account> account = lookUp(accountName);
    if (!account) {
        // A system account with no home and no login: the session's HOME is a folder of the test's.
        QProcess useradd;
        useradd.setProcessChannelMode(QProcess::MergedChannels);
        useradd.start(QStringLiteral("useradd"),
            { QStringLiteral("--system"), QStringLiteral("--user-group"), QStringLiteral("--no-create-home"),
                QStringLiteral("--home-dir"), QStringLiteral("/nonexistent"), QStringLiteral("--shell"),
                QStringLiteral("/usr/sbin/nologin"), QStringLiteral("--comment"),
                QStringLiteral("desktop sessions of the Interview Tessary tests"),
                QString::fromLatin1(accountName) });
        const bool ended = useradd.waitForFinished(30000);
        account = lookUp(accountName);
        if (!account) {
            if (why)
                *why = QStringLiteral("useradd could not make the account %1: %2")
                           .arg(QString::fromLatin1(accountName),
                               ended ? QString::fromLocal8Bit(useradd.readAll()).trimmed()
                                     : QStringLiteral("it did not finish"));
            return std::nullopt;
        }
    }
    user.uid_ = account->uid;
    user.gid_ = account->gid;
    user.name_ = QString::fromLatin1(accountName);
    user.switches_ = true;
    return user;
}

void SessionUser::enterInChild() const noexcept
{
    if (switches_
        && (::setgroups(1, &gid_) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0 || ::getuid() != uid_))
        ::_exit(127);
    // SIGKILL: GNOME Shell, asked to end while its buses go away with the test, spins instead.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

bool SessionUser::own(const QString& path) const
{
    if (!switches_)
        return true;
    bool all = ::lchown(QFile::encodeName(path).constData(), uid_, gid_) == 0;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        all = ::lchown(QFile::encodeName(it.next()).constData(), uid_, gid_) == 0 && all;
    return all;
}

bool SessionUser::endAllProcesses() const
{
    if (!switches_)
        return true;
    for (int round = 0; round < 50; ++round) {
        const QList<pid_t> left = processesOf(uid_);
        if (left.isEmpty())
            return true;
        for (const pid_t pid : left)
            ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return processesOf(uid_).isEmpty();
}

} // namespace tessary::test
