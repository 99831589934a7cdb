#include "Core/DiagnosticLog.h"

#include <atomic>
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

// Set when a line was cut short (the disk filled in the middle of it): the next line starts on a line of its
// own instead of running on from the fragment.
std::atomic<bool> lineCutShort { false };

std::atomic<void (*)()> afterWriteHook { nullptr };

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
    QByteArray bytes = line(message, QDateTime::currentDateTime()).toUtf8();
    const bool endsFragment = lineCutShort.exchange(false);
    if (endsFragment)
        bytes.prepend('\n');
    // One block, so that lines from different threads do not interleave; failures are dropped.
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, bytes.constData(), static_cast<size_t>(bytes.size()));
    } while (written < 0 && errno == EINTR);
    if ((written > 0 && written < bytes.size()) || (written <= 0 && endsFragment))
        lineCutShort.store(true);
    if (const auto hook = afterWriteHook.load())
        hook();
}

void setAfterWrite(void (*afterWrite)())
{
    afterWriteHook.store(afterWrite);
}

void writeVerbose(const QString& message)
{
    if (isVerbose())
        write(message);
}

} // namespace tessary::DiagnosticLog
