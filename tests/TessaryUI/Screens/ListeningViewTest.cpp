/*
 * Checks the listening tab from its parts up: one source row, the permission lines, the whole tab
 * on a main model with one fake audio source, and last its keyboard shortcut in a real window.
 * State goes from the fake source through the pipeline and the model to the tab's controls and
 * sources panel, and clicks go the other way. In the tab tests buildWith creates model and view,
 * so it comes before any use of them. Stalls and start errors are set on the fake source before
 * listening starts.
 */
#include "TessaryUI/Model/TessaryModelTestSupport.h"

#include "Core/AudioSource.h"
#include "InterviewPipeline/Fakes.h"
#include "TessaryUI/Screens/ListeningView.h"

#include "TessaryUI/Style/LineLimitedLabel.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

namespace tessary::test {
namespace {

using Kind = SourceState::Kind;
using State = PermissionMonitor::State;

const QString kIdleLine = QStringLiteral("Nothing is listened to until the button is pressed.");
// The notice for an answer asked for with nothing to work on. The shortcut tests also use it as
// the sign that the answer action ran.
const QString kNothingToAnswer
    = QStringLiteral("No utterances or screenshots: start listening or capture a screen area.");
const QString kSystemAudioLine
    = QStringLiteral("System audio: recorded from the monitor of the default output; no permission needed.");

// MARK: - One source row

struct RowCase {
    const char* name;
    SourceState state;
    QString text;
    QColor circle;
    // A fraction from 0 to 1. Rows whose source is not running get a level above zero as well, to
    // show that the meter ignores it there.
    double level;
    // The level times 1000, so 0.37 gives 370, and 0 in any state but running.
    int meter; // of 1000
};

class SourceRowTest : public ::testing::TestWithParam<RowCase> { };

TEST_P(SourceRowTest, StateTextCircleAndMeter)
{
    const RowCase& c = GetParam();
    SourceStatus status(c.state);
    status.level = c.level;
    SourceRow row(AudioSourceKind::system, status);
    EXPECT_EQ(SourceRow::stateText(c.state), c.text);
    // Compares fullText(), the text before any cutting, since the label's text() may hold a
    // shortened version with line breaks.
    EXPECT_EQ(row.stateLabel()->fullText(), c.text);
    // The circle gets its colour through the Window role of its palette, so that is where the test
    // reads it.
    EXPECT_EQ(row.circle()->palette().color(QPalette::Window), c.circle);
    EXPECT_EQ(row.meter()->value(), c.meter);
    EXPECT_EQ(row.meter()->maximum(), 1000);
    EXPECT_EQ(row.titleLabel()->text(), QStringLiteral("System audio"));
    EXPECT_EQ(row.meter()->accessibleName(), QStringLiteral("Audio level: System audio"));
}

// The two failed rows differ in the flag given to failed(), which changes neither text nor colour:
// both read "error: " and the message, in red with an empty meter.
INSTANTIATE_TEST_SUITE_P(States, SourceRowTest,
    ::testing::Values(RowCase { "Off", SourceState::off(), QStringLiteral("disabled in the config"),
                          ViewStyle::gray(), 0.7, 0 },
        RowCase { "Idle", SourceState::idle(), QStringLiteral("not running"), ViewStyle::gray(), 0.7, 0 },
        RowCase {
            "Starting", SourceState::starting(), QStringLiteral("starting…"), ViewStyle::yellow(), 0.7, 0 },
        // The level as published, no scaling, only while running.
        RowCase {
            "Running", SourceState::running(), QStringLiteral("listening"), ViewStyle::green(), 0.37, 370 },
        RowCase { "RunningFull", SourceState::running(), QStringLiteral("listening"), ViewStyle::green(), 1.0,
            1000 },
        RowCase { "Stopped", SourceState::stopped(), QStringLiteral("stopped"), ViewStyle::gray(), 0.7, 0 },
        RowCase { "Failed", SourceState::failed(QStringLiteral("no monitor source"), false),
            QStringLiteral("error: no monitor source"), ViewStyle::red(), 0.7, 0 },
        RowCase { "FailedPermission", SourceState::failed(QStringLiteral("refused"), true),
            QStringLiteral("error: refused"), ViewStyle::red(), 0.2, 0 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourceRow, SpeakingIconAndRecognitionTextFollowTheStatus)
{
    SourceStatus status(SourceState::running());
    SourceRow row(AudioSourceKind::system, status);
    // The row is not shown in this test, so the hidden flag is checked rather than visibility.
    EXPECT_TRUE(row.speakingIcon()->isHidden());
    EXPECT_TRUE(row.recognitionLabel()->isHidden());

    status.speaking = true;
    status.sttStatus = QStringLiteral("connected");
    // Updates the existing row in place. Both extra parts must appear now and go again below, when
    // speaking turns false and the recognition status is reset.
    row.setStatus(status);
    EXPECT_FALSE(row.speakingIcon()->isHidden());
    EXPECT_EQ(row.speakingIcon()->toolTip(), QStringLiteral("Speaking"));
    EXPECT_FALSE(row.recognitionLabel()->isHidden());
    EXPECT_EQ(row.recognitionLabel()->text(), QStringLiteral("· recognition: connected"));

    status.speaking = false;
    status.sttStatus.reset();
    row.setStatus(status);
    EXPECT_TRUE(row.speakingIcon()->isHidden());
    EXPECT_TRUE(row.recognitionLabel()->isHidden());
}

TEST(SourceRow, ALongFailureIsCutAfterTwoLines)
{
    // 80 times "word " is 400 characters, far more than two lines can hold at the width of 420 set
    // below.
    SourceRow row(AudioSourceKind::system,
        SourceStatus(SourceState::failed(QStringLiteral("word ").repeated(80), false)));
    row.resize(420, 200);
    row.show();
    // Lets the layout give the label its final size. Before that, its height and width would say
    // nothing about the cut.
    QCoreApplication::processEvents();
    const QFontMetrics metrics(row.stateLabel()->font());
    EXPECT_LE(row.stateLabel()->height(), 2 * metrics.lineSpacing());
    // The second line ends in an ellipsis, and every line fits.
    const QStringList shown = row.stateLabel()->text().split(QLatin1Char('\n'));
    // The label breaks the text itself with newline characters, so splitting at them gives the
    // lines as drawn.
    ASSERT_EQ(shown.size(), 2);
    // 0x2026 is the single ellipsis character, not three dots.
    EXPECT_TRUE(shown[1].endsWith(QChar(0x2026)));
    for (const QString& line : shown)
        EXPECT_LE(metrics.horizontalAdvance(line), row.stateLabel()->contentsRect().width());
}

// MARK: - The permission block

struct PermissionCase {
    const char* name;
    bool systemAudio;
    State screen;
    // Compared as a whole list: the system audio line comes first, then the screen recording line.
    QList<SourcesPanel::PermissionLine> lines;
};

class PermissionRowsTest : public ::testing::TestWithParam<PermissionCase> { };

TEST_P(PermissionRowsTest, LinesInOrder)
{
    const PermissionCase& c = GetParam();
    // The backend is the one selected for the system the test runs on, so kSystemAudioLine has to
    // be the text that goes with it.
    EXPECT_EQ(SourcesPanel::permissionRows(
                  c.systemAudio, SystemAudioBackendSelector::selectForCurrentSystem(), c.screen),
        c.lines);
}

SourcesPanel::PermissionLine granted(const QString& text)
{
    return { QStringLiteral("checkmark.circle.fill"), ViewStyle::green(), text };
}
// Denied, not requested and restricted share this icon and colour, so the text alone tells them
// apart.
SourcesPanel::PermissionLine missing(const QString& text)
{
    return { QStringLiteral("exclamationmark.circle"), ViewStyle::orange(), text };
}

// Turning system audio off removes its line and leaves the screen recording line, which concerns
// screenshots and not sound.
INSTANTIATE_TEST_SUITE_P(Blocks, PermissionRowsTest,
    ::testing::Values(
        PermissionCase { "SystemAudioGranted", true, State::authorized,
            { granted(kSystemAudioLine),
                granted(QStringLiteral("Screen recording (area screenshots only): granted")) } },
        PermissionCase { "SystemAudioOff", false, State::authorized,
            { granted(QStringLiteral("Screen recording (area screenshots only): granted")) } },
        PermissionCase { "Denied", true, State::denied,
            { granted(kSystemAudioLine),
                missing(QStringLiteral("Screen recording (area screenshots only): not granted")) } },
        PermissionCase { "NotRequested", false, State::notDetermined,
            { missing(QStringLiteral("Screen recording (area screenshots only): not requested yet")) } },
        PermissionCase { "Restricted", false, State::restricted,
            { missing(QStringLiteral("Screen recording (area screenshots only): restricted by policy")) } }),
    [](const auto& info) { return std::string(info.param.name); });

// Every symbol the tab draws has an icon behind it; an unknown one would show nothing.
TEST(ListeningViewSymbols, EverySymbolDrawnIsKnown)
{
    // The list is kept by hand, so a symbol newly used by the tab has to be added here to be
    // covered. A failure prints the symbol's name.
    for (const char* symbol : { "checkmark.circle.fill", "exclamationmark.circle", "testtube.2", "waveform",
             "info.circle", "exclamationmark.triangle", "exclamationmark.triangle.fill" })
        EXPECT_FALSE(ViewStyle::iconName(QString::fromLatin1(symbol)).isEmpty()) << symbol;
}

// MARK: - The tab on a main model

AppConfig withProvider(std::optional<STTProvider> provider, bool systemAudio = true)
{
    AppConfig config = offlineConfig();
    if (provider) {
        STTConfig stt;
        stt.provider = *provider;
        config.stt = stt;
    } else {
        // Removes the speech recognition settings altogether, so none that came with
        // offlineConfig() remain. This is the case in which listening cannot start.
        config.stt.reset();
    }
    config.audio.system = systemAudio;
    return config;
}

class ListeningViewTest : public TessaryModelTest {
protected:
    void TearDown() override
    {
        // The view goes first because it refers to the model. Then whatever still waits in the
        // fake source is released, before the base class takes the model down.
        view.reset();
        source->releaseAll();
        TessaryModelTest::TearDown();
    }

    // The model over one fake system source.
    void buildWith(AppConfig config = offlineConfig())
    {
        Options options;
        options.config = std::move(config);
        // The test keeps its own share of the source, so it can open stalls while the pipeline is
        // using it.
        options.audio = InterviewPipeline::AudioSources { { AudioSourceKind::system, source } };
        build(std::move(options));
        view = std::make_unique<ListeningView>(*model);
    }
    ListenControls& controls() const { return *view->controls(); }
    SourcesPanel& panel() const { return *view->sources(); }
    // Shown lines and buttons, as the user sees them.
    static bool shown(const QWidget* widget) { return !widget->isHidden(); }
    bool waitForPhase(ListeningPhase phase)
    {
        return waitFor([&] { return pipeline().phase() == phase; });
    }
    QStringList permissionTexts() const
    {
        QStringList texts;
        for (const QLabel* label : panel().permissionLabels())
            texts.append(label->text());
        return texts;
    }

    std::shared_ptr<FakeAudioSource> source = std::make_shared<FakeAudioSource>(AudioSourceKind::system);
    std::unique_ptr<ListeningView> view;
};

TEST_F(ListeningViewTest, IdleOffersStartWithTheIdleLine)
{
    buildWith();
    EXPECT_TRUE(shown(controls().startButton()));
    EXPECT_TRUE(controls().startButton()->isEnabled());
    EXPECT_EQ(controls().startButton()->text(), QStringLiteral("Start listening"));
    EXPECT_EQ(controls().startButton()->objectName(), QStringLiteral("start-listening"));
    EXPECT_FALSE(shown(controls().stopListeningButton()));
    // Enabled although nothing is listened to, since an answer can be made from screenshots alone.
    EXPECT_TRUE(controls().answerButton()->isEnabled());
    EXPECT_FALSE(controls().stopAnswerButton()->isEnabled());
    EXPECT_EQ(controls().stopAnswerButton()->toolTip(),
        QStringLiteral("Stops answer generation; listening continues"));
    EXPECT_FALSE(shown(controls().reasonLine()));
    EXPECT_TRUE(shown(controls().idleLabel()));
    EXPECT_EQ(controls().idleLabel()->text(), kIdleLine);
    EXPECT_FALSE(shown(controls().noticeLine()));
}

TEST_F(ListeningViewTest, ButtonsAndIdleLineFollowEveryPhase)
{
    // Closed stalls hold the source inside its start and its stop, so the short starting and
    // stopping phases last until the test has looked at them.
    source->startStall.closed = true;
    source->stopStall.closed = true;
    buildWith();

    QTest::mouseClick(controls().startButton(), Qt::LeftButton);
    // No waiting: the click must put the pipeline into starting before it returns. Listening and
    // idle are reached later and are waited for.
    ASSERT_EQ(pipeline().phase(), ListeningPhase::starting);
    EXPECT_FALSE(shown(controls().startButton()));
    EXPECT_TRUE(shown(controls().stopListeningButton()));
    // Stop is available during the start already, so the user need not wait for a source that is
    // slow to open.
    EXPECT_TRUE(controls().stopListeningButton()->isEnabled());
    EXPECT_EQ(controls().stopListeningButton()->objectName(), QStringLiteral("stop-listening"));
    EXPECT_FALSE(shown(controls().idleLabel()));

    source->startStall.open();
    ASSERT_TRUE(waitForPhase(ListeningPhase::listening));
    EXPECT_TRUE(shown(controls().stopListeningButton()));
    EXPECT_FALSE(shown(controls().startButton()));
    EXPECT_FALSE(shown(controls().idleLabel()));

    QTest::mouseClick(controls().stopListeningButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForPhase(ListeningPhase::stopping));
    EXPECT_TRUE(shown(controls().startButton()));
    // While stopping, the start button is back but disabled, so no new start can be clicked before
    // the source has let go. The idle line waits for the idle phase as well.
    EXPECT_FALSE(controls().startButton()->isEnabled());
    EXPECT_FALSE(shown(controls().stopListeningButton()));
    EXPECT_FALSE(shown(controls().idleLabel()));

    source->stopStall.open();
    ASSERT_TRUE(waitForPhase(ListeningPhase::idle));
    EXPECT_TRUE(controls().startButton()->isEnabled());
    EXPECT_TRUE(shown(controls().idleLabel()));
}

TEST_F(ListeningViewTest, AnUnavailableStartShowsTheReasonInPlaceOfTheIdleLine)
{
    buildWith(withProvider(std::nullopt));
    const std::optional<QString> reason = pipeline().listeningUnavailableReason();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(shown(controls().reasonLine()));
    EXPECT_EQ(controls().reasonLabel()->text(), *reason);
    // Plain text keeps characters such as "<" in the reason from being read as markup.
    EXPECT_EQ(controls().reasonLabel()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(shown(controls().idleLabel()));
    EXPECT_FALSE(controls().startButton()->isEnabled());
    // A disabled button ignores the click, so the phase must still be idle.
    QTest::mouseClick(controls().startButton(), Qt::LeftButton);
    EXPECT_EQ(pipeline().phase(), ListeningPhase::idle);
}

TEST_F(ListeningViewTest, ThePipelinesNoticeIsShownAsIs)
{
    buildWith();
    QTest::mouseClick(controls().answerButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !pipeline().notice().isEmpty(); }));
    EXPECT_TRUE(shown(controls().noticeLine()));
    EXPECT_EQ(controls().noticeLabel()->text(), kNothingToAnswer);
    // The idle line stays: the notice is a line of its own.
    EXPECT_TRUE(shown(controls().idleLabel()));

    // A start clears the old notice at once; the check follows with no waiting.
    model->startListening();
    EXPECT_FALSE(shown(controls().noticeLine()));
}

struct BodyCase {
    const char* name;
    std::optional<STTProvider> provider;
    bool systemAudio;
    SourcesPanel::Body body;
    QStringList permissions;
};

// Uses WithParamInterface because ListeningViewTest already derives from testing::Test.
// TestWithParam would bring in that base a second time.
class ListeningViewBodyTest : public ListeningViewTest, public ::testing::WithParamInterface<BodyCase> { };

TEST_P(ListeningViewBodyTest, MockLinePermissionBlockOrNothing)
{
    const BodyCase& c = GetParam();
    buildWith(withProvider(c.provider, c.systemAudio));
    EXPECT_EQ(SourcesPanel::body(model->config()), c.body);
    EXPECT_EQ(shown(panel().mockLine()), c.body == SourcesPanel::Body::mockLine);
    EXPECT_EQ(shown(panel().permissionBlock()), c.body == SourcesPanel::Body::permissions);
    if (c.body == SourcesPanel::Body::permissions) {
        // Showing the view triggers the first permission refresh. Without it the screen line would
        // still read "not requested yet" and match none of the expected lists.
        view->show();
        EXPECT_EQ(permissionTexts(), c.permissions);
        view->hide();
    }
}

// The mock provider replaces the permission lines with its own line even with system audio on, and
// without a provider the panel shows neither. Deepgram and Soniox are treated alike.
INSTANTIATE_TEST_SUITE_P(Providers, ListeningViewBodyTest,
    ::testing::Values(BodyCase { "Mock", STTProvider::mock, true, SourcesPanel::Body::mockLine, {} },
        BodyCase { "Deepgram", STTProvider::deepgram, true, SourcesPanel::Body::permissions,
            { kSystemAudioLine, QStringLiteral("Screen recording (area screenshots only): granted") } },
        BodyCase { "DeepgramWithoutSystemAudio", STTProvider::deepgram, false,
            SourcesPanel::Body::permissions,
            { QStringLiteral("Screen recording (area screenshots only): granted") } },
        BodyCase { "Soniox", STTProvider::soniox, true, SourcesPanel::Body::permissions,
            { kSystemAudioLine, QStringLiteral("Screen recording (area screenshots only): granted") } },
        BodyCase { "NoStt", std::nullopt, true, SourcesPanel::Body::nothing, {} }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListeningViewTest, TheScreenStateShowsAfterTheFirstRefresh)
{
    buildWith(withProvider(STTProvider::deepgram));
    // Before any refresh the monitor has asked nothing yet.
    EXPECT_EQ(permissionTexts().last(),
        QStringLiteral("Screen recording (area screenshots only): not requested yet"));
    view->show();
    // No waiting after show(), so the first refresh has to finish within it.
    EXPECT_EQ(permissionTexts().last(), QStringLiteral("Screen recording (area screenshots only): granted"));
}

TEST_F(ListeningViewTest, AMissingSourceIsShownNotRunning)
{
    buildWith();
    // Accepts two starting points: the pipeline has no entry for the source, or it has one that is
    // idle. The row must look the same for both.
    ASSERT_FALSE(pipeline().sources().contains(AudioSourceKind::system)
        && pipeline().sources().value(AudioSourceKind::system).state.kind != Kind::idle);
    ASSERT_EQ(panel().rows().size(), 1);
    SourceRow* row = panel().rows().first();
    EXPECT_EQ(row->kind(), AudioSourceKind::system);
    EXPECT_EQ(row->stateLabel()->fullText(), QStringLiteral("not running"));
    EXPECT_EQ(row->meter()->value(), 0);
    EXPECT_EQ(row->circle()->palette().color(QPalette::Window), ViewStyle::gray());
}

TEST_F(ListeningViewTest, AFailedSourceShowsItsErrorAndItsIssue)
{
    // The fake source fails its start with this exception, which the pipeline turns into a failed
    // state for the row and an issue for the panel.
    source->startError = std::make_exception_ptr(AudioSourceError::permissionDenied());
    buildWith();
    model->startListening();
    ASSERT_TRUE(waitFor([&] { return !pipeline().issues().isEmpty(); }));
    const SourceStatus status = pipeline().sources().value(AudioSourceKind::system);
    ASSERT_EQ(status.state.kind, Kind::failed);
    SourceRow* row = panel().rows().first();
    EXPECT_EQ(row->stateLabel()->fullText(), QStringLiteral("error: ") + status.state.message);
    EXPECT_EQ(row->circle()->palette().color(QPalette::Window), ViewStyle::red());

    ASSERT_EQ(panel().issueBlocks().size(), pipeline().issues().size());
    const PipelineIssue& issue = pipeline().issues().first();
    ASSERT_TRUE(issue.hint);
    QStringList texts;
    for (const QLabel* label : panel().issueBlocks().first()->findChildren<QLabel*>()) {
        // Labels without text are skipped, leaving the headline "component: message" and the hint,
        // in that order.
        if (!label->text().isEmpty())
            texts.append(label->text());
    }
    EXPECT_EQ(texts, (QStringList { issue.component + QStringLiteral(": ") + issue.message, *issue.hint }));
    for (const QLabel* label : panel().issueBlocks().first()->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) {
            EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
    }
    // The block is named after the issue's component, so it can be found by it.
    EXPECT_EQ(panel().issueBlocks().first()->objectName(), issue.component);
}

TEST_F(ListeningViewTest, ChangesElsewhereKeepTheBlocksItHas)
{
    source->startError = std::make_exception_ptr(AudioSourceError::failed(QStringLiteral("gone")));
    buildWith(withProvider(STTProvider::deepgram));
    // Shown before the lists below are taken, so the first permission refresh, which changes the
    // lines, is already over.
    view->show();
    model->startListening();
    ASSERT_TRUE(waitFor([&] { return !pipeline().issues().isEmpty(); }));
    // Holds the widget pointers themselves, so equal lists later mean that no block was rebuilt,
    // not merely that the texts match.
    const QList<QLabel*> permissions = panel().permissionLabels();
    const QList<QWidget*> issues = panel().issueBlocks();
    ASSERT_FALSE(permissions.isEmpty());
    ASSERT_FALSE(issues.isEmpty());
    // A streamed token, a refresh with nothing new: the same widgets stay.
    emit model->changed();
    model->permissions()->refresh();
    EXPECT_EQ(panel().permissionLabels(), permissions);
    // Rebuilding the blocks at each change would drop text the user has selected in an issue,
    // since its labels allow selection by mouse.
    EXPECT_EQ(panel().issueBlocks(), issues);
}

TEST_F(ListeningViewTest, PermissionsRefreshAtShowOnEveryTickAndAtHide)
{
    buildWith(withProvider(STTProvider::deepgram));
    // Replaces the default of two seconds, so that several ticks fit into a short test.
    panel().setRefreshInterval(5ms);
    // The monitor emits changed at a refresh even if no permission changed, so the signal count
    // stands for the number of refreshes.
    QSignalSpy refreshes(model->permissions(), &PermissionMonitor::changed);
    view->show();
    EXPECT_EQ(refreshes.count(), 1);
    // One refresh from showing and at least two from the timer.
    ASSERT_TRUE(waitFor([&] { return refreshes.count() >= 3; }));

    view->hide();
    // Taken after hide() has returned, so a refresh made while hiding is already counted. The 30
    // ms that follow would hold about six ticks of 5 ms if the timer were still running.
    const qsizetype atHide = refreshes.count();
    spinFor(30ms);
    EXPECT_EQ(refreshes.count(), atHide);

    // A new appearance refreshes at once and ticks again.
    view->show();
    EXPECT_EQ(refreshes.count(), atHide + 1);
    ASSERT_TRUE(waitFor([&] { return refreshes.count() >= atHide + 3; }));
}

TEST_F(ListeningViewTest, TheRefreshPeriodIsTwoSecondsByDefault)
{
    buildWith();
    EXPECT_EQ(panel().refreshInterval(), 2000ms);
}

TEST_F(ListeningViewTest, StopAnswerIsOnWhileGeneratingAndReportsStoppedOnlyForJustSentScreenshots)
{
    buildWith();
    // Stands in for the area selection and returns a finished screenshot at once, so no user has
    // to draw an area.
    model->setRegionCapturer([]() -> QCoro::Task<std::optional<Screenshot>> {
        co_return test::shotNamed(QStringLiteral("Selected area"));
    });
    // The screenshot has to exist before the answer button is clicked: it is what the answer is
    // about, and the reason why stopping reports "Stopped."
    runUntilDone(model->captureScreenshot());
    QTest::mouseClick(controls().answerButton(), Qt::LeftButton);
    ASSERT_TRUE(awaitStream(1));
    ASSERT_TRUE(waitFor([&] { return controls().stopAnswerButton()->isEnabled(); }));
    QTest::mouseClick(controls().stopAnswerButton(), Qt::LeftButton);
    EXPECT_EQ(statusTexts().count(QStringLiteral("Stopped.")), 1);
    ASSERT_TRUE(waitFor([&] { return !controls().stopAnswerButton()->isEnabled(); }));

    // An answer to a typed question: stopping it adds no line.
    pipeline().ask(QStringLiteral("What is a goroutine?"), {}, false, {});
    ASSERT_TRUE(awaitStream(2));
    ASSERT_TRUE(waitFor([&] { return controls().stopAnswerButton()->isEnabled(); }));
    QTest::mouseClick(controls().stopAnswerButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !runner().isGenerating(); }));
    // Leaves time for a late status line to arrive. Without the wait, the next check could pass
    // just because it ran too early.
    spinFor(10ms);
    // The count covers the whole test, so it is still the one line from the first answer.
    EXPECT_EQ(statusTexts().count(QStringLiteral("Stopped.")), 1);
}

// MARK: - The shortcut

class ListeningViewShortcutTest : public ListeningViewTest {
protected:
    // The tab and a second page in one window, as the workspace stacks them.
    void showInWindow()
    {
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        pages = new QStackedWidget(window.get());
        layout->addWidget(pages);
        // The stacked widget takes over the tab and deletes it with the window. The view member is
        // null from here on, so the tests reach the tab through tab().
        pages->addWidget(view.release());
        other = new QLineEdit(pages);
        pages->addWidget(other);
        window->show();
        window->activateWindow();
        // Qt delivers shortcuts to the active window, so the test cannot go on before this one is
        // active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }
    void TearDown() override
    {
        // Deletes the tab along with the window while the model is still there. The base TearDown
        // then finds an empty view pointer, which is fine to reset.
        window.reset();
        ListeningViewTest::TearDown();
    }
    ListeningView* tab() const { return static_cast<ListeningView*>(pages->widget(0)); }
    void pressShortcut()
    {
        // The key goes to the widget that has the focus, as from a real keyboard, so where the
        // focus lies decides whether the shortcut is in reach.
        QWidget* focus = QApplication::focusWidget();
        ASSERT_TRUE(focus);
        QTest::keyClick(focus, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    }

    std::unique_ptr<QWidget> window;
    // Both pointers are plain because the window owns these widgets through the parent chain.
    QStackedWidget* pages = nullptr;
    QLineEdit* other = nullptr;
};

TEST_F(ListeningViewShortcutTest, CtrlShiftRAnswersWhileTheTabIsShownEvenIdle)
{
    buildWith();
    showInWindow();
    EXPECT_EQ(tab()->answerShortcut()->key(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    // Puts the focus inside the tab. The pipeline is idle with nothing captured, so the notice
    // below shows that the shortcut asked for an answer.
    tab()->controls()->answerButton()->setFocus();
    ASSERT_EQ(pipeline().phase(), ListeningPhase::idle);
    pressShortcut();
    ASSERT_TRUE(waitFor([&] { return pipeline().notice() == kNothingToAnswer; }));
}

TEST_F(ListeningViewShortcutTest, CtrlShiftRDoesNothingFromTheOtherTab)
{
    buildWith();
    showInWindow();
    // The tab stays in the same active window but on the hidden page, so the shortcut has to
    // depend on the page and not just on the window.
    pages->setCurrentWidget(other);
    other->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), other);
    pressShortcut();
    // An answer's notice may come with a delay, so the test gives it time before it concludes that
    // there is none.
    spinFor(20ms);
    EXPECT_TRUE(pipeline().notice().isEmpty());
}

} // namespace
} // namespace tessary::test
