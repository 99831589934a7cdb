/*
 * Drives ScreenAccessGate and its screen against fakes for the system's side. makeGate() hands the
 * gate functions that count their calls and answer from the fixture's fields, and a test fires the
 * re-check by hand through the captured tick. A test sets those fields, acts on the gate or the
 * view, then compares counters, signals, log lines and the flag kept in the preferences file. The
 * gate does its first preflight while it is built, so access that should hold from the start must
 * be set before makeGate().
 */
#include "TessaryUI/App/ScreenAccessGate.h"

#include "Localization/UserDefaults.h"
#include "ScreenshotOCR/ScreenshotError.h"
#include "support/StderrCapture.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace tessary {
namespace {

using test::StderrCapture;

// The gate's lines without the time stamp in front.
QStringList gateLines(const QStringList& lines)
{
    QStringList out;
    for (const QString& line : lines) {
        // A line without the marker is dropped. One such as "12:00 [screen-gate] x" is kept as
        // "[screen-gate] x".
        const qsizetype at = line.indexOf(QStringLiteral("[screen-gate]"));
        if (at >= 0)
            out << line.mid(at);
    }
    return out;
}

class ScreenAccessGateTest : public test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        defaults = std::make_unique<UserDefaults>(path(QStringLiteral("preferences.json")));
    }

    // The fakes hold the fixture, not copies of its fields, so a test can change access after the
    // gate exists and the next preflight sees it.
    std::unique_ptr<ScreenAccessGate> makeGate()
    {
        auto preflight = [this] {
            ++preflights;
            return access;
        };
        auto request = [this] {
            ++requests;
            // Reads the stored flag from inside the request, which lets a test prove the order of
            // storing and asking.
            flagWhenAsked = defaults->boolValue(ScreenAccessGate::requestedKey);
            // The answer of the request and the access that follows are separate. An answer of
            // true with requestGrants false stands for a permission that counts only after a
            // restart.
            if (requestGrants)
                access = true;
            return requestAnswer;
        };
        auto settings = [this] { ++settingsOpened; };
        // Stands in for the repeating timer: the callback is kept in tick and a plain QObject is
        // handed over for the gate to own. The QPointer turns null when the gate deletes that
        // object, which is how the tests see the timer stop. tick itself stays set after that, so
        // timerObject tells whether the timer still lives.
        auto timer = [this](std::function<void()> fire) {
            tick = std::move(fire);
            auto object = std::make_unique<QObject>();
            timerObject = object.get();
            return object;
        };
        return std::make_unique<ScreenAccessGate>(preflight, request, settings, *defaults, timer);
    }

    std::unique_ptr<UserDefaults> defaults;
    bool access = false;
    bool requestGrants = false;
    bool requestAnswer = false;
    int preflights = 0;
    int requests = 0;
    int settingsOpened = 0;
    // Empty until a request is made, so it tells "not asked" apart from "asked while no flag was
    // stored" only together with the requests counter.
    std::optional<bool> flagWhenAsked;
    std::function<void()> tick;
    QPointer<QObject> timerObject;
};

TEST_F(ScreenAccessGateTest, GrantedAtStartWatchesNothingAndNeverAsks)
{
    access = true;
    auto gate = makeGate();
    EXPECT_TRUE(gate->isGranted());
    EXPECT_FALSE(gate->isAuthorized());
    EXPECT_FALSE(gate->isRechecking());
    EXPECT_FALSE(gate->isWatchingActivation());
    // An empty tick means the timer function was not even called.
    EXPECT_FALSE(tick);
    gate->setAuthorized(true);
    EXPECT_TRUE(gate->isOpen());
    EXPECT_EQ(requests, 0);
    // Access already held, so the one automatic request is not spent and its flag stays out of the
    // preferences.
    EXPECT_FALSE(defaults->contains(ScreenAccessGate::requestedKey));
}

TEST_F(ScreenAccessGateTest, TheDesktopDefaultsAreGrantedAtStart)
{
    // Built with the preferences alone, the gate uses its own default functions instead of the
    // fakes.
    ScreenAccessGate gate(*defaults);
    EXPECT_TRUE(gate.isGranted());
    EXPECT_FALSE(gate.isRechecking());
    EXPECT_FALSE(gate.isWatchingActivation());
    gate.setAuthorized(true);
    EXPECT_TRUE(gate.isOpen());
    EXPECT_FALSE(defaults->contains(ScreenAccessGate::requestedKey));
}

TEST(ScreenAccessGateTimer, TheDefaultTimerRepeatsPreciselyEveryOneAndAHalfSeconds)
{
    // The result is handled as a QObject, which has no start(), so the timer must already be
    // running when it is handed over.
    auto object = ScreenAccessGate::defaultRecheckTimer([] {});
    auto* timer = qobject_cast<QTimer*>(object.get());
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_FALSE(timer->isSingleShot());
    EXPECT_EQ(timer->interval(), 1500);
    EXPECT_EQ(timer->timerType(), Qt::PreciseTimer);
}

TEST_F(ScreenAccessGateTest, WithoutAccessItRechecksOnTimerAndActivation)
{
    auto gate = makeGate();
    EXPECT_FALSE(gate->isGranted());
    EXPECT_TRUE(gate->isRechecking());
    EXPECT_TRUE(gate->isWatchingActivation());
    ASSERT_TRUE(tick);
    // One preflight comes from building the gate. The tick adds a second and the activation a
    // third, which gives the 3 below.
    EXPECT_EQ(preflights, 1);
    tick();
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(preflights, 3);
    // Only becoming active re-checks.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(preflights, 3);
    EXPECT_FALSE(gate->isGranted());
    EXPECT_NE(timerObject, nullptr);
}

TEST_F(ScreenAccessGateTest, DestroyingTheGateStopsTheTimer)
{
    auto gate = makeGate();
    ASSERT_NE(timerObject, nullptr);
    gate.reset();
    EXPECT_EQ(timerObject, nullptr);
    // The gate must also let go of the application's signal. A connection left behind would call
    // into a destroyed object, and the count would go past the 1 from construction.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(preflights, 1);
}

// The ways in which a gate without access can look again. The test below runs once for each and
// expects the same result.
enum class Recheck { tick, activation, refresh };

class ScreenAccessGateRecheckTest : public ScreenAccessGateTest,
                                    public ::testing::WithParamInterface<Recheck> {
protected:
    void fire(ScreenAccessGate&)
    {
        switch (GetParam()) {
        case Recheck::tick:
            tick();
            break;
        case Recheck::activation:
            emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
            break;
        // Nothing to fire from outside: for this value the test calls refresh() on the gate
        // itself.
        case Recheck::refresh:
            break;
        }
    }
};

TEST_P(ScreenAccessGateRecheckTest, AccessSeenStopsRecheckingForGood)
{
    auto gate = makeGate();
    // Authorising first uses up the automatic request while access is still refused. After that
    // only the re-check under test can open the gate.
    gate->setAuthorized(true);
    ASSERT_FALSE(gate->isOpen());
    std::vector<bool> announced;
    QObject::connect(gate.get(), &ScreenAccessGate::isGrantedChanged, [&](bool granted) {
        // Announced after the store.
        EXPECT_EQ(gate->isGranted(), granted);
        announced.push_back(granted);
    });
    access = true;
    if (GetParam() == Recheck::refresh)
        gate->refresh();
    else
        fire(*gate);
    EXPECT_TRUE(gate->isGranted());
    EXPECT_TRUE(gate->isOpen());
    EXPECT_EQ(announced, std::vector<bool> { true });
    EXPECT_FALSE(gate->isRechecking());
    EXPECT_FALSE(gate->isWatchingActivation());
    EXPECT_EQ(timerObject, nullptr);

    // A grant is final for this gate. Access is taken away again, yet neither an activation nor
    // refresh() runs another preflight, so the gate stays granted and announces nothing more.
    const int before = preflights;
    access = false;
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    gate->refresh();
    EXPECT_EQ(preflights, before);
    EXPECT_TRUE(gate->isGranted());
    EXPECT_EQ(announced.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sources, ScreenAccessGateRecheckTest,
    ::testing::Values(Recheck::tick, Recheck::activation, Recheck::refresh));

struct AutoRequestCase {
    const char* name;
    bool answer; // what the request returns
    bool grants; // whether access holds afterwards
    const char* resultLine;
    const char* preflightLine;
};

class ScreenAccessGateAutoRequestTest : public ScreenAccessGateTest,
                                        public ::testing::WithParamInterface<AutoRequestCase> { };

// Runs the first authorisation for each pair of answer and resulting access. The log has to hold
// exactly two lines, the result of the request and then the preflight made after it.
TEST_P(ScreenAccessGateAutoRequestTest, FirstAuthorisationAsksOnceWithTheFlagStoredFirst)
{
    requestAnswer = GetParam().answer;
    requestGrants = GetParam().grants;
    auto gate = makeGate();
    std::vector<bool> authorized;
    QObject::connect(gate.get(), &ScreenAccessGate::isAuthorizedChanged, [&](bool value) {
        EXPECT_EQ(gate->isAuthorized(), value);
        authorized.push_back(value);
    });
    // The capture begins after the gate is built and is read before the second sign-in, so the
    // compared lines come from this one call.
    StderrCapture capture(path(QStringLiteral("stderr.txt")));
    gate->setAuthorized(true);
    const QStringList lines = gateLines(capture.lines());

    EXPECT_EQ(requests, 1);
    // The value was taken during the request, so true here means that the flag was stored before
    // the system was asked and not after it answered.
    EXPECT_EQ(flagWhenAsked, std::optional<bool>(true));
    EXPECT_EQ(defaults->boolValue(ScreenAccessGate::requestedKey), std::optional<bool>(true));
    EXPECT_EQ(lines,
        (QStringList {
            QString::fromUtf8(GetParam().resultLine), QString::fromUtf8(GetParam().preflightLine) }));
    // The gate follows the preflight and not the request's answer: in grantedAfterRestart the
    // answer is true, but the gate stays refused and keeps re-checking.
    EXPECT_EQ(gate->isGranted(), GetParam().grants);
    EXPECT_EQ(gate->isRechecking(), !GetParam().grants);
    EXPECT_EQ(authorized, std::vector<bool> { true });

    // Signed out and in again in the same run: no second request.
    gate->setAuthorized(false);
    gate->setAuthorized(true);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(authorized, (std::vector<bool> { true, false, true }));
}

INSTANTIATE_TEST_SUITE_P(Answers, ScreenAccessGateAutoRequestTest,
    ::testing::Values(
        AutoRequestCase { "refused", false, false, "[screen-gate] autoRequested=true, request result=false",
            "[screen-gate] preflight after auto request=false" },
        AutoRequestCase { "grantedAtOnce", true, true,
            "[screen-gate] autoRequested=true, request result=true",
            "[screen-gate] preflight after auto request=true" },
        AutoRequestCase { "grantedAfterRestart", true, false,
            "[screen-gate] autoRequested=true, request result=true",
            "[screen-gate] preflight after auto request=false" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenAccessGateTest, ALaterRunDoesNotAskAgain)
{
    {
        // The inner scope ends the first gate before its preferences object is replaced, because
        // the gate was given a reference to that object.
        auto first = makeGate();
        first->setAuthorized(true);
    }
    ASSERT_EQ(requests, 1);
    // A new store on the same file: the flag survives the restart.
    defaults = std::make_unique<UserDefaults>(path(QStringLiteral("preferences.json")));
    auto gate = makeGate();
    gate->setAuthorized(true);
    EXPECT_EQ(requests, 1);
    // The stored flag holds back only the question. The later run still looks for access and keeps
    // re-checking without it.
    EXPECT_FALSE(gate->isGranted());
    EXPECT_TRUE(gate->isRechecking());
}

TEST_F(ScreenAccessGateTest, TheCurrentAuthorisationAgainDoesNothing)
{
    auto gate = makeGate();
    int announcements = 0;
    QObject::connect(gate.get(), &ScreenAccessGate::isAuthorizedChanged, [&] { ++announcements; });
    // A new gate is not authorised, so false is no change: the count stays at the 1 preflight from
    // construction and no signal is sent.
    gate->setAuthorized(false);
    EXPECT_EQ(preflights, 1);
    EXPECT_EQ(announcements, 0);

    gate->setAuthorized(true);
    const int afterFirst = preflights;
    // Turning access on makes a stray check visible. If the repeated true ran a preflight, the
    // gate would become granted.
    access = true;
    gate->setAuthorized(true);
    EXPECT_EQ(preflights, afterFirst);
    EXPECT_FALSE(gate->isGranted());
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(requests, 1);
}

TEST_F(ScreenAccessGateTest, SigningOutDoesNotCheckOrAsk)
{
    auto gate = makeGate();
    gate->setAuthorized(true);
    gate->setAuthorized(false);
    const int before = preflights;
    EXPECT_FALSE(gate->isAuthorized());
    // The one request comes from signing in; signing out adds none.
    EXPECT_EQ(requests, 1);
    gate->setAuthorized(false);
    EXPECT_EQ(preflights, before);
}

struct ExplicitRequestCase {
    const char* name;
    bool answer;
    bool grants;
    const char* line;
    int settingsOpened;
};

class ScreenAccessGateExplicitRequestTest : public ScreenAccessGateTest,
                                            public ::testing::WithParamInterface<ExplicitRequestCase> { };

// The preflight after the request decides whether the settings open, not the request's answer.
// With answer true and access still refused they open once; with access granted they stay closed.
// The gate is not authorised here, so an explicit request does not depend on that.
TEST_P(ScreenAccessGateExplicitRequestTest, RequestPermissionOpensTheSettingsWhenStillRefused)
{
    requestAnswer = GetParam().answer;
    requestGrants = GetParam().grants;
    auto gate = makeGate();
    StderrCapture capture(path(QStringLiteral("stderr.txt")));
    gate->requestAccess();
    EXPECT_EQ(gateLines(capture.lines()), QStringList { QString::fromUtf8(GetParam().line) });
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(settingsOpened, GetParam().settingsOpened);
    EXPECT_EQ(gate->isGranted(), GetParam().grants);
    // The explicit request is not the automatic one.
    EXPECT_FALSE(defaults->contains(ScreenAccessGate::requestedKey));
}

INSTANTIATE_TEST_SUITE_P(Answers, ScreenAccessGateExplicitRequestTest,
    ::testing::Values(ExplicitRequestCase { "refused", false, false,
                          "[screen-gate] request result=false, preflight after request=false", 1 },
        ExplicitRequestCase {
            "granted", true, true, "[screen-gate] request result=true, preflight after request=true", 0 },
        ExplicitRequestCase { "grantedAfterRestart", true, false,
            "[screen-gate] request result=true, preflight after request=false", 1 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenAccessGateRelaunch, StartsTheProgramWithReplaceAndThisProcess)
{
    QString program;
    QStringList arguments;
    // The second argument replaces the real process start. It records what would be started and
    // reports success, so no program is launched.
    const bool started
        = ScreenAccessGate::relaunch(QStringLiteral("/opt/app"), [&](const QString& p, const QStringList& a) {
              program = p;
              arguments = a;
              return true;
          });
    EXPECT_TRUE(started);
    EXPECT_EQ(program, QStringLiteral("/opt/app"));
    EXPECT_EQ(arguments,
        (QStringList { QStringLiteral("--replace"), QString::number(QCoreApplication::applicationPid()) }));
}

TEST(ScreenAccessGateRelaunch, AProgramThatCannotStartLeavesThisOneRunning)
{
    // No starter is passed, so the default one really tries this path and has to report the
    // failure.
    EXPECT_FALSE(ScreenAccessGate::relaunch(QStringLiteral("/nonexistent/interview-tessary")));
    // An empty program is refused even though this starter would report success.
    EXPECT_FALSE(
        ScreenAccessGate::relaunch(QString(), [](const QString&, const QStringList&) { return true; }));
}

// MARK: - The gate screen

class ScreenAccessGateViewTest : public ScreenAccessGateTest {
protected:
    // Builds the view's actions: the program to restart, the function that starts it and the one
    // that quits. Starting fails unless a test sets startSucceeds, and an empty program leaves the
    // view without a restart button.
    ScreenAccessGateView::Actions actions(QString program = QStringLiteral("/opt/app"))
    {
        return { std::move(program),
            [this](const QString&, const QStringList&) {
                ++starts;
                return startSucceeds;
            },
            [this] { ++quits; } };
    }

    int starts = 0;
    int quits = 0;
    bool startSucceeds = false;
};

TEST_F(ScreenAccessGateViewTest, ShowsTheTextsAndTheDeniedMessageSelectable)
{
    auto gate = makeGate();
    ScreenAccessGateView view(gate.get(), actions());
    EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("Screen recording permission required"));
    EXPECT_TRUE(view.explanationLabel()->text().startsWith(
        QStringLiteral("Parlanta captures the screen to find tasks and questions on it.")));
    // Compared with the screenshot error's own message, so the gate screen and a refused
    // screenshot have to use the same words.
    EXPECT_EQ(view.deniedLabel()->text(), ScreenshotError::permissionDenied().message());
    EXPECT_TRUE(view.deniedLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(view.instructionLabel()->text(),
        QStringLiteral(
            "Allow screen capture for Parlanta in your desktop's settings, then quit and reopen the app."));
    EXPECT_EQ(view.requestButton()->text(), QStringLiteral("Request permission"));
    EXPECT_EQ(view.quitButton()->text(), QStringLiteral("Quit the app"));
    // There is no separate settings button, because the request button opens the settings when
    // access is still refused.
    for (QPushButton* button : view.findChildren<QPushButton*>())
        EXPECT_NE(button->text(), QStringLiteral("Open settings"));
    // Plain text keeps Qt from reading a label's text as markup.
    for (QLabel* label : view.findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST_F(ScreenAccessGateViewTest, TheButtonsRequestAndQuit)
{
    auto gate = makeGate();
    ScreenAccessGateView view(gate.get(), actions());
    // Access stays refused after the request, so this one click both asks and opens the settings.
    view.requestButton()->click();
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_EQ(quits, 0);
    view.quitButton()->click();
    EXPECT_EQ(quits, 1);
}

TEST_F(ScreenAccessGateViewTest, WithoutAKnownProgramThereIsNoRestart)
{
    auto gate = makeGate();
    ScreenAccessGateView view(gate.get(), actions(QString()));
    EXPECT_EQ(view.restartButton(), nullptr);
    for (QPushButton* button : view.findChildren<QPushButton*>())
        EXPECT_NE(button->text(), QStringLiteral("Restart the app"));
}

TEST_F(ScreenAccessGateViewTest, AFailedRestartStaysAndSaysSo)
{
    auto gate = makeGate();
    ScreenAccessGateView view(gate.get(), actions());
    view.resize(700, 640);
    // A child of a hidden window is not visible whatever its own state. Without show() the first
    // visibility check would prove nothing and the last one would fail.
    view.show();
    ASSERT_NE(view.restartButton(), nullptr);
    EXPECT_EQ(view.restartButton()->text(), QStringLiteral("Restart the app"));
    EXPECT_FALSE(view.restartFailureLabel()->isVisible());
    view.restartButton()->click();
    // The start was tried once and failed, so the running app must not quit: the user would be
    // left with no app at all.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(view.restartFailureLabel()->isVisible());
    EXPECT_EQ(view.restartFailureLabel()->text(),
        QStringLiteral("The app could not be restarted. Quit it and start it again."));
}

TEST_F(ScreenAccessGateViewTest, TheButtonsStackWhenTheRowDoesNotFit)
{
    auto gate = makeGate();
    ScreenAccessGateView view(gate.get(), actions());
    view.resize(800, 700);
    // Qt holds back resize events for a hidden widget, so the view is shown before the widths are
    // tried. Going from 800 to 240 and back checks that the stacked layout is undone as well.
    view.show();
    EXPECT_TRUE(view.buttonsInRow());
    view.resize(240, 900);
    EXPECT_FALSE(view.buttonsInRow());
    view.resize(800, 700);
    EXPECT_TRUE(view.buttonsInRow());
}

TEST_F(ScreenAccessGateViewTest, OutlivesItsGate)
{
    auto gate = makeGate();
    ScreenAccessGateView view(gate.get(), actions());
    // The view does not own the gate and must notice its end. gate() then gives null, and the
    // click makes no request.
    gate.reset();
    EXPECT_EQ(view.gate(), nullptr);
    view.requestButton()->click();
    EXPECT_EQ(requests, 0);
}

} // namespace
} // namespace tessary
