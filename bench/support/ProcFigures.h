#pragma once

// Figures of a running process read from /proc, for the benches that run the real program beside others.
#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace tessary::bench {

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline QByteArray readProc(qint64 pid, const char* file)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A "kB" field of a /proc file ("Name:   1234 kB"); -1 when missing.
inline qint64 kilobytes(const QByteArray& text, const QByteArray& name)
{
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

struct Memory {
    QString when;
    double rssMiB = 0;
    double anonymousMiB = 0;
    double fileMiB = 0;
    // The process's share of what it maps with others (libraries mostly).
    double pssMiB = 0;
};

inline std::optional<Memory> measureMemory(qint64 pid, const QString& when)
{
    const QByteArray status = readProc(pid, "status");
    const QByteArray rollup = readProc(pid, "smaps_rollup");
    const qint64 rss = kilobytes(status, "VmRSS");
    const qint64 rollupRss = kilobytes(rollup, "Rss");
    const qint64 anonymous = kilobytes(rollup, "Anonymous");
    const qint64 pss = kilobytes(rollup, "Pss");
    if (rss < 0 || rollupRss < 0 || anonymous < 0 || pss < 0)
        return std::nullopt;
    return Memory { when, rss / 1024.0, anonymous / 1024.0, (rollupRss - anonymous) / 1024.0, pss / 1024.0 };
}

// The resident size of each mapped file (unnamed regions as "[anonymous]"), largest first.
inline std::vector<std::pair<QString, double>> residentByMapping(qint64 pid)
{
    QHash<QString, qint64> byName;
    QString current;
    for (const QByteArray& line : readProc(pid, "smaps").split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields[0].contains('-') && !line.endsWith(" kB")) {
            current = fields.size() >= 6 ? QString::fromUtf8(fields.mid(5).join(' '))
                                         : QStringLiteral("[anonymous]");
        } else if (line.startsWith("Rss:")) {
            byName[current] += kilobytes(line, "Rss");
        }
    }
    std::vector<std::pair<QString, double>> sorted;
    for (auto it = byName.cbegin(); it != byName.cend(); ++it)
        sorted.emplace_back(it.key(), it.value() / 1024.0);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return sorted;
}

} // namespace tessary::bench
