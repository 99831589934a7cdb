// The installed program, as a desktop sees it: `cmake --install` of scripts/run's release build into a
// prefix of the test's own gives the program, its captcha helper, a desktop entry that desktop-file-validate
// accepts and a hicolor icon at every size; the program started from there finds its helper in libexec (the
// sign-in screen of a backend that asks for the human check starts it) and names its window with the class
// the entry's StartupWMClass promises. Without the release build the test is skipped.
#include "E2EHarness.h"
#include "support/PortClaim.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tessary;
using namespace tessary::e2e;

namespace {

constexpr auto startLimit = std::chrono::seconds(30);

int standinPort()
{
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("TESSARY_E2E_STANDIN_PORT", &ok);
    return ok ? port : 18787;
}

struct Finished {
    int exitCode = -1;
    QString output; // standard output and error
};

Finished run(const QString& program, const QStringList& arguments, int limitMs = 60000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Finished result;
    if (process.waitForFinished(limitMs) && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    result.output = QString::fromUtf8(process.readAll()).trimmed();
    return result;
}

// The [Desktop Entry] group of a desktop file, key by key (no localised keys here).
QMap<QString, QString> desktopEntry(const QString& path)
{
    QMap<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    bool inEntry = false;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        if (line.startsWith(u'['))
            inEntry = line == QLatin1String("[Desktop Entry]");
        else if (inEntry && line.contains(u'='))
            keys.insert(line.section(u'=', 0, 0), line.section(u'=', 1));
    }
    return keys;
}

// WM_CLASS of the top-level window titled `title` that `pid` made, as xprop prints it:
// WM_CLASS(STRING) = "instance", "class".
std::optional<std::pair<QString, QString>> windowClass(qint64 pid, const QString& title)
{
    const Finished search = run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"),
            QStringLiteral("^%1$").arg(QRegularExpression::escape(title)) });
    for (const QString& window : search.output.split(u'\n', Qt::SkipEmptyParts)) {
        const Finished property = run(QStringLiteral("xprop"), { QStringLiteral("-id"), window, QStringLiteral("WM_CLASS") });
        const QRegularExpressionMatch match
            = QRegularExpression(QStringLiteral("^WM_CLASS\\(STRING\\) = \"([^\"]*)\", \"([^\"]*)\"$")).match(property.output);
        if (match.hasMatch())
            return std::pair { match.captured(1), match.captured(2) };
    }
    return std::nullopt;
}

class InstallX11Test : public test::TempDirTest { };

TEST_F(InstallX11Test, TheInstalledProgramFindsItsHelperAndItsWindowMatchesItsDesktopEntry)
{
    const QString standinPath = releaseDir() + QStringLiteral("/tools/standin-backend/standin-backend");
    if (!QFile::exists(releaseExecutable()) || !QFile::exists(standinPath))
        GTEST_SKIP() << "no release build in " << releaseDir().toStdString()
                     << " (STANDIN_PORT=18787 scripts/run --build-only makes it)";
    const QString prefix = path(QStringLiteral("prefix"));
    // An earlier install's entry, named after the executable: a second one in the menu unless it goes.
    const QString oldEntry = prefix + QStringLiteral("/share/applications/interview-tessary.desktop");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(oldEntry).path()));
    {
        QFile old(oldEntry);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("[Desktop Entry]\nType=Application\nName=Parlanta\nExec=interview-tessary\n");
    }

    const Finished install = run(QStringLiteral(TESSARY_CMAKE_COMMAND),
        { QStringLiteral("--install"), releaseDir(), QStringLiteral("--prefix"), prefix }, 120000);
    ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();
    EXPECT_FALSE(QFile::exists(oldEntry)) << "the earlier install's entry is still there";

    // What a desktop and the program itself look for, at the places they look.
    const QString program = prefix + QStringLiteral("/bin/interview-tessary");
    const QString helper = prefix + QStringLiteral("/libexec/interview-tessary/interview-tessary-captcha");
    const QString entryPath = prefix + QStringLiteral("/share/applications/org.tessary.InterviewTessary.desktop");
    for (const QString& executable : { program, helper })
        EXPECT_TRUE(QFileInfo(executable).isExecutable()) << executable.toStdString();
    const Finished validate = run(QStringLiteral("desktop-file-validate"), { entryPath });
    EXPECT_EQ(validate.exitCode, 0) << validate.output.toStdString();
    EXPECT_EQ(validate.output.toStdString(), "") << "no warnings and no hints";
    const QMap<QString, QString> entry = desktopEntry(entryPath);
    EXPECT_EQ(entry.value(QStringLiteral("Name")).toStdString(), "Parlanta");
    // Desktop services find the program by its entry alone, not on their own PATH.
    EXPECT_EQ(entry.value(QStringLiteral("Exec")).toStdString(), program.toStdString());
    EXPECT_EQ(entry.value(QStringLiteral("Terminal")).toStdString(), "false");
    const QString icon = entry.value(QStringLiteral("Icon"));
    const QString hicolor = prefix + QStringLiteral("/share/icons/hicolor/");
    EXPECT_TRUE(QFile::exists(hicolor + QStringLiteral("scalable/apps/") + icon + QStringLiteral(".svg"))) << icon.toStdString();
    for (const int size : { 16, 24, 32, 48, 64, 128, 256 }) {
        const QImage png(hicolor + QStringLiteral("%1x%1/apps/").arg(size) + icon + QStringLiteral(".png"));
        EXPECT_EQ(png.size(), QSize(size, size)) << "the " << size << " px icon";
    }

    // The helper, replaced by a script that notes its start and goes on as the helper: the program has no
    // other trace of having found it, and the real one ends soon on a page that cannot load.
    const QString realHelper = helper + QStringLiteral(".real");
    const QString started = path(QStringLiteral("helper-started"));
    ASSERT_TRUE(QFile::rename(helper, realHelper));
    {
        QFile script(helper);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\necho \"$0\" >> '%1'\nexec '%2' \"$@\"\n")
                         .arg(started, realHelper)
                         .toUtf8());
    }
    ASSERT_EQ(::chmod(QFile::encodeName(helper).constData(), 0755), 0);

    // The stand-in listens on the end-to-end run's fixed port: claimed machine-wide first, released last.
    const test::PortClaim port(standinPort());
    PrivateSession session;
    ASSERT_EQ(session.start(), QString());
    const QProcessEnvironment environment = session.environment();
    ChildProcess standin;
    ASSERT_TRUE(standin.start(standinPath,
        { QStringLiteral("--port"), QString::number(standinPort()), QStringLiteral("--turnstile-site-key"),
            QStringLiteral("install-test-key") },
        environment));
    ASSERT_TRUE(standin.waitForOutput(QRegularExpression(QStringLiteral("^standin-backend listening on ")), startLimit))
        << standin.errorLines().join(u'\n').toStdString();
    ChildProcess app;
    ASSERT_TRUE(app.start(program, {}, environment));

    std::optional<std::pair<QString, QString>> wmClass;
    EXPECT_TRUE(waitUntil([&] { return (wmClass = windowClass(app.pid(), QStringLiteral("Parlanta"))).has_value(); },
        startLimit))
        << "no window of the installed program";
    if (wmClass) {
        EXPECT_EQ(wmClass->second.toStdString(), entry.value(QStringLiteral("StartupWMClass")).toStdString());
        EXPECT_EQ(wmClass->first.toStdString(), "interview-tessary");
    }
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(started); }, startLimit)) << "the helper was not started";
    QFile record(started);
    if (record.open(QIODevice::ReadOnly)) {
        EXPECT_EQ(QString::fromUtf8(record.readAll()).trimmed().toStdString(), helper.toStdString());
    }

    app.terminate();
    EXPECT_TRUE(app.waitForFinished(std::chrono::seconds(10)));
}

} // namespace
