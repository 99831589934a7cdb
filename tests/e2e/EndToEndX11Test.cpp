// The whole program as a newcomer meets it: scripts/run starts the stand-in backend and the release build,
// and the run goes from sign-in through a listened interview, a screenshot, a second start, an update
// becoming required, to Ctrl+Q. A whole-screen PNG is kept at each step, in a folder per test (under
// --png-dir DIR).
#include "E2EHarness.h"
#include "support/PortClaim.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <csignal>
#include <iostream>

using namespace tessary;
using namespace tessary::e2e;
using report::compact;
using report::enabled;
using report::panelShown;
using report::visible;
using report::windowShown;

namespace {

// One constant feeds the fixture's constructor, the STANDIN_PORT variable and the admin URL. The
// three have to agree, or the test would talk to a port on which the run's backend does not
// listen.
constexpr int standinPort = 18787;
// scripts/run brings the release build up to date before it starts anything: that is done first, under a
// limit of its own, and the start's limits count from its end.
constexpr auto buildLimit = std::chrono::minutes(10);
const QString email = QStringLiteral("candidate@example.com");

// The streamed model requests (answers), oldest first; the question classifier's are not streamed.
QList<QJsonObject> answerRequests(StandinAdmin& admin)
{
    // The request log is fetched anew on each call, so the result can be polled while it grows.
    // The order is the one in which the admin lists the requests, and the screenshot step relies
    // on it: at(0) is the first answer, at(1) the second.
    QList<QJsonObject> found;
    for (const QJsonValue& entry : admin.requests()) {
        const QJsonObject request = entry.toObject();
        if (request.value(QStringLiteral("path")).toString() != QLatin1String("llm/v1/chat/completions"))
            continue;
        // The logged body is a string that itself holds JSON, so it is parsed a second time. A
        // body that does not parse becomes an empty object, whose "stream" reads as false, and the
        // request is left out.
        const QJsonObject body
            = QJsonDocument::fromJson(request.value(QStringLiteral("body")).toString().toUtf8()).object();
        if (body.value(QStringLiteral("stream")).toBool())
            found.append(body);
    }
    return found;
}

// The image parts of a model request's messages.
int imagesIn(const QJsonObject& body)
{
    // A message whose content is plain text adds nothing: toArray() on a string gives an empty
    // array. A message with one text part and one image_url part adds 1.
    int images = 0;
    for (const QJsonValue& message : body.value(QStringLiteral("messages")).toArray()) {
        for (const QJsonValue& part : message.toObject().value(QStringLiteral("content")).toArray()) {
            if (part.toObject().value(QStringLiteral("type")).toString() == QLatin1String("image_url"))
                ++images;
        }
    }
    return images;
}

// prepare() fills the environment and brings the build up to date, the test body then starts
// scripts/run through the run member, and admin reads and steers the backend of that run. The
// members are shared by the steps of a test, and gtest builds a fresh fixture for the next test.
class EndToEndX11Test : public RunFixture {
protected:
    EndToEndX11Test()
        : RunFixture(standinPort, QStringLiteral(TESSARY_E2E_PNG_DIR))
    {
    }

    // The environment has to be complete here, because the test bodies pass it to run.start() as
    // it stands. The build uses the same one.
    void prepare() override
    {
        environment = session.environment();
        environment.insert(QStringLiteral("STANDIN_PORT"), QString::number(standinPort));
        environment.insert(QStringLiteral("STANDIN_ARGS"),
            QStringLiteral("--admin --answer-word-ms %1 --script-pause-ms %2")
                .arg(answerWordMs)
                .arg(scriptPauseMs));
        QElapsedTimer building;
        building.start();
        // An empty string means that the build succeeded; otherwise the text returned shows up in
        // the failure message. A failed assertion leaves prepare() at once, so the success line
        // below is not printed.
        ASSERT_EQ(buildWithRunScript(environment, buildLimit), QString());
        std::cout << "[e2e] scripts/run --build-only: the release build is up to date after "
                  << building.elapsed() / 1000 << " s" << std::endl;
    }

    void printOnFailure() override
    {
        std::cout << "[e2e] scripts/run's output:\n"
                  << run.outputLines().join(u'\n').toStdString() << "\n"
                  << run.errorLines().join(u'\n').toStdString() << std::endl;
    }

    // The app's process: the one of scripts/run's children that runs the program.
    qint64 appPid()
    {
        // Two matches are as wrong as none, so both give -1. A real pid from the launch line then
        // fails the comparison in the first step, instead of matching whichever process came
        // first.
        const QList<qint64> found = processesNaming(session.marker(), QStringLiteral("interview-tessary"));
        return found.size() == 1 ? found.first() : -1;
    }

    // A second start of the program, as a user would start it again: the same environment as the first.
    void startAgain(qint64 first)
    {
        // The executable and the environment are looked up through the first start's pid, so that
        // process must still be running when this is called. The assertions here end just this
        // helper; callers check HasFatalFailure() right after it, or their step would go on after
        // a failed second start.
        ChildProcess again;
        const QProcessEnvironment env = environmentOf(first);
        ASSERT_FALSE(env.isEmpty()) << "the first start's environment is unreadable";
        ASSERT_TRUE(again.start(executableOf(first), {}, env));
        ASSERT_TRUE(again.waitForFinished(startLimit)) << "the second start must hand over and end";
        EXPECT_TRUE(again.exitedNormally());
        EXPECT_EQ(again.exitCode(), 0) << again.errorLines().join(u'\n').toStdString();
    }

    QProcessEnvironment environment;
    // Declared before admin, which is constructed from it. Members are built in declaration order
    // and destroyed in reverse, so run outlives admin.
    ChildProcess run;
    StandinAdmin admin { QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(standinPort)), run };
};

// The steps form one chain: each begins on the screen that the one before it left, and app carries
// the pid from the first step to the later second starts. An assertion inside a step's lambda
// returns from the lambda alone, so the result of steps.run() is what stops the test; carrying on
// would only pile up failures that follow from the first.
TEST_F(EndToEndX11Test, FromSignInThroughAnInterviewToQuit)
{
    // Used in two ways: to wait for the first answer's end, and to count the matching lines when
    // the second answer's end is awaited.
    const QRegularExpression answerStreamed(QStringLiteral("^\\[standin\\] scripted answer streamed$"));
    qint64 app = -1;

    if (!steps.run(QStringLiteral("scripts/run starts the stand-in and the app"), [&] {
            ASSERT_TRUE(run.start(runScript(), {}, environment)) << "scripts/run did not start";
            ASSERT_TRUE(run.waitForOutput(
                QRegularExpression(QStringLiteral("^standin-backend listening on ")), startLimit))
                << run.errorLines().join(u'\n').toStdString();
            // The pid is the one capture: a line with ", pid 4321, " gives app the value 4321.
            // Later steps hand it to startAgain().
            const auto launch = run.waitForError(
                QRegularExpression(QStringLiteral(" === Parlanta launch .*, pid (\\d+), ")), startLimit);
            ASSERT_TRUE(launch) << "no launch line on standard error";
            app = launch->captured(1).toLongLong();
            // The found report line is kept, not just the fact that one was found, so that the
            // root window can be checked on the same snapshot.
            const auto signIn = awaitLine(
                [](const QJsonObject& l) {
                    return windowShown(l, QStringLiteral("main"))
                        && visible(l, QStringLiteral("signin-email"));
                },
                startLimit);
            ASSERT_TRUE(signIn) << "no sign-in screen" << lastLine();
            EXPECT_EQ(report::root(*signIn), QStringLiteral("main"));
            // Two independent sources must agree: the pid the program prints about itself and the
            // one found by looking through the processes. It also shows that exactly one such
            // process runs.
            EXPECT_EQ(appPid(), app) << "the launch line names the running program";
            shots.grab(QStringLiteral("sign-in"), QStringLiteral("scripts/run: the sign-in screen"));
        }))
        return;

    const Driver x11 = xdotool();

    // The sign-in reads the one-time code from run's output, which is why it needs the process as
    // well as the report. Passing the address of shots asks for images on the way; the third test
    // passes nullptr.
    if (!steps.run(QStringLiteral("e-mail, the printed code, the language chooser"),
            [&] { signInWithPrintedCode(report, run, &shots, x11, email, stepLimit); }))
        return;

    if (!steps.run(QStringLiteral("Start: the hints panel with its reminder card"),
            [&] { startToHintsPanel(report, shots, x11, stepLimit); }))
        return;

    if (!steps.run(QStringLiteral("the first question answered, streaming and done"), [&] {
            // The report's size, taken before waiting, serves as a mark: with 40 lines so far, the
            // search begins at index 40 and older screens cannot satisfy it. The steps below take
            // a new mark before an action for the same reason.
            const int from = report.size();
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) {
                    return visible(l, QStringLiteral("answer-card"))
                        && visible(l, QStringLiteral("answer-spinner"));
                },
                questionLimit, from))
                << "no answer streaming" << lastLine();
            // A few words in, well before the end of the answer.
            waitUntil([] { return false; }, milliseconds(answerWordMs * 10));
            // The pause above has a condition that cannot become true, so it lasts its full time:
            // ten word intervals, or one second at 100 ms a word. The grab then shows a partial
            // answer.
            shots.grab(QStringLiteral("answer-streaming"),
                QStringLiteral("the transcript, the detected question, its answer streaming"));
            ASSERT_TRUE(run.waitForOutput(answerStreamed, questionLimit))
                << "the stand-in never finished the answer";
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) {
                    return visible(l, QStringLiteral("answer-card"))
                        && !visible(l, QStringLiteral("answer-spinner"));
                },
                stepLimit, from))
                << "the answer card still streams" << lastLine();
            shots.grab(QStringLiteral("answer-done"), QStringLiteral("the first answer complete"));
            // Exactly one streamed request is expected at this point. The next step depends on it,
            // because it takes the second entry of the same list for the answer that carries the
            // screenshot.
            EXPECT_EQ(answerRequests(admin).size(), 1);
            // The run's first speech stream and first answer: counted from the start of both.
            EXPECT_TRUE(printSpeechEndToFirstAnswerToken(run, report));
        }))
        return;

    if (!steps.run(QStringLiteral("Ctrl+H: a full-screen screenshot for the next answer"), [&] {
            // Both waits below share this mark. If the panel hides and returns before the first
            // wait has ended, the second still finds the line that shows it back.
            const int from = report.size();
            ASSERT_TRUE(input::hotkey({ KEY_LEFTCTRL }, KEY_H));
            // The panel has to be seen hidden first. Checking the end state alone would not show
            // that it was out of the way while the screen was grabbed.
            ASSERT_TRUE(awaitLine([](const QJsonObject& l) { return !panelShown(l); }, stepLimit, from))
                << "the panel was not hidden for the grab" << lastLine();
            const auto back = awaitLine(
                [](const QJsonObject& l) {
                    return panelShown(l) && visible(l, QStringLiteral("screenshot-strip"))
                        && visible(l, QStringLiteral("screenshot-caption"));
                },
                stepLimit, from);
            ASSERT_TRUE(back) << "the panel is not back with the screenshot strip" << lastLine();
            EXPECT_EQ(
                report::all(*back, QStringLiteral("widgets"), QStringLiteral("screenshot-thumbnail")).size(),
                1)
                << "one screenshot queued";
            shots.grab(QStringLiteral("screenshot-queued"),
                QStringLiteral("Ctrl+H: one screenshot queued, its caption"));
            // The next question's answer carries it.
            ASSERT_TRUE(waitUntil([&] { return answerRequests(admin).size() >= 2; }, questionLimit))
                << "no answer to the second question";
            // The wait above ended with at least two streamed requests, so indexes 0 and 1 exist
            // in this list.
            const QList<QJsonObject> answers = answerRequests(admin);
            // The first request is the control: no image before Ctrl+H and one after it shows that
            // the picture came from the hotkey and went to the next answer.
            EXPECT_EQ(imagesIn(answers.at(0)), 0);
            EXPECT_EQ(imagesIn(answers.at(1)), 1) << "the second answer's request carries the screenshot";
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) { return visible(l, QStringLiteral("screenshot-sent-row")); },
                stepLimit, from))
                << "no \"Screenshot sent\" in the feed" << lastLine();
            // The first answer's line is already in the output and would satisfy a plain wait for
            // the pattern, so the matches are counted until there are two.
            ASSERT_TRUE(waitUntil(
                [&] { return run.outputLines().filter(answerStreamed).size() >= 2; }, questionLimit))
                << "the second answer did not finish";
            // The search starts at the newest line already there: with 120 lines, at index 119.
            // The spinner may have gone before this point, and a search from index 120 would then
            // depend on a further line. Starting much earlier would accept a line from before the
            // second answer, when no spinner was showing either.
            ASSERT_TRUE(
                awaitLine([](const QJsonObject& l) { return !visible(l, QStringLiteral("answer-spinner")); },
                    stepLimit, report.size() - 1))
                << "the second answer card still streams" << lastLine();
            shots.grab(QStringLiteral("screenshot-sent"),
                QStringLiteral("the second answer, with \"Screenshot sent\" in the feed"));
        }))
        return;

    // Within the test body itself, ASSERT_TRUE returns from the test when the step fails, so it
    // does the same as the "if ... return" around the other steps.
    ASSERT_TRUE(
        steps.run(QStringLiteral("a second start: home, the listening and settings tabs, the menu"), [&] {
            // Not const, unlike the marks in the earlier steps: it is moved forward before the
            // actions of this long step, so that a wait is not met by a screen from before its
            // action.
            int from = report.size();
            // This returns after the second process has ended, so the window awaited below belongs
            // to the first one, which was asked to come forward.
            startAgain(app);
            ASSERT_FALSE(HasFatalFailure());
            const auto home = awaitLine(
                [](const QJsonObject& l) {
                    // The Stop button is part of the condition because listening must have
                    // survived the second start, not just the window come back.
                    return windowShown(l, QStringLiteral("main"))
                        && visible(l, QStringLiteral("stop-listening"));
                },
                startLimit, from);
            ASSERT_TRUE(home) << "the main window is not back on home with Stop" << lastLine();
            shots.grab(QStringLiteral("second-start-home"),
                QStringLiteral("a second start: home while listening, Stop"));

            // The workspace is the first entry of home's menu; it opens on the listening tab.
            from = report.size();
            // The click goes to the middle of the button's rectangle in the saved home line, so
            // the window must not move between that line and the click.
            ASSERT_TRUE(input::click(report::centreOf(*report::widget(*home, QStringLiteral("home-menu")))));
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) { return windowShown(l, QStringLiteral("home-menu-list")); },
                stepLimit, from))
                << "home's menu did not open" << lastLine();
            from = report.size();
            // Two keys in one call: Down goes to the first entry and Return opens it.
            ASSERT_TRUE(input::key(QStringLiteral("Down Return")));
            const auto listening = awaitLine(
                [](const QJsonObject& l) {
                    // The tab has to be the current one, not merely present. A missing "current"
                    // value reads as false, so such a line does not count.
                    const auto tab = report::tab(l, QStringLiteral("listening"));
                    return tab && tab->value(QStringLiteral("current")).toBool();
                },
                stepLimit, from);
            ASSERT_TRUE(listening) << "no listening tab" << lastLine();
            shots.grab(QStringLiteral("listening-tab"),
                QStringLiteral("the listening tab: the source listening, its level"));
            // A fixed delay, since the condition cannot come true. Nothing is asserted about the
            // level: the two images are there to be compared by eye.
            waitUntil([] { return false; }, milliseconds(700));
            shots.grab(QStringLiteral("listening-tab-later"),
                QStringLiteral("the listening tab a moment later: the level moves"));

            from = report.size();
            // The tab's key is "hotkeys", while the page is recognised by the account card's "Sign
            // out" button on it.
            ASSERT_TRUE(input::click(report::centreOf(*report::tab(*listening, QStringLiteral("hotkeys")))));
            const auto settings = awaitLine(
                [](const QJsonObject& l) { return visible(l, QStringLiteral("account-sign-out")); },
                stepLimit, from);
            ASSERT_TRUE(settings) << "no settings tab with the account card" << lastLine();
            const QJsonObject signOut = *report::widget(*settings, QStringLiteral("account-sign-out"));
            // This holds because the run is still listening, so the step has to come before the
            // one that presses Ctrl+L.
            EXPECT_FALSE(report::isEnabled(signOut)) << "\"Sign out\" while recording";
            from = report.size();
            // The pointer is moved without a click, since the tooltip answers to hovering and the
            // button is disabled.
            ASSERT_TRUE(input::moveTo(report::centreOf(signOut)));
            // A tooltip comes after the pointer rests (0.7 s) and goes by itself after ten seconds.
            EXPECT_TRUE(awaitLine(
                [](const QJsonObject& l) { return windowShown(l, QStringLiteral("qtooltip_label")); },
                milliseconds(5000), from))
                << "no tooltip on \"Sign out\"" << lastLine();
            // Grabbed straight after the tooltip is seen, because it disappears by itself.
            shots.grab(QStringLiteral("settings-tab"),
                QStringLiteral("the settings tab: the account card, \"Sign out\" disabled and its tooltip"));

            // The menu title is looked up in the newest line, which reflects the window as it is
            // now, after the change of tab.
            const auto menuTitle = report::menu(*report.last(), QStringLiteral("hints-menu"));
            ASSERT_TRUE(menuTitle) << lastLine();
            from = report.size();
            ASSERT_TRUE(input::click(report::centreOf(*menuTitle)));
            const auto menu = awaitLine(
                [](const QJsonObject& l) {
                    const auto note = report::item(l, QStringLiteral("sharing-note"));
                    // Being listed is not enough: the item needs a non-null rectangle, which shows
                    // that it is laid out on screen and gives the position check below real
                    // numbers.
                    return note && !report::rect(note->value(QStringLiteral("rect"))).isNull();
                },
                stepLimit, from);
            ASSERT_TRUE(menu) << "the \"Hints window\" menu did not open" << lastLine();
            const QRect sharing = report::rect(
                report::item(*menu, QStringLiteral("hide-from-sharing"))->value(QStringLiteral("rect")));
            const QJsonObject note = *report::item(*menu, QStringLiteral("sharing-note"));
            EXPECT_FALSE(report::isEnabled(note));
            // QRect::bottom() is top + height - 1, hence the + 1. A toggle at y 100 with height 30
            // has its bottom at 129, so the note must begin at 130, with no gap and no other item
            // between.
            EXPECT_EQ(report::rect(note.value(QStringLiteral("rect"))).top(), sharing.bottom() + 1)
                << "the screen-sharing line sits right under its toggle";
            shots.grab(QStringLiteral("hints-menu"),
                QStringLiteral("the \"Hints window\" menu with the screen-sharing line"));
            // Closes the menu, so that the next step's click reaches the button behind it and not
            // an open popup.
            ASSERT_TRUE(input::key(QStringLiteral("Escape")));
        }));

    if (!steps.run(QStringLiteral("Ctrl+L stops listening"), [&] {
            const auto last = report.last();
            ASSERT_TRUE(last);
            int from = report.size();
            // The last step ended in the workspace, while Stop and Start are on home, so the test
            // goes back there before it uses the hotkey.
            ASSERT_TRUE(
                input::click(report::centreOf(*report::widget(*last, QStringLiteral("workspace-back")))));
            ASSERT_TRUE(
                awaitLine([](const QJsonObject& l) { return visible(l, QStringLiteral("stop-listening")); },
                    stepLimit, from))
                << "not back on home" << lastLine();
            // A mark in the process output, separate from the one in the report. Taken right
            // before Ctrl+L, it ties the stop request found below to this key press.
            const int outputFrom = static_cast<int>(run.outputLines().size());
            from = report.size();
            ASSERT_TRUE(input::hotkey({ KEY_LEFTCTRL }, KEY_L));
            // "[^/]+" stands for the session's id, which differs from run to run, and keeps the
            // match to a single path segment.
            ASSERT_TRUE(run.waitForOutput(
                QRegularExpression(QStringLiteral("^\\[standin\\] POST /sessions/[^/]+/stop -> 200$")),
                stepLimit, outputFrom))
                << "the stand-in saw no session stop";
            // The button must be enabled, not just visible: that is the sign that home is ready
            // for another start. Together with the stop request, it covers both the backend's side
            // and the window's.
            ASSERT_TRUE(
                awaitLine([](const QJsonObject& l) { return enabled(l, QStringLiteral("start-listening")); },
                    stepLimit, from))
                << "home is not idle" << lastLine();
            shots.grab(QStringLiteral("home-idle"), QStringLiteral("Ctrl+L: listening stopped, home idle"));
        }))
        return;

    if (!steps.run(QStringLiteral("an update required"), [&] {
            // The new minimum is posted before the second start, so that the app meets it when it
            // is brought forward again.
            ASSERT_TRUE(admin.post(QStringLiteral("config"),
                QJsonObject { { QStringLiteral("min_app_version"), QStringLiteral("99") } }));
            int from = report.size();
            // Alt+F4 closes the window, not the program: startAgain(app) below still needs the
            // first process for its environment and executable.
            ASSERT_TRUE(input::key(QStringLiteral("alt+F4")));
            ASSERT_TRUE(
                awaitLine([](const QJsonObject& l) { return !windowShown(l, QStringLiteral("main")); },
                    stepLimit, from))
                << "Alt+F4 did not close the main window" << lastLine();
            from = report.size();
            startAgain(app);
            ASSERT_FALSE(HasFatalFailure());
            const auto update = awaitLine(
                [](const QJsonObject& l) {
                    // Three conditions in one line: the main window is back, its stack shows the
                    // update page, and the hints panel is not on screen over it.
                    return windowShown(l, QStringLiteral("main"))
                        && report::stack(l, QStringLiteral("main-screen"))
                        == QLatin1String("UpdateRequiredView")
                        && !panelShown(l);
                },
                startLimit, from);
            ASSERT_TRUE(update) << "no update-required screen" << lastLine();
            shots.grab(QStringLiteral("update-required"),
                QStringLiteral("min_app_version 99: the update-required screen"));
        }))
        return;

    if (!steps.run(QStringLiteral("Ctrl+Q ends the run"), [&] {
            ASSERT_TRUE(input::key(QStringLiteral("ctrl+q")));
            // This waits for scripts/run, not just for the app, so the script must have finished
            // its own work as well. Its exit code is the one checked below.
            ASSERT_TRUE(run.waitForFinished(startLimit)) << "scripts/run still runs";
            EXPECT_TRUE(run.exitedNormally());
            EXPECT_EQ(run.exitCode(), 0) << run.errorLines().join(u'\n').toStdString();
            // Polled, because the last processes may take a moment to disappear after the script
            // has ended. It returns as soon as none is left, at the latest after five seconds.
            EXPECT_TRUE(
                waitUntil([&] { return processesNaming(session.marker()).isEmpty(); }, milliseconds(5000)))
                << "processes of the run are left";
            shots.grab(QStringLiteral("quit"), QStringLiteral("Ctrl+Q: the app and the stand-in gone"));
        }))
        return;
}

// With the main window hidden by Start, the panel's close and a session the backend ends mid-run each bring
// the main window back: on home with Start, and on the sign-in screen with the toast that says why.
TEST_F(EndToEndX11Test, ThePanelsCloseAndAnEndedSessionBringTheMainWindowBack)
{
    // Shared by two steps, and it needs home with Start enabled. Its assertions return from this
    // lambda alone, so both callers check HasFatalFailure() before they go on.
    const auto startWithThePanel = [&] {
        const auto last = report.last();
        ASSERT_TRUE(last);
        const auto start = report::widget(*last, QStringLiteral("start-listening"));
        ASSERT_TRUE(start && report::isEnabled(*start)) << lastLine();
        const int from = report.size();
        ASSERT_TRUE(input::click(report::centreOf(*start)));
        ASSERT_TRUE(awaitLine(
            [](const QJsonObject& l) {
                // The main window must be seen hidden here. Otherwise the later waits for it to
                // come back would prove nothing, as it might have been there all along.
                return panelShown(l) && visible(l, QStringLiteral("pill-close"))
                    && !windowShown(l, QStringLiteral("main"));
            },
            stepLimit, from))
            << "no panel, the main window hidden" << lastLine();
    };

    if (!steps.run(QStringLiteral("signed in, home with Start"), [&] {
            ASSERT_TRUE(run.start(runScript(), {}, environment)) << "scripts/run did not start";
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) { return visible(l, QStringLiteral("signin-email")); }, startLimit))
                << "no sign-in screen" << lastLine();
            // Typed without a click first, so the e-mail field must already have the keyboard
            // focus when the screen appears.
            ASSERT_TRUE(input::type(email));
            ASSERT_TRUE(input::key(QStringLiteral("Return")));
            const auto code = run.waitForOutput(
                QRegularExpression(QStringLiteral("^\\[standin\\] one-time code for %1: (\\d{6})$")
                                       .arg(QRegularExpression::escape(email))),
                stepLimit);
            ASSERT_TRUE(code) << "no code printed";
            int from = report.size();
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) { return visible(l, QStringLiteral("signin-code")); }, stepLimit))
                << "no code field" << lastLine();
            shots.grab(QStringLiteral("code-field-empty"),
                QStringLiteral("the code field, focused and empty, with its hint"));
            from = report.size();
            // No Return follows: the language chooser is expected from the six digits alone.
            ASSERT_TRUE(input::type(code->captured(1)));
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) { return visible(l, QStringLiteral("language-choice-continue")); },
                stepLimit, from))
                << "no language chooser" << lastLine();
            from = report.size();
            // Accepts the chooser as it opens, with no language picked by the test.
            ASSERT_TRUE(input::key(QStringLiteral("Return")));
            ASSERT_TRUE(
                awaitLine([](const QJsonObject& l) { return enabled(l, QStringLiteral("start-listening")); },
                    stepLimit, from))
                << "no home with Start enabled" << lastLine();
        }))
        return;

    if (!steps.run(QStringLiteral("the panel's close brings the main window back on home"), [&] {
            startWithThePanel();
            ASSERT_FALSE(HasFatalFailure());
            // Read after the panel has come up, so the line holds the close button's present
            // position.
            const auto shown = report.last();
            ASSERT_TRUE(shown);
            const int from = report.size();
            ASSERT_TRUE(
                input::click(report::centreOf(*report::widget(*shown, QStringLiteral("pill-close")))));
            const auto home = awaitLine(
                [](const QJsonObject& l) {
                    // An enabled Start shows more than a visible window: closing the panel must
                    // also have left the app ready to listen again.
                    return windowShown(l, QStringLiteral("main")) && !panelShown(l)
                        && enabled(l, QStringLiteral("start-listening"));
                },
                stepLimit, from);
            ASSERT_TRUE(home) << "the main window is not back on home with Start" << lastLine();
            shots.grab(QStringLiteral("closed-panel-home"),
                QStringLiteral("the panel's close, the main window hidden: home with Start"));
        }))
        return;

    if (!steps.run(
            QStringLiteral("the session ended by the backend: the sign-in screen with the toast"), [&] {
                startWithThePanel();
                ASSERT_FALSE(HasFatalFailure());
                // Counts the error lines printed so far, so that the check at the end of this step
                // looks just at what the ended session caused.
                const int errorFrom = static_cast<int>(run.errorLines().size());
                const int from = report.size();
                // Both tokens are expired. With the access token alone, a client could use its
                // refresh token to get a new one and stay signed in, and the sign-in screen would
                // not be reached.
                ASSERT_TRUE(admin.post(QStringLiteral("expire"),
                    QJsonObject { { QStringLiteral("access"), true }, { QStringLiteral("refresh"), true } }));
                const auto signIn = awaitLine(
                    [](const QJsonObject& l) {
                        return windowShown(l, QStringLiteral("main")) && !panelShown(l)
                            && visible(l, QStringLiteral("signin-email"))
                            && visible(l, QStringLiteral("toast-stack"));
                    },
                    questionLimit, from);
                ASSERT_TRUE(signIn) << "the main window is not back on the sign-in screen with a toast"
                                    << lastLine();
                // The cards slide in for a quarter of a second.
                waitUntil([] { return false; }, milliseconds(600));
                shots.grab(QStringLiteral("session-ended-sign-in"),
                    QStringLiteral(
                        "the session ended mid-run: sign-in with \"Session expired: recording stopped\""));
                // Drops the lines from before the mark: with errorFrom at 12, the list starts at
                // index 12.
                const QStringList printed = run.errorLines().mid(errorFrom);
                // One line with any of the three texts is enough to fail the check, and the
                // message then prints the lines that matched. They would point to trouble while
                // the windows were being swapped, which the report's lines do not show.
                const QStringList wrong = printed.filter(
                    QRegularExpression(QStringLiteral("QPainter|Painter not active|nobody awaited")));
                EXPECT_TRUE(wrong.isEmpty()) << wrong.join(u'\n').toStdString();
            }))
        return;

    if (!steps.run(QStringLiteral("Ctrl+Q ends the run"), [&] {
            // Here nothing is listening, so this is a plain quit from the sign-in screen; the next
            // test covers quitting in the middle of a run.
            ASSERT_TRUE(input::key(QStringLiteral("ctrl+q")));
            ASSERT_TRUE(run.waitForFinished(startLimit)) << "scripts/run still runs";
            EXPECT_EQ(run.exitCode(), 0);
        }))
        return;
}

// Ctrl+Q while listening, the hints panel on screen beside the main window: the run is stopped first (the
// stand-in logs the session's stop and the speech stream's CloseStream), the app exits with status 0 and
// nothing of the run is left.
TEST_F(EndToEndX11Test, CtrlQWhileListeningWithThePanelOnScreenStopsTheRunAndQuits)
{
    qint64 app = -1;
    // An index into the run's output from which the waits search. It is set before Start and again
    // before Ctrl+Q, so that earlier lines do not answer for later ones.
    int said = 0;

    if (!steps.run(QStringLiteral("signed in, Start: listening with the panel"), [&] {
            ASSERT_TRUE(run.start(runScript(), {}, environment)) << "scripts/run did not start";
            const auto launch = run.waitForError(
                QRegularExpression(QStringLiteral(" === Parlanta launch .*, pid (\\d+), ")), startLimit);
            ASSERT_TRUE(launch) << "no launch line on standard error";
            app = launch->captured(1).toLongLong();
            // No images are wanted, hence nullptr. The limit is startLimit because the sign-in
            // screen was not awaited beforehand, so this call may also have to cover the app's own
            // start.
            signInWithPrintedCode(
                report, run, nullptr, xdotool(), QStringLiteral("quitter@example.com"), startLimit);
            ASSERT_FALSE(HasFatalFailure());
            const int from = report.size();
            said = static_cast<int>(run.outputLines().size());
            ASSERT_TRUE(input::click(
                report::centreOf(*report::widget(*report.last(), QStringLiteral("start-listening")))));
            ASSERT_TRUE(awaitLine(panelShown, stepLimit, from)) << "no hints panel" << lastLine();
            ASSERT_TRUE(run.waitForOutput(
                QRegularExpression(QStringLiteral("^\\[standin\\] GET /stt/v1/listen -> 101$")), stepLimit,
                said))
                << "no speech stream opened";
        }))
        return;

    if (!steps.run(QStringLiteral("a second start: the main window forward, the panel beside it"), [&] {
            const int from = report.size();
            startAgain(app);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) {
                    // The window must be active, not merely shown: Ctrl+Q in the next step goes to
                    // whatever has the keyboard focus.
                    const auto main = report::window(l, QStringLiteral("main"));
                    return main && main->value(QStringLiteral("active")).toBool() && panelShown(l)
                        && visible(l, QStringLiteral("stop-listening"));
                },
                startLimit, from))
                << "the main window is not forward with Stop and the panel" << lastLine();
            shots.grab(QStringLiteral("listening-before-quit"),
                QStringLiteral("listening: the main window with Stop, the hints panel on screen"));
        }))
        return;

    // The result is not checked because no step follows; a failure inside is recorded by gtest all
    // the same.
    steps.run(QStringLiteral("Ctrl+Q: the run stopped, the app gone"), [&] {
        // Moved forward before the key press. Both waits below search from this same point, so the
        // session's stop and the CloseStream may appear in either order.
        said = static_cast<int>(run.outputLines().size());
        ASSERT_TRUE(input::key(QStringLiteral("ctrl+q")));
        ASSERT_TRUE(run.waitForFinished(startLimit)) << "scripts/run still runs";
        EXPECT_TRUE(run.exitedNormally());
        EXPECT_EQ(run.exitCode(), 0) << run.errorLines().join(u'\n').toStdString();
        // Searched after the process has ended, in the output collected from it, so the lines
        // count even if they were printed just before the exit.
        EXPECT_TRUE(run.waitForOutput(
            QRegularExpression(QStringLiteral("^\\[standin\\] POST /sessions/[^/]+/stop -> 200$")), stepLimit,
            said))
            << "the stand-in saw no session stop";
        EXPECT_TRUE(run.waitForOutput(
            QRegularExpression(QStringLiteral("^\\[standin\\] speech stream: CloseStream$")), stepLimit,
            said))
            << "the stand-in saw no CloseStream";
        EXPECT_TRUE(
            waitUntil([&] { return processesNaming(session.marker()).isEmpty(); }, milliseconds(5000)))
            << "processes of the run are left";
        shots.grab(QStringLiteral("after-quit"), QStringLiteral("Ctrl+Q: no window left, nothing running"));
    });
}

} // namespace
