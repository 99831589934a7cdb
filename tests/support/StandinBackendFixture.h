#pragma once

// Starts the stand-in backend as a child process on a free loopback port, with its test switches on.
#include "support/ScopedEnvironment.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace tessary::test {

// The admin token that each stand-in started here printed, by its port: the test switches need it.
inline QHash<int, QByteArray>& standinAdminTokens()
{
    static QHash<int, QByteArray> tokens;
    return tokens;
}

// The header that opens the test switches of the stand-in at `base`.
inline std::pair<QByteArray, QByteArray> adminHeader(const QUrl& base)
{
    return { QByteArrayLiteral("X-Admin-Token"), standinAdminTokens().value(base.port()) };
}

// What the stand-in's request log shows in place of a token (its redactedToken()).
inline QString redacted(const QString& secret)
{
    return QStringLiteral("redacted:")
        + QString::fromLatin1(
            QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).left(6).toHex());
}

class StandinBackendProcess {
public:
    explicit StandinBackendProcess(QStringList extra = {})
    {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { output_ += process_.readAllStandardOutput(); });
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(QStringLiteral(TESSARY_STANDIN_BACKEND_PATH), QStringList { "--port", "0", "--admin" } + extra);
    }
    ~StandinBackendProcess()
    {
        if (base_.isValid())
            standinAdminTokens().remove(base_.port());
        process_.kill();
        process_.waitForFinished(5000);
    }

    // The printed base address, its printed admin token noted for adminHeader(); empty when the stand-in
    // did not come up.
    QUrl waitForAddress()
    {
        static const QRegularExpression line(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+/)\n"
                                                            "\\[standin\\] admin token: ([0-9a-f]+)\n"));
        // A deadline, not a count of reads: on a loaded machine the stand-in (built with the sanitizers) may
        // take seconds to print its first line.
        const QDeadlineTimer deadline(std::chrono::seconds(30));
        while (!deadline.hasExpired()) {
            const auto m = line.match(QString::fromUtf8(output_));
            if (m.hasMatch()) {
                base_ = QUrl(m.captured(1));
                adminToken_ = m.captured(2).toLatin1();
                standinAdminTokens().insert(base_.port(), adminToken_);
                return base_;
            }
            if (!process_.waitForReadyRead(100) && process_.state() != QProcess::Running)
                return {};
            output_ += process_.readAllStandardOutput();
        }
        return {};
    }

    // The newest one-time code printed for `email`, or empty.
    QString printedCode(const QString& email) const
    {
        const QRegularExpression line(QStringLiteral("one-time code for ") + QRegularExpression::escape(email)
                                      + QStringLiteral(": (\\d{6})"));
        QString code;
        auto it = line.globalMatch(QString::fromUtf8(output_));
        while (it.hasNext())
            code = it.next().captured(1);
        return code;
    }

    const QByteArray& output() const { return output_; }
    const QByteArray& adminToken() const { return adminToken_; }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    QByteArray output_;
    QUrl base_;
    QByteArray adminToken_;
};

// A stand-in whose direct paths (a user's own model server and Deepgram) take `key`, or, with none, have no
// key; it forwards nothing, whatever the shell running the tests has set.
inline std::unique_ptr<StandinBackendProcess> startDirectStandin(
    std::optional<QByteArray> key, QStringList extra = {})
{
    const ScopedEnvironment environment({ { "STANDIN_DIRECT_KEY", std::move(key) },
        { "STANDIN_LLM_BASE_URL", std::nullopt }, { "STANDIN_DEEPGRAM_API_KEY", std::nullopt } });
    return std::make_unique<StandinBackendProcess>(std::move(extra));
}

} // namespace tessary::test
