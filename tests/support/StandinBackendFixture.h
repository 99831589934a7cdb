#pragma once

// Starts the stand-in backend as a child process on a free loopback port, with its test switches on.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace tessary::test {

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
        process_.kill();
        process_.waitForFinished(5000);
    }

    // The printed base address; empty when the stand-in did not come up.
    QUrl waitForAddress()
    {
        static const QRegularExpression line(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+/)"));
        for (int i = 0; i < 100; ++i) {
            const auto m = line.match(QString::fromUtf8(output_));
            if (m.hasMatch())
                return QUrl(m.captured(1));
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
    QProcess& process() { return process_; }

private:
    QProcess process_;
    QByteArray output_;
};

} // namespace tessary::test
