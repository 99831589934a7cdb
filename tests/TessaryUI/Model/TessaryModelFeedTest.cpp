/*
 * Drives the model through its pipeline with answer streams that the tests feed by hand, and
 * checks what ends up in the feed: answer entries, status lines and toasts. A typical test builds
 * the model, asks a question, takes the stream by its running number starting at 1, yields events
 * into it and lets the event loop run until the model shows the result. Screenshots have to be
 * queued before the answer is requested, since the status report depends on them. The toast tests
 * skip the streams and hand lists of issues straight to the model, then compare what stays on
 * screen.
 */
#include "TessaryUI/Model/TessaryModelTestSupport.h"

#include "Core/AnswerError.h"
#include "Localization/Localizer.h"

namespace tessary::test {
namespace {

using State = AnswerEntry::State;

class TessaryModelFeedTest : public TessaryModelTest {
protected:
    // Goes to the pipeline and not through the model, so an entry can appear only because the
    // model follows the runner.
    void ask(const QString& question) { pipeline().ask(question, {}, false, {}); }

    // The index must exist. Entries run from oldest to newest, so 0 is the oldest one still kept.
    const AnswerEntry& entry(qsizetype index) const { return model->answerEntries().at(index); }

    // Waits for the model to show `text` in the newest entry.
    bool shows(const QString& text)
    {
        // Compares the whole text gathered so far, not the last token. The empty check comes first
        // because last() needs at least one entry.
        return waitFor(
            [&] { return !model->answerEntries().isEmpty() && model->answerEntries().last().text == text; });
    }

    // Queues `count` screenshots through the area capture.
    void queue(int count)
    {
        // The lambda captures nothing on purpose of lifetime: captures of a coroutine lambda live
        // in the lambda object, not in the coroutine frame, and could be gone when the coroutine
        // resumes.
        model->setRegionCapturer([]() -> QCoro::Task<std::optional<Screenshot>> {
            co_return test::shotNamed(QStringLiteral("Selected area"));
        });
        // Each capture runs to its end before the next one starts, so the shots are queued one
        // after another.
        for (int i = 0; i < count; ++i)
            runUntilDone(model->captureScreenshot());
    }
};

// MARK: - Answer entries

TEST_F(TessaryModelFeedTest, TheStreamedAnswerIsMirroredIntoOneEntry)
{
    build();
    // Attached before the question is asked, so that the signal for the entry's creation is
    // counted too.
    QSignalSpy entries(model.get(), &TessaryModel::answerEntriesChanged);
    ask(QStringLiteral("What is a goroutine?"));
    auto stream = awaitStream(1);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(waitFor([&] {
        return model->answerEntries().size() == 1 && entry(0).status == QStringLiteral("Getting the answer…");
    }));
    // Gives surplus signals time to arrive. Without this pause the exact count below could pass
    // too early.
    spinFor(5ms);
    // Made once, then changed once for the status: the runner's other notifications changed nothing.
    EXPECT_EQ(entries.count(), 2);
    EXPECT_EQ(entry(0).text, QString());
    EXPECT_EQ(entry(0).state, State::streaming());
    EXPECT_EQ(entry(0).afterLineID, std::nullopt);
    EXPECT_EQ(entry(0).seq, 1);

    stream->yield(AnswerEvent::token(QStringLiteral("A goroutine ")));
    ASSERT_TRUE(shows(QStringLiteral("A goroutine ")));
    spinFor(5ms);
    EXPECT_EQ(entries.count(), 3); // one token, one change
    stream->yield(AnswerEvent::token(QStringLiteral("is a light thread.")));
    ASSERT_TRUE(shows(QStringLiteral("A goroutine is a light thread.")));
    EXPECT_EQ(entry(0).state, State::streaming());

    finishAnswer(stream);
    ASSERT_EQ(model->answerEntries().size(), 1);
    EXPECT_EQ(entry(0).state, State::done());
    EXPECT_EQ(entry(0).status, QStringLiteral("Done"));
    EXPECT_FALSE(entry(0).truncated);

    const QList<ChatItem> items = model->chatItems();
    ASSERT_EQ(items.size(), 1);
    // The id is built from the entry's UUID. QUuid prints lower-case hex, so an entry 3f2a… has
    // the item id answer-3F2A…, without braces.
    EXPECT_EQ(
        items[0].id(), QStringLiteral("answer-") + entry(0).id.toString(QUuid::WithoutBraces).toUpper());
}

TEST_F(TessaryModelFeedTest, AnUnchangedRunnerGivesNoChangeSignal)
{
    build();
    ask(QStringLiteral("Why channels?"));
    auto stream = awaitStream(1);
    ASSERT_TRUE(stream);
    stream->yield(AnswerEvent::token(QStringLiteral("Because.")));
    ASSERT_TRUE(shows(QStringLiteral("Because.")));
    spinFor(5ms);

    // The spies are attached only after the token has settled, while the stream is still open.
    // What they count can then come only from the two direct sync calls.
    QSignalSpy entries(model.get(), &TessaryModel::answerEntriesChanged);
    QSignalSpy changed(model.get(), &TessaryModel::changed);
    // A copy of the list, so it keeps the earlier state even if the model changes its own.
    const QList<AnswerEntry> before = model->answerEntries();
    model->syncAnswer();
    model->syncAnswer();
    EXPECT_EQ(entries.count(), 0);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(model->answerEntries(), before);
}

TEST_F(TessaryModelFeedTest, ATruncatedAnswerEndsDoneAndMarked)
{
    build();
    ask(QStringLiteral("Tell me everything."));
    auto stream = awaitStream(1);
    ASSERT_TRUE(stream);
    stream->yield(AnswerEvent::token(QStringLiteral("Well")));
    // The flag given with the done event is what marks the entry as truncated. It still counts as
    // a finished answer, not as an error.
    stream->yield(AnswerEvent::done(QStringLiteral("length"), true));
    stream->finish();
    ASSERT_TRUE(waitFor([&] { return !runner().isGenerating(); }));
    spinFor(5ms);
    EXPECT_EQ(entry(0).state, State::done());
    EXPECT_TRUE(entry(0).truncated);
    EXPECT_EQ(entry(0).status, runner().status());
}

TEST_F(TessaryModelFeedTest, AFailedAnswerEndsInTheErrorState)
{
    build();
    ask(QStringLiteral("Anything?"));
    auto stream = awaitStream(1);
    ASSERT_TRUE(stream);
    stream->yield(AnswerEvent::error(
        AnswerError(AnswerError::Kind::provider, std::nullopt, QStringLiteral("The model is down"))));
    stream->finish();
    ASSERT_TRUE(waitFor([&] { return !runner().isGenerating(); }));
    spinFor(5ms);
    // The provider's message is carried inside the state, while the status text is just the word
    // Error.
    EXPECT_EQ(entry(0).state, State::error(QStringLiteral("The model is down")));
    EXPECT_EQ(entry(0).status, QStringLiteral("Error"));
}

TEST_F(TessaryModelFeedTest, AStoppedAnswerEndsStopped)
{
    build();
    ask(QStringLiteral("Anything?"));
    auto stream = awaitStream(1);
    ASSERT_TRUE(stream);
    stream->yield(AnswerEvent::token(QStringLiteral("Half")));
    ASSERT_TRUE(shows(QStringLiteral("Half")));
    // Stopping ends the generation but keeps the text received so far, here "Half".
    model->stopAnswer();
    ASSERT_TRUE(waitFor([&] { return !runner().isGenerating(); }));
    spinFor(5ms);
    EXPECT_EQ(runner().status(), QStringLiteral("Stopped"));
    EXPECT_EQ(entry(0).state, State::stopped());
    EXPECT_EQ(entry(0).text, QStringLiteral("Half"));
    // No screenshots went with it: no status line.
    EXPECT_TRUE(model->chatStatuses().isEmpty());
}

TEST_F(TessaryModelFeedTest, ANewAnswerStopsTheCardOfTheOneStillStreaming)
{
    build();
    ask(QStringLiteral("First?"));
    auto first = awaitStream(1);
    ASSERT_TRUE(first);
    first->yield(AnswerEvent::token(QStringLiteral("One")));
    ASSERT_TRUE(shows(QStringLiteral("One")));

    ask(QStringLiteral("Second?"));
    auto second = awaitStream(2);
    ASSERT_TRUE(second);
    ASSERT_TRUE(waitFor([&] { return model->answerEntries().size() == 2; }));
    // The first stream was never finished. Asking again is enough to stop its entry, which keeps
    // its partial text while the new entry starts empty.
    EXPECT_EQ(entry(0).state, State::stopped());
    EXPECT_EQ(entry(0).text, QStringLiteral("One"));
    EXPECT_EQ(entry(1).state, State::streaming());
    EXPECT_EQ(entry(1).text, QString());
    EXPECT_GT(entry(1).seq, entry(0).seq);

    second->yield(AnswerEvent::token(QStringLiteral("Two")));
    ASSERT_TRUE(shows(QStringLiteral("Two")));
    // The superseded answer's late tokens change nothing.
    first->yield(AnswerEvent::token(QStringLiteral(" late")));
    // There is no condition to wait for when nothing should happen, so the event loop simply runs
    // for a while before the check.
    spinFor(10ms);
    EXPECT_EQ(entry(0).text, QStringLiteral("One"));
    EXPECT_EQ(entry(0).state, State::stopped());
}

TEST_F(TessaryModelFeedTest, AnAnswerBegunBeforeAnyLineKeepsNoAnchor)
{
    build();
    ask(QStringLiteral("Before anything?"));
    auto stream = awaitStream(1);
    ASSERT_TRUE(stream);
    // Lines arrive before the first token.
    model->startListening();
    ASSERT_TRUE(waitFor([&] { return !pipeline().transcript().isEmpty(); }));
    stream->yield(AnswerEvent::token(QStringLiteral("Early")));
    // Looks at entry 0 directly, because shows() reads the newest entry and this test is about the
    // first.
    ASSERT_TRUE(waitFor(
        [&] { return !model->answerEntries().isEmpty() && entry(0).text == QStringLiteral("Early"); }));
    // The anchor is fixed when the answer begins. Lines that arrive before the first token must
    // not move it, or the answer would jump below them in the feed.
    EXPECT_EQ(entry(0).afterLineID, std::nullopt);
    const QList<ChatItem> items = model->chatItems();
    ASSERT_FALSE(items.isEmpty());
    // answer() gives null for an item of another kind, so this also proves that the first item is
    // an answer.
    ASSERT_NE(items[0].answer(), nullptr);
    EXPECT_EQ(items[0].answer()->text, QStringLiteral("Early"));
}

TEST_F(TessaryModelFeedTest, AnAnswerFollowsTheLineThatWasLastWhenItBegan)
{
    build();
    listenThroughDemo(); // the demo's question is answered on its own
    // The demo's own answer uses stream 1 and entry 0. That is why the question asked below is
    // awaited as stream 2 and read as entry 1.
    finishAnswer(generator->streams.first());
    // Read before asking, since the anchor is expected to be the line that is last at that moment.
    const QString lastLine = pipeline().transcript().last().id;

    ask(QStringLiteral("And then?"));
    auto stream = awaitStream(2);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(waitFor([&] { return model->answerEntries().size() == 2; }));
    EXPECT_EQ(entry(1).afterLineID, lastLine);
    const QList<ChatItem> items = model->chatItems();
    ASSERT_FALSE(items.isEmpty());
    ASSERT_NE(items.last().answer(), nullptr);
    EXPECT_EQ(items.last().answer()->id, entry(1).id);
}

TEST_F(TessaryModelFeedTest, TheFiftyFirstEntryDropsTheOldest)
{
    build();
    // The questions are asked without waiting in between, so each one supersedes the answer before
    // it.
    for (int i = 0; i < 51; ++i)
        ask(QStringLiteral("Question %1?").arg(i));
    ASSERT_TRUE(awaitStream(51));
    spinFor(10ms);
    // Of the entries numbered 1 to 51 the first is dropped, leaving 2 to 51, which is 50 entries.
    // Sequence numbers are not reused or shifted when an entry goes.
    ASSERT_EQ(model->answerEntries().size(), TessaryModel::feedLimit);
    EXPECT_EQ(entry(0).seq, 2);
    EXPECT_EQ(model->answerEntries().last().seq, 51);
    // Stops one short of the end, because the newest entry is the one still streaming.
    for (qsizetype i = 0; i + 1 < model->answerEntries().size(); ++i)
        EXPECT_EQ(entry(i).state, State::stopped()) << i;
    EXPECT_EQ(model->answerEntries().last().state, State::streaming());
}

TEST_F(TessaryModelFeedTest, ClearingAnswersLeavesTheCurrentGenerationWithoutAnEntry)
{
    build();
    ask(QStringLiteral("Cleared?"));
    auto stream = awaitStream(1);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(waitFor([&] { return model->answerEntries().size() == 1; }));
    // Removes the entry but leaves the generation running, so the runner goes on collecting text.
    model->clearAnswers();
    stream->yield(AnswerEvent::token(QStringLiteral("Still streaming")));
    ASSERT_TRUE(waitFor([&] { return runner().answer() == QStringLiteral("Still streaming"); }));
    spinFor(5ms);
    // A later token must not bring the entry back: the model has to remember that this generation
    // was cleared, not merely notice that it has no entry.
    EXPECT_TRUE(model->answerEntries().isEmpty());

    // The next answer gets its entry again.
    ask(QStringLiteral("Next?"));
    ASSERT_TRUE(awaitStream(2));
    EXPECT_TRUE(waitFor([&] { return model->answerEntries().size() == 1; }));
}

// MARK: - Status lines

TEST_F(TessaryModelFeedTest, AStatusBeforeAnyLineStaysAtTheHeadOfTheFeed)
{
    build();
    model->postStatus(QStringLiteral("Early"), ChatStatus::Kind::info);
    // With no line in the transcript there is nothing to anchor to, and an item without an anchor
    // is placed ahead of the lines that come later.
    EXPECT_EQ(model->chatStatuses().first().afterLineID, std::nullopt);
    listenThroughDemo();
    model->postStatus(QStringLiteral("Late"), ChatStatus::Kind::success);
    EXPECT_EQ(model->chatStatuses().last().afterLineID, pipeline().transcript().last().id);

    const QList<ChatItem> items = model->chatItems();
    ASSERT_GE(items.size(), 5);
    ASSERT_NE(items.first().status(), nullptr);
    EXPECT_EQ(items.first().status()->text, QStringLiteral("Early"));
    ASSERT_NE(items.last().status(), nullptr);
    EXPECT_EQ(items.last().status()->text, QStringLiteral("Late"));
}

TEST_F(TessaryModelFeedTest, TheFiftyFirstStatusDropsTheOldest)
{
    build();
    QSignalSpy statuses(model.get(), &TessaryModel::chatStatusesChanged);
    // Counts from 1 so that text and sequence number agree: s51 has number 51, and after the drop
    // s2 is the oldest.
    for (int i = 1; i <= 51; ++i)
        model->postStatus(QStringLiteral("s%1").arg(i), ChatStatus::Kind::info);
    // One signal for each post. The last post both adds s51 and drops s1, yet still signals once.
    EXPECT_EQ(statuses.count(), 51);
    ASSERT_EQ(model->chatStatuses().size(), TessaryModel::feedLimit);
    EXPECT_EQ(model->chatStatuses().first().text, QStringLiteral("s2"));
    EXPECT_EQ(model->chatStatuses().last().text, QStringLiteral("s51"));
    EXPECT_EQ(model->chatStatuses().last().seq, 51);
}

// MARK: - The report of an answer that took screenshots

TEST_F(TessaryModelFeedTest, AnAnswerWithScreenshotsReportsDone)
{
    build();
    queue(1);
    // Asks through the model, unlike ask(). The screenshot queued above goes with this answer,
    // which is what brings on the status lines.
    model->answerLastUtterance();
    auto stream = awaitStream(1);
    ASSERT_TRUE(stream);
    EXPECT_EQ(statusTexts().last(), QStringLiteral("Screenshots sent: 1. Generating the answer…"));
    finishAnswer(stream);
    EXPECT_EQ(statusTexts().last(), QStringLiteral("Done."));
    EXPECT_EQ(model->chatStatuses().last().kind, ChatStatus::Kind::success);
}

TEST_F(TessaryModelFeedTest, AFailedAnswerWithScreenshotsReportsTheRunnersError)
{
    build();
    queue(1);
    model->answerLastUtterance();
    auto stream = awaitStream(1);
    ASSERT_TRUE(stream);
    stream->yield(AnswerEvent::error(
        AnswerError(AnswerError::Kind::provider, std::nullopt, QStringLiteral("The model is down"))));
    stream->finish();
    // Waits for the status line itself rather than for the runner to stop, since the report may
    // follow the end of the generation.
    ASSERT_TRUE(waitFor([&] { return statusTexts().last().startsWith(QStringLiteral("Error")); }));
    EXPECT_EQ(statusTexts().last(), QStringLiteral("Error: The model is down"));
    EXPECT_EQ(model->chatStatuses().last().kind, ChatStatus::Kind::error);
}

TEST_F(TessaryModelFeedTest, AnAnswerWithScreenshotsStoppedByTheUserReportsStoppedOnce)
{
    build();
    queue(1);
    model->answerLastUtterance();
    auto stream = awaitStream(1);
    ASSERT_TRUE(stream);
    model->stopAnswer();
    // Checked before the event loop runs again: the line has to be there as soon as stopAnswer()
    // returns.
    EXPECT_EQ(statusTexts().last(), QStringLiteral("Stopped."));
    ASSERT_TRUE(waitFor([&] { return !runner().isGenerating(); }));
    spinFor(10ms);
    // The generation ends only after the stop was reported. That end must not add a second line.
    EXPECT_EQ(statusTexts().count(QStringLiteral("Stopped.")), 1);
    EXPECT_EQ(statusTexts().last(), QStringLiteral("Stopped."));
    EXPECT_EQ(model->chatStatuses().last().kind, ChatStatus::Kind::error);
}

TEST_F(TessaryModelFeedTest, TheReportWaitsWhileANewerAnswerRuns)
{
    build();
    queue(1);
    model->answerLastUtterance();
    auto shots = awaitStream(1);
    ASSERT_TRUE(shots);
    // The moment the answer ends, a new one begins, before the report is read.
    bool asked = false;
    QObject::connect(&runner(), &AnswerRunner::isGeneratingChanged, model.get(), [&](bool generating) {
        // The follow-up question also ends and signals false again. The flag keeps that from
        // starting yet another question, and it is set before asking so that a signal raised
        // during the call finds it set.
        if (!generating && !asked) {
            asked = true;
            ask(QStringLiteral("Next?"));
        }
    });
    shots->yield(AnswerEvent::done(QStringLiteral("stop"), false));
    shots->finish();
    ASSERT_TRUE(waitFor([&] { return asked; }));
    auto next = awaitStream(2);
    ASSERT_TRUE(next);
    spinFor(10ms);
    // The answer with screenshots has ended, but the runner is already busy again, so its report
    // is held back.
    EXPECT_EQ(statusTexts().count(QStringLiteral("Done.")), 0);
    finishAnswer(next);
    // Two answers have ended by now, yet only one took screenshots, so there is exactly one
    // report.
    EXPECT_EQ(statusTexts().count(QStringLiteral("Done.")), 1);
}

// MARK: - Toasts from the pipeline's issues

PipelineIssue issue(const char* component, const char* message, std::optional<QString> hint = std::nullopt,
    bool permission = false)
{
    // The values follow the field order of PipelineIssue. In the cases below the hint turns up as
    // the toast's detail, and the permission flag makes the toast sticky.
    return { QString::fromUtf8(component), QString::fromUtf8(message), std::move(hint), permission };
}

// The parts of a toast that a test can predict. The id is left out because it is new for each
// toast; it is used separately to count them.
struct ShownToast {
    QString title;
    QString message;
    std::optional<QString> detail;
    bool sticky = false;
    bool operator==(const ShownToast&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ShownToast. The detail is not printed.
void PrintTo(const ShownToast& t, std::ostream* os)
{
    *os << t.title.toStdString() << ": " << t.message.toStdString() << (t.sticky ? " (sticky)" : "");
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The number shown also counts toasts already dismissed, and can therefore exceed the size of the
// expected list.
struct IssueCase {
    const char* name;
    QList<QList<PipelineIssue>> lists; // handed over in order
    int shown; // cards ever shown
    QList<ShownToast> expected; // on screen after the last list
};

class TessaryModelIssueToastTest : public TessaryModelTest,
                                   public ::testing::WithParamInterface<IssueCase> { };

TEST_P(TessaryModelIssueToastTest, ShowEachIssueOnceWhileItLasts)
{
    const IssueCase& c = GetParam();
    build();
    // Each signal hands over the whole list, so a toast that stays is reported repeatedly. A set
    // of ids counts it once, and still counts those that have since gone.
    QSet<QUuid> seen;
    QObject::connect(
        model->toasts(), &ToastCenter::toastsChanged, model.get(), [&](const QList<Toast>& toasts) {
            for (const Toast& t : toasts)
                seen.insert(t.id);
        });
    for (const QList<PipelineIssue>& list : c.lists)
        model->showToasts(list);
    QList<ShownToast> shown;
    for (const Toast& t : model->toasts()->toasts())
        shown.append({ t.title, t.message, t.detail, t.isSticky });
    EXPECT_EQ(seen.size(), c.shown);
    // Compares the order as well as the content.
    EXPECT_EQ(shown, c.expected);
}

// This issue and the next share their component and differ only in the message, which is enough
// for the model to replace one toast with another.
const PipelineIssue kSTT = issue("Speech recognition", "The connection dropped");
const PipelineIssue kSTTAgain = issue("Speech recognition", "The key was refused");
const PipelineIssue kModel = issue("Model", "Too many requests", QStringLiteral("Wait a minute."));
const PipelineIssue kMic
    = issue("Microphone", "Access was refused", QStringLiteral("Allow it in the settings."), true);

// GoneAndBack traced: the first list raises a toast, the empty list dismisses it, and the third
// raises a new one with a new id, giving two shown and one on screen. In TheSameIssueAgain no list
// is without the issue, so the first toast stays and the count is one.
INSTANTIATE_TEST_SUITE_P(TessaryModel, TessaryModelIssueToastTest,
    ::testing::Values(IssueCase { "TheSameIssueAgain", { { kSTT }, { kSTT }, { kSTT } }, 1,
                          { { "Speech recognition", "The connection dropped", std::nullopt, false } } },
        IssueCase { "AnotherIssueJoins", { { kSTT }, { kSTT, kModel } }, 2,
            { { "Speech recognition", "The connection dropped", std::nullopt, false },
                { "Model", "Too many requests", QStringLiteral("Wait a minute."), false } } },
        IssueCase { "TheMessageChanges", { { kSTT }, { kSTTAgain } }, 2,
            { { "Speech recognition", "The key was refused", std::nullopt, false } } },
        IssueCase { "AnEmptyListDismissesAll", { { kSTT, kModel }, {} }, 2, {} },
        IssueCase { "GoneAndBack", { { kSTT }, {}, { kSTT } }, 2,
            { { "Speech recognition", "The connection dropped", std::nullopt, false } } },
        IssueCase { "OneOfTwoGoes", { { kSTT, kModel }, { kModel } }, 2,
            { { "Model", "Too many requests", QStringLiteral("Wait a minute."), false } } },
        IssueCase { "APermissionIssueIsSticky", { { kMic } }, 1,
            { { "Microphone", "Access was refused", QStringLiteral("Allow it in the settings."), true } } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TessaryModelTest, OnlyTheOtherToastsAreDismissedByTime)
{
    build();
    model->showToasts({ kMic, kSTT });
    // Two toasts but one timer: the microphone issue is a permission issue, so its toast is sticky
    // and gets none.
    ASSERT_EQ(scheduler.entries->size(), 1);
    EXPECT_EQ(scheduler.entries->first().delay, 10);
    // Runs the timer's action by hand, so the test need not wait for the delay to pass.
    scheduler.entries->first().action();
    ASSERT_EQ(model->toasts()->toasts().size(), 1);
    EXPECT_EQ(model->toasts()->toasts().first().title, QStringLiteral("Microphone"));
    // The issue is still listed: its toast, dismissed by time, is not raised again.
    model->showToasts({ kMic, kSTT });
    EXPECT_EQ(model->toasts()->toasts().size(), 1);
}

} // namespace
} // namespace tessary::test
