/*
 * Drives the model's screenshots from capture through the queue to the answer they are sent with.
 * Fake capturers, a fake panel and a fake window list append to one log, so a test can compare the
 * order of the steps as a list of words. A test calls build() first, then sets the results the
 * fakes will give, and runs the capture to its end on the event loop. A full-screen capture passes
 * through hiding, repeated window queries, the shot, queueing and restoring, in this order. The
 * later tests use a fake generator to see which images a request carries and what a context reset
 * leaves behind.
 */
#include "TessaryUI/Model/TessaryModelTestSupport.h"

#include "Async/ContinuousClock.h"
#include "Localization/Localizer.h"
#include "ScreenshotOCR/ScreenshotError.h"

#include <QBuffer>
#include <QImageReader>
#include <QTimer>

namespace tessary::test {
namespace {

// The limit of 8 is part of the text, and the tests fill the queue with exactly that many shots,
// so they all have to change together.
const QString kQueueFull = QStringLiteral("The queue is full (8 screenshots): send them or delete some.");

// Fake capturers and a fake hints panel that write what happens into one log.
class TessaryModelCaptureTest : public TessaryModelTest {
protected:
    void build() { build(Options()); }
    void build(Options options)
    {
        // Creates the model, so it must come before the setters below.
        TessaryModelTest::build(std::move(options));
        // Short times, so that even a wait that runs to its limit takes only milliseconds. The
        // test of that limit reads the values back from the model and does not repeat them.
        model->setCaptureWaitTiming({ 40ms, 5ms, 10ms });
        model->setRegionCapturer(
            [log = log, next = regionResult]() -> QCoro::Task<std::optional<Screenshot>> {
                log->append(QStringLiteral("region"));
                // Thrown inside the coroutine, so the error reaches the model where it awaits the
                // task. It is tested before the cancellation and wins if both are set.
                if (next->error)
                    std::rethrow_exception(next->error);
                if (next->cancel)
                    co_return std::nullopt;
                co_return test::shotNamed(QStringLiteral("Selected area"));
            });
        model->setFullScreenCapturer(
            [log = log, next = fullResult]() -> QCoro::Task<std::optional<Screenshot>> {
                // Logged before the gate, so a test can wait for this entry to know that a capture
                // is under way.
                log->append(QStringLiteral("full"));
                if (next->hold) {
                    // The test keeps its own copy of the gate, and firing that copy ends the wait
                    // here. The captures belong to the lambda and not to the coroutine's frame, so
                    // the stored capturer has to stay alive during the wait.
                    auto gate = *next->hold;
                    co_await gate.wait();
                }
                if (next->error)
                    std::rethrow_exception(next->error);
                if (next->cancel)
                    co_return std::nullopt;
                co_return test::shotNamed(QStringLiteral("Full screen"), 1200, 800);
            });
    }

    // The hints panel: hides window 42 and logs its restore.
    void installPanel(QList<qint64> numbers = { 42 })
    {
        // The result tells the model which windows must have left the screen before the shot and
        // what to call once it is over.
        model->setPrepareOverlayForCapture([log = log, numbers] {
            log->append(QStringLiteral("hide"));
            CaptureHide hide;
            hide.windowNumbers = numbers;
            hide.restore = [log] { log->append(QStringLiteral("restore")); };
            return hide;
        });
    }

    // Runs a full-screen capture with a panel (window 42): the messages it showed and the panel's
    // restore, in their order.
    QStringList messagesAndRestore()
    {
        // Shared and not a plain local, because the panel hook stays installed in the model after
        // this function has returned and would otherwise write to a dead list.
        auto order = std::make_shared<QStringList>();
        const QMetaObject::Connection messages = QObject::connect(model.get(), &TessaryModel::messageChanged,
            model.get(), [order](const QString& m) { order->append(QStringLiteral("message ") + m); });
        model->setPrepareOverlayForCapture([order] {
            CaptureHide hide;
            hide.windowNumbers = { 42 };
            hide.restore = [order] { order->append(QStringLiteral("restore")); };
            return hide;
        });
        runUntilDone(model->captureFullScreen(false));
        // Only the connection for messages ends here. A later capture in the same test still calls
        // the panel hook, which then writes to the list kept alive by its own pointer.
        QObject::disconnect(messages);
        return *order;
    }

    // The window list: the panel is still listed for the first `listedFor` queries.
    void installWindowList(int listedFor)
    {
        model->setOnScreenQuery([log = log, queries = queries, listedFor] {
            log->append(QStringLiteral("query"));
            ++*queries;
            // Window 7 has nothing to do with the panel and stays listed, so the model has to look
            // for the panel's number and cannot wait for an empty list.
            QSet<qint64> onScreen { 7 };
            // With 2, the first two queries still show window 42 and the third does not. With 0 it
            // is gone at the first query, and a negative number keeps it listed for good.
            if (listedFor < 0 || *queries <= listedFor)
                onScreen.insert(42);
            return onScreen;
        });
    }

    // Each capture runs to its end before the next starts, so the shots are queued in order, the
    // oldest first.
    void queue(int count)
    {
        for (int i = 0; i < count; ++i)
            runUntilDone(model->captureScreenshot());
    }

    // Read anew at each call, so a test may set the outcome after build() and change it between
    // two captures. The defaults mean success.
    struct RegionResult {
        bool cancel = false;
        std::exception_ptr error;
    };
    struct FullResult {
        bool cancel = false; // the user dismissed the desktop's dialog
        std::exception_ptr error;
        // When set, the capturer stops at this gate until the test fires it; when empty, it
        // answers without waiting.
        std::optional<async::OneShot<bool>> hold;
    };

    // Shared pointers, because the lambdas stored in the model keep copies of them and the test
    // still changes and reads the same objects.
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
    std::shared_ptr<int> queries = std::make_shared<int>(0);
    std::shared_ptr<RegionResult> regionResult = std::make_shared<RegionResult>();
    std::shared_ptr<FullResult> fullResult = std::make_shared<FullResult>();
};

// MARK: - The area capture

TEST_F(TessaryModelCaptureTest, AnAreaIsQueuedWithAThumbnailAndAStatus)
{
    build();
    // The model exists only after build(), and the spy has to be in place before the capture to
    // count its signal.
    QSignalSpy shots(model.get(), &TessaryModel::screenshotsChanged);
    runUntilDone(model->captureScreenshot());
    ASSERT_EQ(model->screenshots().size(), 1);
    EXPECT_EQ(model->screenshots().first().name, QStringLiteral("Selected area"));
    EXPECT_EQ(shots.count(), 1);
    EXPECT_EQ(model->message(), QStringLiteral("Screenshot added (1)."));
    // A shot is reported twice: briefly in the message line, and in the chat with the number
    // queued and how to send them.
    EXPECT_EQ(statusTexts(),
        QStringList { QStringLiteral("Screenshot added; queued: 1. Send all with \"Answer\".") });
    EXPECT_EQ(model->chatStatuses().first().kind, ChatStatus::Kind::info);
    EXPECT_EQ(model->attachedCount(), 1);
}

TEST_F(TessaryModelCaptureTest, TheSelectionMessageShowsWhileTheUserSelects)
{
    build();
    QStringList messages;
    QObject::connect(model.get(), &TessaryModel::messageChanged, model.get(),
        [&](const QString& m) { messages.append(m); });
    regionResult->cancel = true;
    runUntilDone(model->captureScreenshot());
    // The empty second message shows that a cancelled selection takes the prompt away and puts
    // nothing in its place. The chat hears nothing of it either.
    EXPECT_EQ(messages, (QStringList { QStringLiteral("Select a screen area"), QString() }));
    EXPECT_TRUE(model->screenshots().isEmpty());
    EXPECT_TRUE(model->chatStatuses().isEmpty());
}

TEST_F(TessaryModelCaptureTest, AFailedAreaCaptureShowsItsText)
{
    build();
    regionResult->error = std::make_exception_ptr(ScreenshotError::captureFailed());
    runUntilDone(model->captureScreenshot());
    EXPECT_EQ(model->message(), ScreenshotError::captureFailed().message());
    EXPECT_TRUE(model->screenshots().isEmpty());
}

TEST_F(TessaryModelCaptureTest, TheNinthShotIsRefusedWithTheQueueFullText)
{
    build();
    queue(8);
    ASSERT_EQ(model->screenshots().size(), 8);
    // A copy of the full queue, to show that the ninth shot neither joins it nor pushes out the
    // oldest one.
    const QList<Screenshot> before = model->screenshots();
    runUntilDone(model->captureScreenshot());
    EXPECT_EQ(model->screenshots(), before);
    EXPECT_EQ(model->message(), kQueueFull);
    EXPECT_EQ(model->chatStatuses().last().text, kQueueFull);
    EXPECT_EQ(model->chatStatuses().last().kind, ChatStatus::Kind::error);
}

struct RefusalCase {
    // Becomes part of the test's name, for which GoogleTest accepts only letters, digits and
    // underscores, and each name must differ.
    const char* name;
    bool fullScreen;
};

class TessaryModelCaptureRefusalTest : public TessaryModelCaptureTest,
                                       public ::testing::WithParamInterface<RefusalCase> { };

TEST_P(TessaryModelCaptureRefusalTest, WithoutPermissionNothingIsCaptured)
{
    build();
    installPanel();
    model->setScreenCaptureAllowed([] { return false; });
    if (GetParam().fullScreen)
        runUntilDone(model->captureFullScreen(false));
    else
        runUntilDone(model->captureScreenshot());
    EXPECT_EQ(model->message(), ScreenshotError::permissionDenied().message());
    // The permission is asked for before anything else happens: the panel was not hidden and
    // neither capturer ran.
    EXPECT_EQ(*log, QStringList {});
    EXPECT_FALSE(model->isCapturingFullScreen());
}

INSTANTIATE_TEST_SUITE_P(TessaryModel, TessaryModelCaptureRefusalTest,
    ::testing::Values(RefusalCase { "Area", false }, RefusalCase { "FullScreen", true }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TessaryModelCaptureTest, RemovingTheLastShotDropsTheNewestAndNothingWhenEmpty)
{
    build();
    QSignalSpy shots(model.get(), &TessaryModel::screenshotsChanged);
    // With an empty queue this must do nothing, not even announce a change.
    model->removeLastScreenshot();
    EXPECT_EQ(shots.count(), 0);

    queue(2);
    const QUuid oldest = model->screenshots().first().id;
    // Taken before the removal, which is silent: message and chat must stay as the captures left
    // them.
    const QString message = model->message();
    const qsizetype statuses = model->chatStatuses().size();
    model->removeLastScreenshot();
    ASSERT_EQ(model->screenshots().size(), 1);
    EXPECT_EQ(model->screenshots().first().id, oldest);
    EXPECT_EQ(model->message(), message);
    EXPECT_EQ(model->chatStatuses().size(), statuses);
}

// MARK: - The full-screen capture

TEST_F(TessaryModelCaptureTest, TheFullScreenWaitsForThePanelToLeaveAndRestoresItAfterwards)
{
    build();
    installPanel();
    installWindowList(2);
    QList<bool> capturing;
    QObject::connect(model.get(), &TessaryModel::isCapturingFullScreenChanged, model.get(),
        [&](bool c) { capturing.append(c); });
    runUntilDone(model->captureFullScreen(false));
    // Window 42 is listed for two queries, so the third finds it gone and the shot follows. The
    // restore comes last.
    EXPECT_EQ(*log, (QStringList { "hide", "query", "query", "query", "full", "restore" }));
    EXPECT_EQ(capturing, (QList<bool> { true, false }));
    ASSERT_EQ(model->screenshots().size(), 1);
    EXPECT_EQ(model->screenshots().first().name, QStringLiteral("Full screen"));
    EXPECT_EQ(model->message(), QStringLiteral("Screenshot added (1)."));
}

TEST_F(TessaryModelCaptureTest, TheRestoreFollowsTheQueueing)
{
    build();
    QStringList seen;
    // The lambdas refer to locals of the test, which is fine only because the capture is run to
    // its end before the test returns.
    model->setPrepareOverlayForCapture([&] {
        CaptureHide hide;
        hide.windowNumbers = { 42 };
        hide.restore
            = [&] { seen.append(QStringLiteral("restore with %1 queued").arg(model->screenshots().size())); };
        return hide;
    });
    installWindowList(0);
    runUntilDone(model->captureFullScreen(false));
    // One shot and not none: the panel comes back after the shot has joined the queue.
    EXPECT_EQ(seen, QStringList { QStringLiteral("restore with 1 queued") });
}

TEST_F(TessaryModelCaptureTest, AFailedFullScreenCaptureShowsItsTextAndStillRestores)
{
    build();
    installWindowList(0);
    fullResult->error = std::make_exception_ptr(ScreenshotError::captureFailed());
    // The error's text replaces the progress message before the panel returns, and a failed
    // capture must not leave the panel hidden.
    EXPECT_EQ(messagesAndRestore(),
        (QStringList { QStringLiteral("message Capturing the full screen…"),
            QStringLiteral("message ") + ScreenshotError::captureFailed().message(),
            QStringLiteral("restore") }));
    EXPECT_TRUE(model->isMessageAnError());
    EXPECT_TRUE(model->screenshots().isEmpty());
    EXPECT_FALSE(model->isCapturingFullScreen());

    // The next capture's message is no failure.
    fullResult->error = nullptr;
    runUntilDone(model->captureFullScreen(false));
    EXPECT_EQ(model->message(), QStringLiteral("Screenshot added (1)."));
    EXPECT_FALSE(model->isMessageAnError());
}

TEST_F(TessaryModelCaptureTest, AFullScreenCaptureCancelledInTheDesktopsDialogLeavesNoTextAndRestores)
{
    build();
    installWindowList(0);
    fullResult->cancel = true;
    // The second entry is an empty message: cancelling clears the progress text without calling it
    // a failure.
    EXPECT_EQ(messagesAndRestore(),
        (QStringList { QStringLiteral("message Capturing the full screen…"), QStringLiteral("message "),
            QStringLiteral("restore") }));
    EXPECT_TRUE(model->screenshots().isEmpty());
    EXPECT_TRUE(model->chatStatuses().isEmpty());
    EXPECT_FALSE(model->isCapturingFullScreen());
}

TEST_F(TessaryModelCaptureTest, AHiddenPanelIsNotWaitedFor)
{
    build();
    model->setPrepareOverlayForCapture([log = log] {
        log->append(QStringLiteral("hide"));
        return CaptureHide::none();
    });
    installWindowList(-1);
    runUntilDone(model->captureFullScreen(false));
    // The list would show window 42 for good, yet there is no query in the log: without windows to
    // wait for, the list is not asked at all.
    EXPECT_EQ(*log, (QStringList { "hide", "full" }));
    EXPECT_EQ(model->screenshots().size(), 1);
}

TEST_F(TessaryModelCaptureTest, WithoutAPanelTheCaptureFollowsAtOnce)
{
    build();
    installWindowList(-1);
    runUntilDone(model->captureFullScreen(false));
    // No hook is installed here, so besides the query the log lacks "hide" and "restore" too.
    EXPECT_EQ(*log, QStringList { "full" });
    EXPECT_EQ(model->screenshots().size(), 1);
}

TEST_F(TessaryModelCaptureTest, APanelThatNeverLeavesTheListIsWaitedForUpToTheLimit)
{
    build();
    installPanel();
    installWindowList(-1);
    const auto began = async::ContinuousClock::now();
    std::optional<async::ContinuousClock::time_point> captured;
    // Replaces the fixture's capturer to note the time of the shot, so "full" does not appear in
    // this test's log.
    model->setFullScreenCapturer([&]() -> QCoro::Task<std::optional<Screenshot>> {
        captured = async::ContinuousClock::now();
        co_return test::shotNamed(QStringLiteral("Full screen"));
    });
    runUntilDone(model->captureFullScreen(false));
    ASSERT_TRUE(captured);
    const TessaryModel::CaptureWaitTiming timing = model->captureWaitTiming();
    // Only a lower bound, since a busy machine can make the wait longer but not shorter. After the
    // limit has passed, the settling time is still added before the shot.
    EXPECT_GE(*captured - began, timing.limit + timing.settle);
    // More than one query shows that the list is asked repeatedly during the wait.
    EXPECT_GE(*queries, 2);
    EXPECT_EQ(log->last(), QStringLiteral("restore"));
    EXPECT_EQ(model->screenshots().size(), 1);
}

TEST_F(TessaryModelCaptureTest, TheEventLoopRunsDuringTheWait)
{
    build();
    installPanel();
    installWindowList(3);
    // A zero timer fires once the event loop gets control. If the wait blocked the thread, this
    // entry could not come between "hide" and "full".
    QTimer::singleShot(0, model.get(), [log = log] { log->append(QStringLiteral("other work")); });
    runUntilDone(model->captureFullScreen(false));
    const qsizetype other = log->indexOf(QStringLiteral("other work"));
    ASSERT_NE(other, -1);
    EXPECT_LT(other, log->indexOf(QStringLiteral("full")));
    EXPECT_GT(other, log->indexOf(QStringLiteral("hide")));
}

TEST_F(TessaryModelCaptureTest, ASecondFullScreenCaptureIsRefusedWhileOneRuns)
{
    build();
    installPanel();
    installWindowList(0);
    async::OneShot<bool> gate;
    fullResult->hold = gate;
    bool firstDone = false;
    // Captures nothing and takes what it needs as parameters, because parameters are copied into
    // the coroutine's frame and survive its suspension.
    auto first = [](QPointer<TessaryModel> m, bool* done) -> QCoro::Task<> {
        co_await m->captureFullScreen(false);
        *done = true;
    };
    auto running = first(model.get(), &firstDone);
    // The second capture must not start before the first has reached the gate, or there would be
    // nothing to collide with.
    ASSERT_TRUE(waitFor([&] { return log->contains(QStringLiteral("full")); }));
    EXPECT_TRUE(model->isCapturingFullScreen());

    runUntilDone(model->captureFullScreen(false));
    EXPECT_EQ(model->message(), QStringLiteral("A screenshot is already being taken."));
    // The second attempt is refused before it touches the panel, which is still hidden for the
    // first.
    EXPECT_EQ(log->count(QStringLiteral("hide")), 1);

    gate.fire(true);
    ASSERT_TRUE(waitFor([&] { return firstDone; }));
    EXPECT_FALSE(model->isCapturingFullScreen());
    EXPECT_EQ(model->screenshots().size(), 1);
    EXPECT_EQ(log->last(), QStringLiteral("restore"));
}

// MARK: - Sending the queue

TEST_F(TessaryModelCaptureTest, TheNewestShotsWithinTheLimitGoOutAndEveryShotLeavesANote)
{
    Options options;
    options.config.context.maxImages = 2;
    build(std::move(options));
    listenThroughDemo();
    // The demo's answer is the first stream and the first request. It is finished here, so the
    // answer with the shots is the second of both.
    finishAnswer(generator->streams.first());
    const QString lastLine = pipeline().transcript().last().id;

    queue(5);
    EXPECT_EQ(model->attachedCount(), 2);
    QList<QByteArray> queued;
    // The image data is copied before sending, because the queue is empty afterwards.
    for (const Screenshot& s : model->screenshots())
        queued.append(s.jpeg);

    model->answerLastUtterance();
    auto stream = awaitStream(2);
    ASSERT_TRUE(stream);
    ASSERT_EQ(generator->requests.size(), 2);
    const AnswerRequest& request = generator->requests.last();
    ASSERT_EQ(request.images.size(), 2);
    // Of the five shots only the last two fit the limit, at indexes 3 and 4, and they go out with
    // the older one first.
    EXPECT_EQ(request.images[0].data, queued[3]);
    EXPECT_EQ(request.images[1].data, queued[4]);
    EXPECT_EQ(request.images[0].mimeType, QStringLiteral("image/jpeg"));

    EXPECT_TRUE(model->screenshots().isEmpty());
    EXPECT_EQ(model->attachedCount(), 0);
    // Five notes for two images sent: the three shots left out of the request also leave the queue
    // and get a note.
    ASSERT_EQ(model->screenshotNotes().size(), 5);
    for (const ScreenshotNote& note : model->screenshotNotes()) {
        EXPECT_EQ(note.afterLineID, lastLine);
        EXPECT_EQ(note.name, QStringLiteral("Selected area"));
        QBuffer buffer;
        buffer.setData(note.thumbnail);
        QImageReader reader(&buffer);
        EXPECT_EQ(reader.size(), QSize(96, 64));
    }
    EXPECT_EQ(statusTexts().last(), QStringLiteral("Screenshots sent: 2. Generating the answer…"));

    // Notes and statuses follow the line in the order they arose.
    const QList<ChatItem> items = model->chatItems();
    qsizetype at = -1;
    for (qsizetype i = 0; i < items.size(); ++i)
        if (items[i].id() == lastLine)
            at = i;
    ASSERT_NE(at, -1);
    QStringList kinds;
    // What is neither a note nor a status counts as an answer, so a further transcript line after
    // this one would break the count of one below.
    for (qsizetype i = at + 1; i < items.size(); ++i)
        kinds.append(items[i].screenshot() ? QStringLiteral("note")
                : items[i].status()        ? QStringLiteral("status")
                                           : QStringLiteral("answer"));
    EXPECT_EQ(kinds.count(QStringLiteral("note")), 5);
    EXPECT_EQ(kinds.count(QStringLiteral("answer")), 1);
}

TEST_F(TessaryModelCaptureTest, AModelWithoutImagesNeverTakesTheQueue)
{
    Options options;
    options.config.llm.supportsImages = false;
    build(std::move(options));
    queue(8);
    EXPECT_EQ(model->attachedCount(), 0);
    model->answerLastUtterance();
    // Without any text to answer and without usable images the model gives a notice, sends no
    // request and keeps all eight shots.
    ASSERT_TRUE(waitFor([&] { return !pipeline().notice().isEmpty(); }));
    EXPECT_TRUE(
        pipeline().notice().startsWith(QStringLiteral("Screenshots exist but are not sent to the model")));
    EXPECT_EQ(model->screenshots().size(), 8);
    EXPECT_TRUE(generator->requests.isEmpty());

    // A typed question does not take them either.
    pipeline().ask(QStringLiteral("Anything?"), {}, false, {});
    // This is the first stream, since the attempt above produced none.
    ASSERT_TRUE(awaitStream(1));
    EXPECT_EQ(model->screenshots().size(), 8);
    EXPECT_TRUE(model->screenshotNotes().isEmpty());
}

TEST_F(TessaryModelCaptureTest, AContextResetLeavesNoNotesNoStatusesAndNoAnswers)
{
    build();
    listenThroughDemo();
    queue(3);
    model->postStatus(QStringLiteral("extra"), ChatStatus::Kind::info);
    // There has to be an answer before the reset, or finding none afterwards would prove nothing.
    ASSERT_FALSE(model->answerEntries().isEmpty());

    ASSERT_TRUE(runUntilDone(model->resetContext()));
    EXPECT_EQ(model->message(), QStringLiteral("Context reset."));
    EXPECT_TRUE(model->screenshots().isEmpty());
    EXPECT_TRUE(pipeline().transcript().isEmpty());
    EXPECT_TRUE(pipeline().questions().isEmpty());
    // The stopped answer reports nothing afterwards.
    ASSERT_TRUE(waitFor([&] { return !runner().isGenerating(); }));
    // Lets events that are still queued arrive, so that a late report from the stopped answer
    // would be seen by the checks below.
    spinFor(20ms);
    EXPECT_TRUE(model->screenshotNotes().isEmpty());
    EXPECT_TRUE(model->chatStatuses().isEmpty());
    EXPECT_TRUE(model->answerEntries().isEmpty());
}

TEST_F(TessaryModelCaptureTest, AContextResetDuringAnAnswerWithShotsReportsNothing)
{
    build();
    queue(2);
    model->answerLastUtterance();
    ASSERT_TRUE(awaitStream(1));
    // The shots have already turned into notes and the stream is left unfinished, so the reset
    // meets an answer that is still running.
    ASSERT_EQ(model->screenshotNotes().size(), 2);
    ASSERT_TRUE(runUntilDone(model->resetContext()));
    ASSERT_TRUE(waitFor([&] { return !runner().isGenerating(); }));
    spinFor(20ms);
    EXPECT_TRUE(model->screenshotNotes().isEmpty());
    EXPECT_TRUE(model->chatStatuses().isEmpty());
    EXPECT_TRUE(model->answerEntries().isEmpty());
}

} // namespace
} // namespace tessary::test
