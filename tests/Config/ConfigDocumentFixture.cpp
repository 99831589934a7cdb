#include "ConfigDocumentFixture.h"

#include <QTemporaryFile>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace tessary::test {

namespace {

QString capturedMessages;

void collectMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    capturedMessages += message + u'\n';
}

// Sends file descriptor 2 and Qt's messages into buffers for its lifetime.
class LogCapture {
public:
    LogCapture()
    {
        capturedMessages.clear();
        m_previousHandler = qInstallMessageHandler(collectMessage);
        if (m_file.open()) {
            std::fflush(stderr);
            m_savedStderr = ::dup(STDERR_FILENO);
            ::dup2(m_file.handle(), STDERR_FILENO);
        }
    }

    ~LogCapture() { restore(); }

    QString finish()
    {
        restore();
        m_file.seek(0);
        return QString::fromUtf8(m_file.readAll()) + capturedMessages;
    }

private:
    void restore()
    {
        if (m_savedStderr >= 0) {
            std::fflush(stderr);
            ::dup2(m_savedStderr, STDERR_FILENO);
            ::close(m_savedStderr);
            m_savedStderr = -1;
        }
        if (m_previousHandler) {
            qInstallMessageHandler(m_previousHandler);
            m_previousHandler = nullptr;
        }
    }

    QTemporaryFile m_file;
    int m_savedStderr = -1;
    QtMessageHandler m_previousHandler = nullptr;
};

} // namespace

QByteArray document(const char* json)
{
    return QString::fromUtf8(json).replace(QStringLiteral("@KEY@"), sentinelKey).toUtf8();
}

ParseOutcome parseCapturing(const QByteArray& bytes, const ConfigEnvironment& environment)
{
    ParseOutcome outcome;
    LogCapture capture;
    try {
        outcome.config = AppConfig::parse(bytes, environment);
    } catch (const ConfigError& error) {
        outcome.error = error;
    }
    outcome.log = capture.finish();
    return outcome;
}

void expectNoSentinel(const ParseOutcome& outcome)
{
    if (outcome.error) {
        const ConfigError& e = *outcome.error;
        for (const QString& text : { e.errorDescription(), QString::fromUtf8(e.what()), e.path(), e.reason(),
                 e.detail(), e.field(), e.name() })
            EXPECT_FALSE(text.contains(sentinelKey)) << "error text shows the key: " << text.toStdString();
    }
    if (outcome.config) {
        for (const QString& warning : outcome.config->warnings)
            EXPECT_FALSE(warning.contains(sentinelKey)) << "warning shows the key: " << warning.toStdString();
    }
    EXPECT_FALSE(outcome.log.contains(sentinelKey)) << "log shows the key";
}

} // namespace tessary::test
