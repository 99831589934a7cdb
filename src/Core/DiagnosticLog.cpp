#include "Core/DiagnosticLog.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace tessary::DiagnosticLog {

namespace {

std::mutex& lock()
{
    static std::mutex m;
    return m;
}

bool verbose = false;

} // namespace

bool isVerbose()
{
    std::lock_guard guard(lock());
    return verbose;
}

void setVerbose(bool on)
{
    std::lock_guard guard(lock());
    verbose = on;
}

QString timestamp(const QDateTime& date)
{
    const QDateTime local = date.toLocalTime();
    QString text = local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    const int offset = local.offsetFromUtc();
    if (offset == 0)
        return text + QLatin1Char('Z');
    const int minutes = std::abs(offset) / 60;
    text += offset < 0 ? QLatin1Char('-') : QLatin1Char('+');
    text += QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
    return text;
}

QString line(const QString& message, const QDateTime& date)
{
    return timestamp(date) + QLatin1Char(' ') + message + QLatin1Char('\n');
}

void write(const QString& message)
{
    const QByteArray bytes = line(message, QDateTime::currentDateTime()).toUtf8();
    // One block, so that lines from different threads do not interleave; failures are dropped.
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, bytes.constData(), static_cast<size_t>(bytes.size()));
    } while (written < 0 && errno == EINTR);
}

void writeVerbose(const QString& message)
{
    if (isVerbose())
        write(message);
}

} // namespace tessary::DiagnosticLog
