/*
 * Drives the hints panel on a real model and checks what a user would meet: texts, visibility,
 * geometry, help and the calls its buttons make. A test calls build() for the model, makeView()
 * for the panel wired to the fixture's flags, bindings and counters, and showView() to let it
 * settle. It then changes the model, a flag or a binding, lets the event loop turn, and reads the
 * widgets. The panel redraws on the turn after a signal, so a read in the same turn still finds
 * the old state. Changes that need more than one turn, such as a streamed answer, a capture or a
 * stop, are polled with waitFor().
 */
#include "TessaryUI/Model/TessaryModelTestSupport.h"

#include "Overlay/OverlayCollapse.h"
#include "Overlay/OverlayResizeGrip.h"
#include "ScreenshotOCR/PortalPermissionStore.h"
#include "ScreenshotOCR/ScreenshotError.h"
#include "TessaryUI/Hints/CommandBlock.h"
#include "TessaryUI/Hints/HintsLayout.h"
#include "TessaryUI/Hints/HintsView.h"
#include "TessaryUI/Hints/HotkeysHintCard.h"
#include "TessaryUI/Hints/PopoverRow.h"
#include "TessaryUI/Hints/TranscriptList.h"
#include "TessaryUI/Style/LineLimitedLabel.h"
#include "TessaryUI/Style/OverlayTheme.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>
#include <QtMath>

#include <memory>

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::runUntilDone;
using test::spinFor;
using test::waitFor;

// Runs the events that are pending now, which is enough for an update the view has queued for
// itself. Work that passes through coroutines may need more turns and is awaited with waitFor()
// instead.
void nextTurn()
{
    QCoreApplication::processEvents();
}

// The view on a real model, with the panel's two flags and a table of bindings the test edits.
class HintsViewTest : public test::TessaryModelTest {
protected:
    // The view holds the raw model pointer and the addresses of the two flags, so it has to be
    // gone before the base class tears down.
    void TearDown() override
    {
        view.reset();
        TessaryModelTest::TearDown();
    }

    // Needs build() first, because the model pointer is taken here. Bindings changed before this
    // call are already in the view's first texts.
    void makeView()
    {
        // Looks the binding up at each call, so a later edit of the map is seen without a new
        // view. An action missing from the map gives nullopt, which the panel words in its own
        // way: the close help falls back to Ctrl+B, the full screen button shows a dash.
        HintsLayout::ShortcutFor shortcutFor = [this](OverlayHotkeyAction action) -> std::optional<QString> {
            const auto found = bindings.constFind(action);
            if (found == bindings.cend())
                return std::nullopt;
            return *found;
        };
        // The callbacks only count. A click on the collapse button, for instance, raises
        // collapseCalls and leaves the flag alone, so a test that wants the panel collapsed sets
        // the flag itself. The clock returns the fixture's now, so time stands still until a test
        // moves it.
        view = std::make_unique<HintsView>(
            model.get(), [this] { ++collapseCalls; }, [this] { ++closeCalls; }, &collapse, &clickThrough,
            shortcutFor, [this] { ++mainWindowCalls; }, [this] { ++clickThroughCalls; },
            HintsViewTiming { 0ms, [this] { return now; } });
        // A fixed starting size gives the layout checks known room: a reminder card of the full
        // 300 would leave 30 on either side of the 360.
        view->resize(360, 600);
    }

    // Shows the view and lets the layout settle.
    // Shown and settled: the model's own start-up signals may still arrive a few turns later on a busy
    // machine, and each marks the view stale again.
    void showView()
    {
        view->show();
        nextTurn();
        ASSERT_TRUE(waitFor([&] { return !view->isStale(); }));
    }

    // The row's child widgets from left to right. children() is in the order of the object tree,
    // not of the screen, hence the sort by x, which means something only after the row has been
    // laid out.
    QList<QWidget*> actionRowChildren() const
    {
        QList<QWidget*> children;
        // A layout is a child object as well; the cast drops it and keeps the widgets.
        for (QObject* child : view->actionRow()->children()) {
            if (auto* widget = qobject_cast<QWidget*>(child))
                children.append(widget);
        }
        std::sort(children.begin(), children.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
        return children;
    }

    // The view keeps the addresses of these two flags, so they must outlive it.
    OverlayCollapseState collapse;
    OverlayClickThroughState clickThrough;
    // A plain map that sends no signal: after an edit on a live view, call scheduleUpdate() and
    // let a turn pass, or the old shortcut stays in the help.
    QMap<OverlayHotkeyAction, QString> bindings { { OverlayHotkeyAction::toggleVisibility,
                                                      QStringLiteral("Ctrl+B") },
        { OverlayHotkeyAction::captureFullScreen, QStringLiteral("Ctrl+H") },
        { OverlayHotkeyAction::removeLastScreenshot, QStringLiteral("Ctrl+D") },
        { OverlayHotkeyAction::toggleListening, QStringLiteral("Ctrl+L") } };
    // Reads the rows of the popover that is open at this moment, and gives an empty list when
    // there is none. Check the size before indexing, and fetch the rows again after a close, since
    // the old pointers belong to the closed popover.
    QList<PopoverRow*> popoverRows() const
    {
        PopoverFrame* frame = view->settingsAnchor()->popover();
        return frame && frame->content() ? frame->content()->findChildren<PopoverRow*>()
                                         : QList<PopoverRow*>();
    }

    // Starts at the real time and then moves only when a test adds to it, so waits tied to the
    // view's clock pass without sleeping.
    async::ContinuousClock::time_point now = async::ContinuousClock::now();
    int collapseCalls = 0;
    int closeCalls = 0;
    int mainWindowCalls = 0;
    int clickThroughCalls = 0;
    // Declared last, so that even without TearDown() it would be destroyed before the flags,
    // bindings and counters it refers to.
    std::unique_ptr<HintsView> view;
};

// Expected twice for a config without stt: alone in the label, and after "Start unavailable: " in
// the toggle's help.
const QString kNoSttReason
    = QStringLiteral("The config has no stt section: only manual mode is available (type a question or use "
                     "the last utterance). Add "
                     "stt, for example provider \"deepgram\" or \"mock\", and restart the app.");

// MARK: - Collapsed and expanded

TEST_F(HintsViewTest, CollapsedShowsThePillAloneWithShowAndNoToasts)
{
    build();
    // The toast exists before the view does, so the view has to pick it up from the model's
    // present state and not from a later signal.
    model->toasts()->show(QStringLiteral("System audio"), QStringLiteral("Capture failed."));
    makeView();
    showView();
    ASSERT_NE(view->toastStack(), nullptr);
    EXPECT_TRUE(view->mainBlock()->isVisible());
    EXPECT_EQ(view->collapseButton()->text(), QStringLiteral("Hide"));
    EXPECT_EQ(view->collapseButton()->toolTip(), QStringLiteral("Collapse to a pill (Ctrl+B)"));

    collapse.setCollapsed(true);
    nextTurn();
    EXPECT_TRUE(view->pill()->isVisible());
    EXPECT_FALSE(view->mainBlock()->isVisible());
    // Collapsing removes the stack instead of hiding it, so the pointer must be fetched anew after
    // expanding. The toast itself stays with the model, which is why one card is back at the end.
    EXPECT_EQ(view->toastStack(), nullptr);
    EXPECT_EQ(view->collapseButton()->text(), QStringLiteral("Show"));
    // The help names Ctrl+B whatever the binding.
    bindings[OverlayHotkeyAction::toggleVisibility] = QStringLiteral("Ctrl+Alt+J");
    // The edited map cannot announce itself, so the update is asked for by hand.
    view->scheduleUpdate();
    nextTurn();
    EXPECT_EQ(view->collapseButton()->toolTip(), QStringLiteral("Expand the window (Ctrl+B)"));
    // The pill sits at the top: the collapsed window is a strip.
    EXPECT_EQ(view->pill()->y(), 8);

    view->collapseButton()->click();
    EXPECT_EQ(collapseCalls, 1);
    collapse.setCollapsed(false);
    nextTurn();
    EXPECT_TRUE(view->mainBlock()->isVisible());
    ASSERT_NE(view->toastStack(), nullptr);
    EXPECT_EQ(view->toastStack()->cards().size(), 1);
}

// MARK: - Updates on the next turn

TEST_F(HintsViewTest, SignalsMarkTheViewStaleAndOneUpdateFollowsOnTheNextTurn)
{
    build();
    makeView();
    showView();
    ASSERT_FALSE(view->isStale());
    ASSERT_FALSE(view->clickThroughBadge()->isVisible());

    // Three changes in one turn, one of them setting a value the flag already has. They may only
    // mark the view stale; the single turn below must then be enough to show them together.
    clickThrough.setEnabled(true);
    collapse.setCollapsed(false);
    model->setFollowTranscript(false);
    EXPECT_TRUE(view->isStale());
    EXPECT_FALSE(view->clickThroughBadge()->isVisible()) << "updated inside the signal";
    nextTurn();
    EXPECT_FALSE(view->isStale());
    EXPECT_TRUE(view->clickThroughBadge()->isVisible());
    EXPECT_FALSE(view->feed()->follow());
}

// Follows one answer from the question to the feed: the pipeline opens a stream, the test feeds it
// a token, and the feed's last item must carry the text while both spinners run.
TEST_F(HintsViewTest, AStreamedAnswerReachesTheFeedAndBothSpinnersShow)
{
    build();
    makeView();
    showView();
    EXPECT_FALSE(view->pillSpinner()->isVisible());
    pipeline().ask(QStringLiteral("What is a monad?"), {}, false, {});
    // A token can be sent only once the pipeline has opened its stream, so the test waits for the
    // first one; null means that none came.
    auto stream = awaitStream(1);
    ASSERT_NE(stream, nullptr);
    stream->yield(AnswerEvent::token(QStringLiteral("A monoid in the category")));
    // The token crosses several turns before the feed has it. An empty feed, or a last item that
    // is not an answer, just means to keep waiting.
    ASSERT_TRUE(waitFor([&] {
        const QList<ChatItem> items = view->feed()->lines();
        return !items.isEmpty() && items.last().answer()
            && items.last().answer()->text.startsWith(QStringLiteral("A monoid"));
    }));
    EXPECT_TRUE(view->pillSpinner()->isVisible());
    EXPECT_TRUE(view->statusSpinner()->isVisible());
    EXPECT_EQ(view->pillSpinner()->toolTip(), QStringLiteral("Generating the answer…"));
    EXPECT_EQ(view->statusLabel()->fullText(), model->status());
    finishAnswer(stream);
    // A hidden spinner alone could belong to a view that still has an update due, so the wait asks
    // for a settled view as well.
    ASSERT_TRUE(waitFor([&] { return !view->isStale() && !view->pillSpinner()->isVisible(); }));
    EXPECT_FALSE(view->statusSpinner()->isVisible());
}

// A capture's failure as the panel shows it: its sentence in the status line, and a command it asks the
// user to run in a block of its own, whole and copied exactly.
struct CaptureFailureCase {
    const char* name;
    ScreenshotError error;
    QString line; // the status line's text
    QString command; // the block's; empty: no block
};

// googletest finds this overload by the argument's type and prints the case's name in place of the
// object's raw bytes.
void PrintTo(const CaptureFailureCase& c, std::ostream* out)
{
    *out << c.name;
}

// Adds only the parameter: each case runs with a fresh fixture, so the capturer and the status of
// one do not reach the next.
class HintsViewCaptureFailureTest : public HintsViewTest,
                                    public ::testing::WithParamInterface<CaptureFailureCase> { };

TEST_P(HintsViewCaptureFailureTest, TheSentenceIsTheLineAndTheCommandIsWholeAndCopied)
{
    const CaptureFailureCase& c = GetParam();
    build();
    // The co_return after the throw is not reached, but it makes the lambda a coroutine. Without
    // it the error would be thrown at the call itself and not from the awaited task. The error is
    // captured by value and lives in the lambda object, not in the coroutine's frame.
    model->setFullScreenCapturer([error = c.error]() -> QCoro::Task<std::optional<Screenshot>> {
        throw error;
        co_return std::nullopt;
    });
    makeView();
    showView();
    // A known text first, so that finding the command in the clipboard later proves the click put
    // it there.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    runUntilDone(model->captureFullScreen(false));
    LineLimitedLabel* label = view->statusLabel();
    CommandBlock* block = view->statusCommand();
    // The model has the failure before the view has drawn it, so both conditions are needed. On a
    // timeout the text that was there instead is printed.
    ASSERT_TRUE(waitFor([&] { return !view->isStale() && label->fullText() == c.line; }))
        << label->fullText().toStdString();
    // fullText() is compared above and would match even for a shortened display, so the cut is
    // checked separately.
    EXPECT_FALSE(label->isCut()) << "the sentence fits the line's two lines";
    EXPECT_EQ(label->palette().color(QPalette::WindowText), OverlayTheme::textPrimary)
        << "a failure reads clearly";
    EXPECT_EQ(block->isVisible(), !c.command.isEmpty());
    // A failure without a command has no block to lay out or copy, so its case ends here.
    if (c.command.isEmpty())
        return;

    EXPECT_EQ(block->command(), c.command);
    EXPECT_EQ(block->textView()->toPlainText(), c.command);
    // Laid out: every line of the command has its room, inside the panel.
    auto laidOut = [block] { return block->height() == block->heightForWidth(block->width()); };
    // The block's height depends on how the command wraps at the given width, and the layout may
    // need a few turns to reach that height.
    ASSERT_TRUE(waitFor(laidOut));
    QTextEdit* text = block->textView();
    // The document's height is fractional and is rounded up: 33.2 needs 34 pixels, and 33 would
    // clip the last line.
    EXPECT_GE(text->height(), qCeil(text->document()->size().height())) << "a line of the command is cut off";
    // The block's bottom edge, taken into the view's coordinates, must not lie below the view.
    EXPECT_LE(block->mapTo(view.get(), QPoint(0, block->height())).y(), view->height());

    QTest::mouseClick(block->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.command);
    EXPECT_EQ(block->copyButton()->text(), QStringLiteral("Copied"));
    // Walks from the focused widget up through its parents, so focus in the block's button or text
    // counts as focus in the block. With nothing focused the loop does not run.
    for (QWidget* focus = view->window()->focusWidget(); focus; focus = focus->parentWidget())
        EXPECT_NE(focus, block) << "the block took the focus";

    // A capture that ends without a failure takes the command away with the failure.
    model->setFullScreenCapturer([]() -> QCoro::Task<std::optional<Screenshot>> { co_return std::nullopt; });
    // An empty result without a throw is a capture that did not fail. The same block must then
    // hide, not just lose its text.
    runUntilDone(model->captureFullScreen(false));
    ASSERT_TRUE(waitFor([&] { return !view->isStale() && !block->isVisible(); }));
}

// The expected command comes from the same function that builds the real one, so the case checks
// that the panel shows it unchanged and not how it is worded.
QString forgetHost()
{
    return PortalPermissionStore::forgetCommand(QString());
}

// Two failures carry a command and the third has none. The second uses an ID with a quote in it,
// so the command must pass through display and clipboard with its quoting intact. The last
// function names each test after its case; googletest wants such names unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Failures, HintsViewCaptureFailureTest,
    ::testing::Values(
        CaptureFailureCase { "storedRefusal", ScreenshotError::refusedEarlier(QString()),
            QStringLiteral(
                "The desktop refused screenshots for this program earlier. To be asked again, run:"),
            forgetHost() },
        CaptureFailureCase { "refusedInTheDialogForAQuotedID",
            ScreenshotError::refusedInDialog(QStringLiteral("it's mine")),
            QStringLiteral(
                "Screenshots were refused in the desktop's dialog, and it keeps that answer. To be "
                "asked again, run:"),
            PortalPermissionStore::forgetCommand(QStringLiteral("it's mine")) },
        CaptureFailureCase { "failedWithoutADialog",
            ScreenshotError::failedWithoutDialog(QStringLiteral("~/Pictures")),
            ScreenshotError::failedWithoutDialog(QStringLiteral("~/Pictures")).message(), QString() }),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: - The listening toggle

TEST_F(HintsViewTest, TheToggleStartsAndStopsAndItsIconFollowsThePhase)
{
    build();
    makeView();
    showView();
    HintsListenToggle* toggle = view->listenToggle();
    EXPECT_EQ(toggle->symbol(), QStringLiteral("play.fill"));
    EXPECT_TRUE(toggle->isEnabled());
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Start (Ctrl+L)"));
    EXPECT_EQ(toggle->objectName(), QStringLiteral("pill-toggle-listening"));

    QTest::mouseClick(toggle, Qt::LeftButton);
    // Listening has begun by the time the click returns, while the icon waits for the next turn
    // like the rest of the view.
    EXPECT_TRUE(pipeline().isListening());
    nextTurn();
    EXPECT_EQ(toggle->symbol(), QStringLiteral("pause.fill"));
    EXPECT_EQ(toggle->toolTip(), QStringLiteral("Pause (Ctrl+L)"));

    QTest::mouseClick(toggle, Qt::LeftButton);
    // Stopping takes a number of turns, unlike starting. The phase is awaited first and then the
    // icon, which follows it.
    ASSERT_TRUE(waitFor([&] { return pipeline().phase() == ListeningPhase::idle; }));
    ASSERT_TRUE(waitFor([&] { return toggle->symbol() == QStringLiteral("play.fill"); }));
}

TEST_F(HintsViewTest, WithoutSpeechToTextTheToggleIsDisabledAndTheReasonIsTheFirstNotice)
{
    Options options;
    // The config must be changed before build(), which takes the options over.
    options.config.stt = std::nullopt;
    build(std::move(options));
    makeView();
    showView();
    EXPECT_FALSE(view->listenToggle()->isEnabled());
    EXPECT_EQ(view->listenToggle()->symbol(), QStringLiteral("play.fill"));
    EXPECT_EQ(view->listenToggle()->toolTip(), QStringLiteral("Start unavailable: ") + kNoSttReason);
    EXPECT_TRUE(view->unavailableLabel()->isVisible());
    EXPECT_EQ(view->unavailableLabel()->text(), kNoSttReason);
    // The reason has a label of its own, so the label for passing notices stays hidden.
    EXPECT_FALSE(view->noticeLabel()->isVisible());
    // A click on a disabled toggle does nothing.
    QTest::mouseClick(view->listenToggle(), Qt::LeftButton);
    EXPECT_EQ(pipeline().phase(), ListeningPhase::idle);
}

// Uses toggles on their own, without a model or a view. A progress of 1.0 means that no fade is
// running: at 0ms a change is complete at once, at 200ms it starts below 1.0 and climbs back.
TEST_F(HintsViewTest, TheIconCrossFadesOnlyWhenAFadeIsSet)
{
    HintsListenToggle instant(0ms);
    instant.show();
    instant.setSymbol(QStringLiteral("play.fill"));
    instant.setSymbol(QStringLiteral("pause.fill"));
    EXPECT_EQ(instant.fadeProgress(), 1.0);

    HintsListenToggle fading(200ms);
    fading.setSymbol(QStringLiteral("play.fill")); // the first icon comes without a fade
    fading.show();
    EXPECT_EQ(fading.fadeProgress(), 1.0);
    fading.setSymbol(QStringLiteral("pause.fill"));
    EXPECT_LT(fading.fadeProgress(), 1.0);
    // The new name is reported from the start of the fade, so a caller does not have to wait for
    // the picture.
    EXPECT_EQ(fading.symbol(), QStringLiteral("pause.fill"));
    ASSERT_TRUE(waitFor([&] { return fading.fadeProgress() == 1.0; }));
}

// MARK: - Notices

TEST_F(HintsViewTest, ThePipelineNoticeShowsAsIs)
{
    build();
    makeView();
    showView();
    EXPECT_FALSE(view->noticeLabel()->isVisible());
    EXPECT_FALSE(view->errorLabel()->isVisible());
    // With no utterances and no screenshots there is nothing to answer, and the pipeline says so
    // in a notice.
    model->answerLastUtterance();
    ASSERT_TRUE(waitFor([&] { return view->noticeLabel()->isVisible(); }));
    EXPECT_EQ(view->noticeLabel()->text(),
        QStringLiteral("No utterances or screenshots: start listening or capture a screen area."));
    // Plain text keeps a notice with angle brackets or ampersands from being read as markup.
    EXPECT_EQ(view->noticeLabel()->textFormat(), Qt::PlainText);
}

// The panel's own line comes first, above the pipeline's, and goes with its cause.
TEST_F(HintsViewTest, ThePanelsOwnNoticeShowsAboveThePipelinesAndGoes)
{
    build();
    makeView();
    showView();
    model->setPanelNotice(HintsLayout::desktopQuestionNotice());
    ASSERT_TRUE(waitFor([&] { return view->noticeLabel()->isVisible(); }));
    EXPECT_EQ(view->noticeLabel()->text(), HintsLayout::desktopQuestionNotice());

    model->answerLastUtterance();
    // The two notices share one label and are joined by a line break, so the break is the sign
    // that both are present, and its absence below that one has gone.
    ASSERT_TRUE(waitFor([&] { return view->noticeLabel()->text().contains(u'\n'); }));
    EXPECT_EQ(view->noticeLabel()->text(),
        HintsLayout::desktopQuestionNotice()
            + QStringLiteral("\nNo utterances or screenshots: start listening or capture a screen area."));

    // Clears the panel's line alone; the pipeline's notice has to survive it.
    model->setPanelNotice(std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !view->noticeLabel()->text().contains(u'\n'); }));
    EXPECT_EQ(view->noticeLabel()->text(),
        QStringLiteral("No utterances or screenshots: start listening or capture a screen area."));
}

// MARK: - The close help and the action row

TEST_F(HintsViewTest, TheCloseHelpNamesTheBindingAndFallsBackToCtrlB)
{
    build();
    // Set before the view is made, and the help is read without showing the view or letting a turn
    // pass: the constructor must already have filled it in.
    bindings[OverlayHotkeyAction::toggleVisibility] = QStringLiteral("Ctrl+Alt+H");
    makeView();
    EXPECT_TRUE(
        view->closeButton()->toolTip().contains(QStringLiteral("(to a pill) or Ctrl+Alt+H. To bring")));
    bindings.remove(OverlayHotkeyAction::toggleVisibility);
    view->scheduleUpdate();
    nextTurn();
    EXPECT_TRUE(view->closeButton()->toolTip().contains(QStringLiteral("(to a pill) or Ctrl+B. To bring")));
    view->closeButton()->click();
    EXPECT_EQ(closeCalls, 1);
}

TEST_F(HintsViewTest, TheActionRowHoldsTwoButtonsAndOneSeparator)
{
    build();
    makeView();
    showView();
    // Sorted by x, hence the need for a shown and settled view.
    const QList<QWidget*> children = actionRowChildren();
    // An assertion that stops the test, because the indexing below relies on three entries.
    ASSERT_EQ(children.size(), 3);
    auto* area = qobject_cast<QToolButton*>(children[0]);
    auto* separator = qobject_cast<QLabel*>(children[1]);
    auto* full = qobject_cast<QToolButton*>(children[2]);
    ASSERT_TRUE(area && separator && full);
    EXPECT_EQ(area->objectName(), QStringLiteral("capture-region"));
    EXPECT_EQ(area->text(), QStringLiteral("Capture area"));
    EXPECT_EQ(separator->text(), QStringLiteral("·"));
    EXPECT_EQ(full->objectName(), QStringLiteral("capture-full-screen"));
    EXPECT_EQ(full->text(), QStringLiteral("Capture full screen"));
    EXPECT_TRUE(full->toolTip().endsWith(QStringLiteral("send with \"Answer\" (Ctrl+H)")));
    bindings.remove(OverlayHotkeyAction::captureFullScreen);
    view->scheduleUpdate();
    nextTurn();
    EXPECT_TRUE(full->toolTip().endsWith(QStringLiteral("send with \"Answer\" (—)")));
}

// MARK: - Screenshots

TEST_F(HintsViewTest, CaptureAreaQueuesAShotAndAnUndecodableOneStillCounts)
{
    build();
    int calls = 0;
    // The first call gives a real picture and later ones bytes that do not decode. The counter is
    // a local captured by reference, so the captures must finish before the test body ends.
    model->setRegionCapturer([&calls]() -> QCoro::Task<std::optional<Screenshot>> {
        ++calls;
        Screenshot shot;
        if (calls == 1) {
            shot = test::shotNamed(QStringLiteral("Selected area"));
        } else {
            shot.id = QUuid::createUuid();
            shot.name = QStringLiteral("Broken");
            shot.jpeg = QByteArray("not a jpeg");
        }
        co_return shot;
    });
    makeView();
    showView();
    EXPECT_FALSE(view->screenshotStrip()->isVisible());

    auto* area = view->actionRow()->findChild<QToolButton*>(QStringLiteral("capture-region"));
    ASSERT_NE(area, nullptr);
    area->click();
    ASSERT_TRUE(waitFor([&] { return view->thumbnails().size() == 1; }));
    // Clicked only after the first shot has arrived, so the two captures do not overlap and their
    // order in the strip is certain.
    area->click();
    ASSERT_TRUE(waitFor([&] { return view->thumbnails().size() == 2; }));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(view->screenshotStrip()->isVisible());
    EXPECT_TRUE(view->thumbnails()[0]->isVisible());
    EXPECT_EQ(view->thumbnails()[0]->accessibleName(), QStringLiteral("Selected area"));
    EXPECT_EQ(view->thumbnails()[0]->height(), 44);
    // The undecodable shot keeps its place in the list but shows no picture, so the strip displays
    // one thumbnail while the caption says 2.
    EXPECT_FALSE(view->thumbnails()[1]->isVisible());
    EXPECT_EQ(view->screenshotCaption()->text(), HintsLayout::screenshotCaption(2, model->attachedCount()));
    EXPECT_TRUE(view->screenshotCaption()->text().startsWith(QStringLiteral("Screenshots: 2, ")));
}

// Gives the model only a full screen capturer of the test's own, so a count of 1 shows that this
// button reaches that one.
TEST_F(HintsViewTest, CaptureFullScreenQueuesTheWholeScreen)
{
    build();
    int calls = 0;
    model->setFullScreenCapturer([&calls]() -> QCoro::Task<std::optional<Screenshot>> {
        ++calls;
        co_return test::shotNamed(QStringLiteral("Full screen"));
    });
    makeView();
    showView();
    auto* full = view->actionRow()->findChild<QToolButton*>(QStringLiteral("capture-full-screen"));
    ASSERT_NE(full, nullptr);
    full->click();
    ASSERT_TRUE(waitFor([&] { return view->thumbnails().size() == 1; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(view->thumbnails()[0]->accessibleName(), QStringLiteral("Full screen"));
}

// MARK: - The popover's closing counter

TEST_F(HintsViewTest, TheCountAtFirstShowClosesNothingAndLaterRaisesClose)
{
    build();
    makeView();
    HintsCommands* commands = model->hintsCommands();
    // The counter has already moved when the view first appears. That value is the starting point
    // and must not count as a request to close; only the raise after the popover opens does.
    commands->raise(); // before the first show: the value current then
    showView();
    view->setSettingsShown(true);
    nextTurn();
    EXPECT_TRUE(view->settingsShown());
    EXPECT_NE(view->settingsAnchor()->popover(), nullptr);

    commands->raise();
    // Read without a turn in between: closing does not wait for the view's next update.
    EXPECT_FALSE(view->settingsShown());
    EXPECT_EQ(view->settingsAnchor()->popover(), nullptr);

    // A raise while closed changes nothing; a later hide and show does not make a second listener.
    QSignalSpy changes(view.get(), &HintsView::settingsShownChanged);
    view->hide();
    view->show();
    commands->raise();
    EXPECT_FALSE(view->settingsShown());
    // The flag was already false, so a raise must not announce a change that did not take place.
    EXPECT_EQ(changes.size(), 0);
}

TEST_F(HintsViewTest, TheSettingsButtonInvertsTheFlag)
{
    build();
    makeView();
    showView();
    EXPECT_FALSE(view->settingsShown());
    view->settingsButton()->click();
    nextTurn();
    EXPECT_TRUE(view->settingsShown());
    EXPECT_EQ(view->settingsButton()->toolTip(), QStringLiteral("Settings"));
}

TEST_F(HintsViewTest, ThePopoverHoldsTheThreeRowsAndEachClosesItFirst)
{
    build();
    makeView();
    showView();
    view->settingsButton()->click();
    nextTurn();
    ASSERT_NE(view->settingsAnchor()->popover(), nullptr);
    QList<PopoverRow*> rows = popoverRows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0]->title(), QStringLiteral("New task (reset context)"));
    EXPECT_EQ(rows[0]->systemImage(), QStringLiteral("arrow.counterclockwise"));
    EXPECT_EQ(rows[1]->title(), QStringLiteral("Click-through"));
    EXPECT_EQ(rows[1]->systemImage(), QStringLiteral("cursorarrow.click"));
    EXPECT_EQ(rows[2]->title(), QStringLiteral("Open main window"));
    EXPECT_EQ(rows[2]->systemImage(), QStringLiteral("macwindow"));

    rows[1]->click();
    // The flag and the popover are checked right after the click, with no turn between, so the row
    // must close the popover as part of the click.
    EXPECT_FALSE(view->settingsShown());
    EXPECT_EQ(view->settingsAnchor()->popover(), nullptr);
    EXPECT_EQ(clickThroughCalls, 1);

    // The clock stands still by itself, so without this step no time would have passed since the
    // close and the next click would fall inside the guard.
    now += 400ms; // past the reopening guard
    view->settingsButton()->click();
    nextTurn();
    ASSERT_NE(view->settingsAnchor()->popover(), nullptr);
    // The rows are fetched again, because those in the list above went with the first popover.
    popoverRows()[2]->click();
    EXPECT_FALSE(view->settingsShown());
    EXPECT_EQ(mainWindowCalls, 1);

    // Resetting empties the queue, in a task of its own.
    model->setRegionCapturer([]() -> QCoro::Task<std::optional<Screenshot>> {
        co_return test::shotNamed(QStringLiteral("Selected area"));
    });
    // Puts one shot in the queue first, so that the empty queue at the end is the work of the
    // reset.
    test::runUntilDone(model->captureScreenshot());
    ASSERT_EQ(model->screenshots().size(), 1);
    now += 400ms;
    view->settingsButton()->click();
    nextTurn();
    ASSERT_NE(view->settingsAnchor()->popover(), nullptr);
    popoverRows()[0]->click();
    EXPECT_FALSE(view->settingsShown());
    EXPECT_TRUE(waitFor([&] { return model->screenshots().isEmpty(); }));
}

TEST_F(HintsViewTest, AnOpenPopoverFollowsClickThroughInPlaceAndIgnoresOtherChanges)
{
    build();
    makeView();
    showView();
    view->setSettingsShown(true);
    nextTurn();
    PopoverFrame* frame = view->settingsAnchor()->popover();
    ASSERT_NE(frame, nullptr);
    // Kept to compare by address: the same pointer after an unrelated change means the content was
    // not rebuilt.
    QWidget* content = frame->content();

    // A streamed token or any other model change leaves the popover's rows alone.
    model->setFollowTranscript(false);
    nextTurn();
    EXPECT_EQ(frame->content(), content);

    clickThrough.setEnabled(true);
    nextTurn();
    EXPECT_EQ(view->settingsAnchor()->popover(), frame) << "closed and reopened";
    // The frame must be the same, but its rows are looked up anew and not taken from before the
    // change.
    ASSERT_EQ(popoverRows().size(), 3);
    EXPECT_EQ(popoverRows()[1]->title(), QStringLiteral("Do not click through"));
}

TEST_F(HintsViewTest, ARaiseOfTheCounterClosesAnOpenPopover)
{
    build();
    makeView();
    showView();
    view->settingsButton()->click();
    nextTurn();
    ASSERT_NE(view->settingsAnchor()->popover(), nullptr);
    model->hintsCommands()->raise();
    EXPECT_FALSE(view->settingsShown());
    EXPECT_EQ(view->settingsAnchor()->popover(), nullptr);
}

// MARK: - Click-through

TEST_F(HintsViewTest, ClickThroughShowsTheBadgeAlsoCollapsed)
{
    build();
    makeView();
    showView();
    clickThrough.setEnabled(true);
    // Both flags change before one turn. The main block is hidden when collapsed, so a visible
    // badge cannot be inside it.
    collapse.setCollapsed(true);
    nextTurn();
    EXPECT_TRUE(view->clickThroughBadge()->isVisible());
    EXPECT_EQ(
        view->clickThroughBadge()->text(), QStringLiteral("click-through · off: the \"Hints window\" menu"));
    clickThrough.setEnabled(false);
    nextTurn();
    EXPECT_FALSE(view->clickThroughBadge()->isVisible());
}

TEST_F(HintsViewTest, TheReminderHidesWhileClickThroughOrCollapsedAndComesBack)
{
    build();
    makeView();
    showView();
    EXPECT_EQ(view->hintCard(), nullptr);
    model->setHotkeysHintVisible(true);
    nextTurn();
    ASSERT_NE(view->hintCard(), nullptr);
    EXPECT_TRUE(view->hintCard()->isVisible());
    // Centred, within 300 and 12 from the edges.
    const QRect card = view->hintCard()->geometry();
    EXPECT_LE(card.width(), 300);
    EXPECT_GE(card.left(), 12);
    // Whole pixels allow a difference of one. In a view 360 wide a card of 300 at x 30 has its
    // centre at 179, the same as the view's; an odd remainder shifts it by one.
    EXPECT_NEAR(card.center().x(), view->rect().center().x(), 1);

    // The model's flag stays set throughout. The view merely leaves the card out, so it returns
    // when click-through ends with no new request to the model.
    clickThrough.setEnabled(true);
    nextTurn();
    EXPECT_EQ(view->hintCard(), nullptr);
    EXPECT_TRUE(view->clickThroughBadge()->isVisible());
    clickThrough.setEnabled(false);
    nextTurn();
    ASSERT_NE(view->hintCard(), nullptr);

    collapse.setCollapsed(true);
    nextTurn();
    EXPECT_EQ(view->hintCard(), nullptr);
    collapse.setCollapsed(false);
    nextTurn();
    ASSERT_NE(view->hintCard(), nullptr);

    // The card is taken from the view again, since it was removed in between. Unlike the two flags
    // above, this button clears the model's own flag, so the reminder is dismissed and not just
    // held back.
    view->hintCard()->gotIt()->click();
    nextTurn();
    EXPECT_EQ(view->hintCard(), nullptr);
    EXPECT_FALSE(model->hotkeysHintVisible());
}

// MARK: - The grips

TEST_F(HintsViewTest, TheGripsLieOnTheMainBlocksEdgesWithTheirHelp)
{
    build();
    makeView();
    showView();
    const QList<OverlayResizeGrip*> grips = view->grips();
    ASSERT_EQ(grips.size(), 3);
    // rect() starts at 0, 0, and the grips' geometry is in the same coordinates because they are
    // placed within the block.
    const QRect block = view->mainBlock()->rect();
    // The side grips are 48 shorter than the edge they lie on, so a block that has not been laid
    // out would give them no usable length.
    ASSERT_GT(block.height(), 100);
    EXPECT_EQ(grips[0]->axes(), OverlayResizeGrip::Axes(OverlayResizeGrip::Axis::horizontal));
    // For a block 360 wide and 500 high this is x 352, y 24, 8 wide and 452 high: the strip stops
    // 24 short of both corners.
    EXPECT_EQ(grips[0]->geometry(), QRect(block.width() - 8, 24, 8, block.height() - 48));
    EXPECT_EQ(grips[0]->toolTip(), QStringLiteral("Drag to change the window width"));
    EXPECT_EQ(grips[1]->axes(), OverlayResizeGrip::Axes(OverlayResizeGrip::Axis::vertical));
    EXPECT_EQ(grips[1]->geometry(), QRect(24, block.height() - 8, block.width() - 48, 8));
    EXPECT_EQ(grips[1]->toolTip(), QStringLiteral("Drag to change the window height"));
    EXPECT_EQ(grips[2]->axes(), OverlayResizeGrip::Axes(OverlayResizeGrip::Axis::both));
    EXPECT_TRUE(grips[2]->showsMark());
    EXPECT_FALSE(grips[0]->showsMark());
    // In the same 360 by 500 block the corner grip starts at 338, 478. The side strips end at 476
    // and 336, so the three grips do not overlap and a press belongs to one of them.
    EXPECT_EQ(grips[2]->geometry(), QRect(block.width() - 22, block.height() - 22, 22, 22));
    EXPECT_EQ(grips[2]->toolTip(), QStringLiteral("Drag to resize the window"));
    // Outside the block's layout: they follow its size.
    view->resize(420, 640);
    nextTurn();
    // Compared with the block's rectangle as it is now, not the one saved before the resize.
    EXPECT_EQ(grips[2]->geometry().bottomRight(), view->mainBlock()->rect().bottomRight());
}

} // namespace
} // namespace tessary
