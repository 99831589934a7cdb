#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>
#include <gtest/gtest.h>

#include <sstream>

namespace tessary::test {

// A credential that must never appear in the clear in anything a test prints or captures.
inline const QString sentinelKey = QStringLiteral("sk-tessary-sentinel-5c1f83ab7d");

// Collects every Qt message a test emits and, at the end, fails the test if any of them holds
// the sentinel key. Failure texts name the check, never the captured text.
class SentinelGuard {
public:
    SentinelGuard() { m_previous = qInstallMessageHandler(&SentinelGuard::collect); }
    ~SentinelGuard()
    {
        qInstallMessageHandler(m_previous);
        for (const QString& line : messages())
            EXPECT_FALSE(line.contains(sentinelKey)) << "a Qt message carries the sentinel key";
        messages().clear();
    }
    SentinelGuard(const SentinelGuard&) = delete;
    SentinelGuard& operator=(const SentinelGuard&) = delete;

    static QList<QString>& messages()
    {
        static QList<QString> list;
        return list;
    }

private:
    static void collect(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        messages().append(message);
    }

    QtMessageHandler m_previous = nullptr;
};

inline void expectNoSentinel(const QString& text, const char* where)
{
    EXPECT_FALSE(text.contains(sentinelKey)) << where << " carries the sentinel key";
}

} // namespace tessary::test
