#pragma once

// The fixture of the runs of a signed-in program: scripts/run's release build (signed in against its
// stand-in backend, on the stand-in's fixed port) under a desktop of its own. Without that build the test
// is skipped.
#include "E2EHarness.h"
#include "support/PortClaim.h"

#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace tessary::e2e {

// The port the release build points at: scripts/run's build for the end-to-end run, unless another
// release folder (TESSARY_E2E_RELEASE_DIR) built for another port is named with it.
inline int standinPort()
{
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("TESSARY_E2E_STANDIN_PORT", &ok);
    return ok ? port : 18787;
}
constexpr auto startLimit = std::chrono::seconds(30);
constexpr auto stepLimit = std::chrono::seconds(20);
inline const QString email = QStringLiteral("signed-in@example.com");

inline bool visible(const QJsonObject& line, const char* id)
{
    return report::hasWidget(line, QString::fromLatin1(id));
}

class SignedInX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString standinPath = releaseDir() + QStringLiteral("/tools/standin-backend/standin-backend");
        if (!QFile::exists(releaseExecutable()) || !QFile::exists(standinPath))
            GTEST_SKIP() << "no release build in " << releaseDir().toStdString()
                         << " (STANDIN_PORT=18787 scripts/run --build-only makes it)";
        port.emplace(standinPort());
        ASSERT_EQ(port->problem(), "");
        ASSERT_EQ(session.start(), QString());
        environment = session.environment();
        ASSERT_TRUE(standin.start(
            standinPath, { QStringLiteral("--port"), QString::number(standinPort()) }, environment));
        ASSERT_TRUE(standin.waitForOutput(
            QRegularExpression(QStringLiteral("^standin-backend listening on ")), startLimit))
            << standin.errorLines().join(u'\n').toStdString();
    }

    void TearDown() override
    {
        for (const qint64 pid : processesNaming(session.marker(), QStringLiteral("interview-tessary")))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    // The environment of a start whose report goes to `name` in the session's folder.
    QProcessEnvironment reportingTo(const QString& name) const
    {
        QProcessEnvironment env = environment;
        env.insert(QStringLiteral("TESSARY_E2E_REPORT"), session.path(name));
        return env;
    }

    // Signs in on the sign-in screen of the program reporting to `report` and waits for home.
    void signIn(ReportLog& report)
    {
        signInWithPrintedCode(report, standin, nullptr, xdotool(), email, startLimit);
    }

    // First, so that it goes last, after the stand-in.
    std::optional<test::PortClaim> port;
    PrivateSession session;
    QProcessEnvironment environment;
    ChildProcess standin;
};

} // namespace tessary::e2e
