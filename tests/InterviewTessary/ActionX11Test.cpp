// `interview-tessary --action NAME` against the real program, as a desktop's key binding runs it: no display
// of its own, and its status and line read once the program has acted. Signed out it says so; signed in
// with the panel hidden, only the show-and-hide hotkey is in use; shown, a capture is answered once the
// shot is in the panel, and a removal with nothing to remove says so. It runs the release build of
// scripts/run (signed in against its stand-in backend, on the stand-in's fixed port) under a desktop of its
// own; without that build the test is skipped.
#include "SignedInX11Test.h"

#include <QJsonObject>
#include <gtest/gtest.h>

#include <iostream>

using namespace tessary;
using namespace tessary::e2e;

namespace {

class ActionX11Test : public SignedInX11Test {
protected:
    struct Said {
        int status = -1;
        std::string lines; // standard error and standard output, one line each
    };

    // The command with the program's socket folder and none of its display.
    Said action(const char* name)
    {
        QProcessEnvironment env = environment;
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("XAUTHORITY"));
        ChildProcess command;
        if (!command.start(releaseExecutable(), { QStringLiteral("--action"), QString::fromLatin1(name) }, env)
            || !command.waitForFinished(startLimit) || !command.exitedNormally()) {
            ADD_FAILURE() << "the command did not end by itself";
            return {};
        }
        const Said said { command.exitCode(),
            (command.errorLines() + command.outputLines()).join(u'\n').toStdString() };
        std::cout << "$ interview-tessary --action " << name << "\n"
                  << said.lines << (said.lines.empty() ? "" : "\n") << "exit " << said.status << std::endl;
        return said;
    }
};

TEST_F(ActionX11Test, SaysWhatBecameOfEachActionOnceTheProgramHasActed)
{
    ChildProcess app;
    ReportLog report(session.path(QStringLiteral("report.jsonl")));
    ASSERT_TRUE(app.start(releaseExecutable(), {}, reportingTo(QStringLiteral("report.jsonl"))));
    ASSERT_TRUE(report.waitFor([](const QJsonObject& l) { return visible(l, "signin-email"); }, startLimit));

    Said said = action("capture-full-screen");
    EXPECT_EQ(said.status, 1);
    EXPECT_EQ(said.lines, "interview-tessary is signed out: sign in first, then ask for \"capture-full-screen\" again.");

    signIn(report);
    if (HasFatalFailure())
        return;
    // The panel hidden, the hotkeys are kept to the show-and-hide one.
    said = action("capture-full-screen");
    EXPECT_EQ(said.status, 1);
    EXPECT_EQ(said.lines,
        "interview-tessary: \"capture-full-screen\" is not in use now (hotkeys are active only while the hints "
        "window is visible or listening is on).");

    said = action("toggle-visibility");
    EXPECT_EQ(said.status, 0);
    EXPECT_EQ(said.lines, "");
    EXPECT_TRUE(report.waitFor([](const QJsonObject& l) { return visible(l, "hints-view"); }, stepLimit))
        << "the panel did not come";

    // Answered once the shot is taken: the panel shows it by then.
    const int before = report.size();
    said = action("capture-full-screen");
    EXPECT_EQ(said.status, 0) << said.lines;
    EXPECT_EQ(said.lines, "");
    EXPECT_TRUE(report.waitFor(
        [](const QJsonObject& l) { return visible(l, "screenshot-thumbnail"); }, stepLimit, before))
        << "no screenshot in the panel";

    said = action("remove-last-screenshot");
    EXPECT_EQ(said.status, 0) << said.lines;
    said = action("remove-last-screenshot");
    EXPECT_EQ(said.status, 1);
    EXPECT_EQ(said.lines, "interview-tessary: \"remove-last-screenshot\" found no screenshot to remove.");

    EXPECT_TRUE(app.isRunning());
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(startLimit));
    EXPECT_EQ(app.exitCode(), 0);
}

} // namespace
