#include "SessionRun.h"

#include "support/RunUntilDone.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>

#include <algorithm>
#include <iostream>

namespace tessary::wayland {

using namespace std::chrono_literals;
using e2e::releaseDir;
using e2e::report::compact;
using e2e::report::panelShown;
using e2e::report::visible;
using e2e::report::windowShown;
namespace report = e2e::report;

bool captureEnded(const QJsonObject& line)
{
    return e2e::report::panelShown(line) && !e2e::report::visible(line, QStringLiteral("status-spinner"));
}

int thumbnails(const QJsonObject& line)
{
    return static_cast<int>(
        e2e::report::all(line, QStringLiteral("widgets"), QStringLiteral("screenshot-thumbnail")).size());
}

// ---- what a line on the screen says

// The text in `area` of a PNG, read with the program's own recogniser (Tesseract). The panel's light text on
// its grey ground is made dark on white at full contrast, three times larger and given a margin of its
// ground first, as Tesseract reads best (a glyph at the very edge is lost).
QString textIn(TextRecognizer& recognizer, const QString& png, const QRect& area)
{
    QImage line = QImage(png).copy(area).convertToFormat(QImage::Format_Grayscale8);
    line.invertPixels();
    // The ground is the commonest shade; it becomes white, the darkest shade black.
    QList<int> histogram(256, 0);
    int darkest = 255;
    for (int y = 0; y < line.height(); ++y) {
        for (const uchar value : QByteArrayView(line.constScanLine(y), line.width())) {
            ++histogram[value];
            darkest = std::min<int>(darkest, value);
        }
    }
    const int ground
        = static_cast<int>(std::max_element(histogram.cbegin(), histogram.cend()) - histogram.cbegin());
    for (int y = 0; y < line.height(); ++y) {
        uchar* row = line.scanLine(y);
        for (int x = 0; x < line.width(); ++x)
            row[x] = static_cast<uchar>(
                ground <= darkest ? 255 : std::clamp((row[x] - darkest) * 255 / (ground - darkest), 0, 255));
    }
    line = line.scaled(line.size() * 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    constexpr int margin = 24;
    QImage image(line.size() + QSize(2 * margin, 2 * margin), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter(&image).drawImage(margin, margin, line);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return test::runUntilDone(recognizer.recognize(encoded), 60s).value_or(QString());
}

namespace {

// Letters and digits only, lower case: what recognition reads reliably.
QString letters(const QString& text)
{
    QString kept;
    for (const QChar c : text) {
        if (c.isLetterOrNumber())
            kept.append(c.toLower());
    }
    return kept;
}

int editDistance(const QString& a, const QString& b)
{
    QList<int> row(b.size() + 1);
    for (qsizetype j = 0; j <= b.size(); ++j)
        row[j] = static_cast<int>(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
            diagonal = above;
        }
    }
    return row[b.size()];
}

} // namespace

// Whether `read` is `expected` or, for a line cut with an ellipsis, its beginning: at least 40 of its letters
// (or all), with a recognition slip in one letter of twelve at most.
testing::AssertionResult showsText(const QString& read, const QString& expected)
{
    const QString shown = letters(read);
    const QString full = letters(expected);
    const qsizetype needed = std::min<qsizetype>(full.size(), 40);
    if (shown.size() >= needed) {
        const QString start = full.left(shown.size());
        if (editDistance(shown, start) <= std::max<qsizetype>(1, shown.size() / 12))
            return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the screen reads \"" << read.simplified().toStdString()
                                       << "\", not \"" << expected.toStdString() << "\" (or its beginning)";
}

// ---- the run's fixture

void SessionRunTest::SetUp()
{
    if (!QFile::exists(e2e::releaseExecutable()) || !QFile::exists(standinPath()))
        GTEST_SKIP() << "no release build in " << releaseDir().toStdString()
                     << " (STANDIN_PORT=18787 scripts/run --build-only makes it)";
    std::cout << "[wayland] PNGs in " << shots.folder().toStdString() << std::endl;
}

void SessionRunTest::TearDown()
{
    if (HasFailure()) {
        std::cout << "[wayland] the last report line: " << compact(report ? report->last() : std::nullopt)
                  << std::endl;
        std::cout << "[wayland] the portal's traffic:\n" << monitor.text().toStdString() << std::endl;
        std::cout << "[wayland] the program's output:\n"
                  << app.outputLines().join(u'\n').toStdString() << "\n"
                  << app.errorLines().join(u'\n').toStdString() << std::endl;
        if (session)
            std::cout << "[wayland] the session's output:\n" << session->logs().toStdString() << std::endl;
    }
    if (session) {
        const QString kept = QDir(shots.folder()).filePath(QStringLiteral("report.jsonl"));
        QFile::remove(kept);
        QFile::copy(session->path(QStringLiteral("report.jsonl")), kept);
    }
    std::cout << "[wayland] PNGs of the run, in " << shots.folder().toStdString() << ":" << std::endl;
    for (const QString& line : shots.list())
        std::cout << "  " << line.toStdString() << std::endl;
    input.reset();
    app.kill();
    standin.kill();
    session.reset();
}

void SessionRunTest::startStandinAndSession(std::unique_ptr<DesktopSession> made, QString& prefix)
{
    port.emplace(standinPort);
    ASSERT_EQ(port->problem(), "");
    ASSERT_TRUE(standin.start(standinPath(),
        { QStringLiteral("--port"), QString::number(standinPort), QStringLiteral("--admin"),
            QStringLiteral("--script-pause-ms"), QString::number(interviewerPauseMs) },
        QProcessEnvironment::systemEnvironment()));
    const QRegularExpression listening(QStringLiteral("^standin-backend listening on "));
    ASSERT_TRUE(
        waitUntil([&] { return !standin.outputLines().filter(listening).isEmpty() || !standin.isRunning(); },
            startLimit)
        && standin.isRunning())
        << standin.errorLines().join(u'\n').toStdString();
    session = std::move(made);
    prefix = session->path(QStringLiteral("prefix"));
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(TESSARY_CMAKE_COMMAND),
        { QStringLiteral("--install"), releaseDir(), QStringLiteral("--prefix"), prefix });
    ASSERT_TRUE(install.waitForFinished(120000) && install.exitCode() == 0)
        << "cmake --install: " << install.readAll().toStdString();
    ASSERT_EQ(session->start(prefix).toStdString(), "");
    report = std::make_unique<e2e::ReportLog>(session->path(QStringLiteral("report.jsonl")));
    ASSERT_EQ(monitor.start(*session).toStdString(), "");
}

void SessionRunTest::startProgram(const QString& prefix)
{
    ASSERT_TRUE(
        session->startAsUser(app, prefix + QStringLiteral("/bin/interview-tessary"), {}, appEnvironment()));
    const auto signIn = awaitLine(
        [](const QJsonObject& l) {
            return windowShown(l, QStringLiteral("main")) && visible(l, QStringLiteral("signin-email"));
        },
        startLimit);
    ASSERT_TRUE(signIn) << "no sign-in screen" << lastLine();
    shots.grab(QStringLiteral("sign-in"), QStringLiteral("the program's sign-in screen, an XWayland window"));
}

void SessionRunTest::awaitFirstAnswer()
{
    ASSERT_TRUE(standin.waitForOutput(
        QRegularExpression(QStringLiteral("^\\[standin\\] scripted answer streamed$")), questionLimit))
        << "the stand-in never finished an answer";
    ASSERT_TRUE(awaitLine(
        [](const QJsonObject& l) {
            return visible(l, QStringLiteral("answer-card")) && !visible(l, QStringLiteral("answer-spinner"));
        },
        stepLimit))
        << "the answer card still streams" << lastLine();
    shots.grab(QStringLiteral("answer"), QStringLiteral("the transcript, the question, its answer"));
}

void SessionRunTest::closePanelToHome()
{
    const int from = report->size();
    ASSERT_TRUE(
        input->click(report::centreOf(*report::widget(*report->last(), QStringLiteral("pill-close")))));
    const auto home = awaitLine(
        [](const QJsonObject& l) {
            return !panelShown(l) && windowShown(l, QStringLiteral("main"))
                && report::enabled(l, QStringLiteral("start-listening"));
        },
        stepLimit, from);
    ASSERT_TRUE(home) << "the panel stays, or no idle home" << lastLine();
    ASSERT_TRUE(standin.waitForOutput(
        QRegularExpression(QStringLiteral("^\\[standin\\] POST /sessions/[^/]+/stop -> 200$")), stepLimit))
        << "the stand-in saw no session stop";
    shots.grab(QStringLiteral("panel-closed"), QStringLiteral("the panel closed: home, idle, Start"));
}

e2e::Driver SessionRunTest::driver()
{
    return { [this](const QString& text) { return input->type(text); },
        [this] { return input->key(keysym::enter); }, [this](const QPoint& at) { return input->click(at); } };
}

QProcessEnvironment SessionRunTest::appEnvironment() const
{
    QProcessEnvironment env = session->environment();
    env.insert(QStringLiteral("TESSARY_E2E_REPORT"), session->path(QStringLiteral("report.jsonl")));
    return env;
}

QString SessionRunTest::standinPath()
{
    return releaseDir() + QStringLiteral("/tools/standin-backend/standin-backend");
}

QString SessionRunTest::testName()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? QString::fromUtf8(info->test_suite_name()) + u'.' + QString::fromUtf8(info->name())
                : QString();
}

std::string SessionRunTest::lastLine()
{
    return "; the last report line: " + compact(report ? report->last() : std::nullopt);
}

std::optional<XWindowState> SessionRunTest::panelState(XWayland& x)
{
    const QList<xcb_window_t> windows = x.clientsOf(app.pid());
    if (windows.size() != 1)
        return std::nullopt;
    return x.state(windows.first());
}

int SessionRunTest::capture()
{
    reportFrom = report->size();
    logFrom = static_cast<int>(app.errorLines().size());
    const int from = monitor.size();
    const auto line = report->last();
    const auto button = line ? report::widget(*line, QStringLiteral("capture-full-screen")) : std::nullopt;
    EXPECT_TRUE(button && report::isEnabled(*button)) << "no enabled \"Capture full screen\"" << lastLine();
    if (button) {
        EXPECT_TRUE(input->click(report::centreOf(*button))) << input->lastError().toStdString();
    }
    EXPECT_TRUE(awaitLine([](const QJsonObject& l) { return !panelShown(l); }, stepLimit, reportFrom))
        << "the panel was not hidden for the grab" << lastLine();
    return from;
}

QString SessionRunTest::statusText(const QString& png)
{
    const auto line = report->last();
    const auto label = line ? report::widget(*line, QStringLiteral("status-label")) : std::nullopt;
    if (!label || png.isEmpty())
        return {};
    const QString read = textIn(recognizer, png, report::rectOf(*label));
    std::cout << "[wayland] the status line reads: " << read.simplified().toStdString() << std::endl;
    const QStringList log = app.errorLines().mid(logFrom);
    std::cout << "[wayland] the program's log during the capture:"
              << (log.isEmpty() ? QStringLiteral(" (nothing)") : u'\n' + log.join(u'\n')).toStdString()
              << std::endl;
    return read;
}

} // namespace tessary::wayland
