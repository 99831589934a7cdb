// Quitting a signed-in program while it listens, with the hints panel on screen as it is, collapsed or
// click-through: Ctrl+Q (the main window forward) and SIGTERM end the process with status 0 after the run
// is stopped (the stand-in sees the session's stop and the speech stream's CloseStream); a backend that
// hangs (the stand-in stopped by SIGSTOP) does not hold the quit: the app exits at its limit while the
// backend still hangs.
#include "SignedInX11Test.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <csignal>

using namespace tessary;
using namespace tessary::e2e;
using report::panelShown;

namespace {

const QRegularExpression streamOpened(QStringLiteral("^\\[standin\\] GET /stt/v1/listen -> 101$"));
const QRegularExpression streamConnected(QStringLiteral("\\[stt\\] status: connecting -> connected$"));
const QRegularExpression sessionStopped(QStringLiteral("^\\[standin\\] POST /sessions/[^/]+/stop -> 200$"));
const QRegularExpression streamClosed(QStringLiteral("^\\[standin\\] speech stream: CloseStream$"));

bool mainWindowActive(const QJsonObject& line)
{
    const auto main = report::window(line, QStringLiteral("main"));
    return main && main->value(QStringLiteral("active")).toBool();
}

class QuitX11Test : public SignedInX11Test {
protected:
    // Starts the program, signs in and presses Start; returns once the speech stream is open.
    void startListening()
    {
        ASSERT_TRUE(app.start(releaseExecutable(), {}, reportingTo(QStringLiteral("quit.jsonl"))));
        signIn(report);
        ASSERT_FALSE(HasFatalFailure());
        const int from = report.size();
        const int said = static_cast<int>(standin.outputLines().size());
        const auto start = report::widget(*report.last(), QStringLiteral("start-listening"));
        ASSERT_TRUE(start);
        ASSERT_TRUE(input::click(report::centreOf(*start)));
        ASSERT_TRUE(report.waitFor(panelShown, stepLimit, from)) << "no hints panel";
        ASSERT_TRUE(standin.waitForOutput(streamOpened, stepLimit, said)) << "no speech stream opened";
        // The stand-in logs its side of the handshake; a stop before the program has its side ends the
        // opening stream without a CloseStream, rightly, as nothing was sent on it.
        ASSERT_TRUE(app.waitForError(streamConnected, stepLimit))
            << app.errorLines().join(u'\n').toStdString();
    }

    // A second start brings the main window forward while the panel stays: where Ctrl+Q goes.
    void bringMainWindowForward()
    {
        const int from = report.size();
        ChildProcess again;
        ASSERT_TRUE(again.start(releaseExecutable(), {}, reportingTo(QStringLiteral("again.jsonl"))));
        ASSERT_TRUE(again.waitForFinished(startLimit)) << "the second start must hand over and end";
        ASSERT_TRUE(report.waitFor(
            [](const QJsonObject& l) { return mainWindowActive(l) && panelShown(l); }, stepLimit, from))
            << "the main window is not forward with the panel beside it";
    }

    // The app ended with status 0 after stopping the run: the stand-in saw both ends, nothing is left.
    void expectCleanQuit(int standinFrom)
    {
        ASSERT_TRUE(app.waitForFinished(startLimit)) << "still running after the quit";
        EXPECT_TRUE(app.exitedNormally());
        EXPECT_EQ(app.exitCode(), 0) << app.errorLines().join(u'\n').toStdString();
        EXPECT_TRUE(standin.waitForOutput(sessionStopped, stepLimit, standinFrom)) << "no session stop";
        EXPECT_TRUE(standin.waitForOutput(streamClosed, stepLimit, standinFrom)) << "no CloseStream";
        // The pipeline's whole stop ran: its last utterances flushed to the store, the session stop answered.
        EXPECT_TRUE(app.waitForError(
            QRegularExpression(QStringLiteral("\\[pipeline\\] listening stop: done in ")), stepLimit))
            << app.errorLines().join(u'\n').toStdString();
        EXPECT_TRUE(app.waitForError(
            QRegularExpression(QStringLiteral("\\[quit\\] exiting: the run is stopped$")), stepLimit))
            << app.errorLines().join(u'\n').toStdString();
        EXPECT_TRUE(processesNaming(session.marker(), QStringLiteral("interview-tessary")).isEmpty());
    }

    ChildProcess app;
    ReportLog report { session.path(QStringLiteral("quit.jsonl")) };
};

enum class Panel { shown, collapsed, clickThrough };

class QuitWithPanelX11Test : public QuitX11Test, public ::testing::WithParamInterface<Panel> { };

TEST_P(QuitWithPanelX11Test, CtrlQStopsTheRunAndEndsTheProcess)
{
    startListening();
    ASSERT_FALSE(HasFatalFailure());
    if (GetParam() == Panel::collapsed) {
        const int from = report.size();
        const auto collapse = report::widget(*report.last(), QStringLiteral("pill-collapse"));
        ASSERT_TRUE(collapse);
        ASSERT_TRUE(input::click(report::centreOf(*collapse)));
        ASSERT_TRUE(report.waitFor(
            [](const QJsonObject& l) { return panelShown(l) && !visible(l, "hints-main-block"); }, stepLimit,
            from))
            << "the panel did not collapse";
    }
    bringMainWindowForward();
    ASSERT_FALSE(HasFatalFailure());
    if (GetParam() == Panel::clickThrough) {
        int from = report.size();
        const auto menu = report::menu(*report.last(), QStringLiteral("hints-menu"));
        ASSERT_TRUE(menu);
        ASSERT_TRUE(input::click(report::centreOf(*menu)));
        const auto open = report.waitFor(
            [](const QJsonObject& l) {
                const auto item = report::item(l, QStringLiteral("click-through"));
                return item && !report::rect(item->value(QStringLiteral("rect"))).isNull();
            },
            stepLimit, from);
        ASSERT_TRUE(open) << "the \"Hints window\" menu did not open";
        from = report.size();
        ASSERT_TRUE(input::click(report::centreOf(*report::item(*open, QStringLiteral("click-through")))));
        ASSERT_TRUE(report.waitFor(
            [](const QJsonObject& l) {
                return visible(l, "pill-click-through-badge") && mainWindowActive(l);
            },
            stepLimit, from))
            << "the panel is not click-through";
    }

    const int said = static_cast<int>(standin.outputLines().size());
    ASSERT_TRUE(input::key(QStringLiteral("ctrl+q")));
    expectCleanQuit(said);
}

INSTANTIATE_TEST_SUITE_P(Panels, QuitWithPanelX11Test,
    ::testing::Values(Panel::shown, Panel::collapsed, Panel::clickThrough), [](const auto& info) {
        switch (info.param) {
        case Panel::shown:
            return "shown";
        case Panel::collapsed:
            return "collapsed";
        case Panel::clickThrough:
            return "clickThrough";
        }
        return "?";
    });

TEST_F(QuitX11Test, SigtermWhileListeningStopsTheRunFirst)
{
    startListening();
    ASSERT_FALSE(HasFatalFailure());
    const int said = static_cast<int>(standin.outputLines().size());
    app.terminate();
    expectCleanQuit(said);
}

TEST_F(QuitX11Test, AHungBackendDoesNotHoldTheQuit)
{
    startListening();
    ASSERT_FALSE(HasFatalFailure());
    // Stopped, the stand-in keeps its sockets open and answers nothing, as a hung server does.
    ASSERT_EQ(::kill(static_cast<pid_t>(standin.pid()), SIGSTOP), 0);
    app.terminate();
    const bool ended = app.waitForFinished(startLimit);
    const bool standinHung = ::kill(static_cast<pid_t>(standin.pid()), 0) == 0;
    ::kill(static_cast<pid_t>(standin.pid()), SIGCONT);
    ASSERT_TRUE(ended) << "still running after the quit";
    EXPECT_TRUE(standinHung);
    EXPECT_TRUE(app.exitedNormally());
    EXPECT_EQ(app.exitCode(), 0);
    const QString output = app.errorLines().join(u'\n');
    EXPECT_TRUE(output.contains(QStringLiteral("[quit] exiting: the run's stop was cut at the limit")))
        << output.toStdString();
}

} // namespace
