/*
 * Drives the answer runner against a fake generator and a fake store, with the test playing the
 * model's part. A test starts an answer, waits until the generator has been asked, feeds events
 * into that answer's stream and finishes it, then checks what the runner shows and what it
 * appended to the store. The runner works in coroutines, so nothing beyond the immediate effects
 * of start() and stop() can be checked before the event loop has run. Streams and requests are
 * numbered in the order of the starts that got as far as the generator.
 */
#include "Fakes.h"

#include "InterviewPipeline/AnswerRunner.h"
#include "support/RunUntilDone.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using test::FakeGenerator;
using test::FakeStore;
using test::waitFor;

// The name also serves as the image's bytes, so attachments with different names compare unequal
// and a list of them shows which ones were sent and in what order.
ImageAttachment image(const char* name)
{
    return { QString::fromUtf8(name), QStringLiteral("image/jpeg"), QByteArray(name) };
}

ContextConfig context(qint64 maxImages = 3)
{
    ContextConfig c;
    c.resume = QStringLiteral("resume");
    c.role = QStringLiteral("backend engineer");
    c.language = QStringLiteral("en");
    c.answerStyle = QStringLiteral("short");
    c.maxHistoryChars = 4000;
    c.maxImages = maxImages;
    return c;
}

class AnswerRunnerTest : public ::testing::Test {
protected:
    void makeRunner(bool supportsImages = true, qint64 maxImages = 3)
    {
        runner = std::make_unique<AnswerRunner>(generator, store, context(maxImages), supportsImages);
        // The connection ends with the runner. Status texts are collected in order, so a test can
        // look for one that was shown briefly and then replaced.
        QObject::connect(runner.get(), &AnswerRunner::statusChanged, [this](const QString& s) { statuses.append(s); });
    }
    void TearDown() override
    {
        // Many tests end with an answer still running. releaseAll() is called on each poll, not
        // once, because the runner may ask for a stream after an earlier call.
        if (runner)
            waitFor([this] {
                generator->releaseAll();
                return !runner->isGenerating();
            });
        runner.reset();
        // Lets the event loop run a little longer after the runner is gone, so that work it left
        // queued can end before the next test.
        test::spinFor(std::chrono::milliseconds(20));
    }
    // Waits until the runner has asked the generator for answer n (1-based).
    bool requested(int n)
    {
        // Tests assert this before they index streams or requests, which would otherwise be out of
        // range.
        return waitFor([this, n] { return generator->streams.size() >= n; });
    }
    bool idle()
    {
        return waitFor([this] { return !runner->isGenerating(); });
    }

    // Generator and store are shared with the runner, so they outlive it and keep counting if a
    // test replaces it.
    std::shared_ptr<FakeGenerator> generator = std::make_shared<FakeGenerator>();
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::unique_ptr<AnswerRunner> runner;
    QStringList statuses;
};

TEST_F(AnswerRunnerTest, StreamsTokensIntoTheAnswerAndRecordsTheCompletedOutcome)
{
    makeRunner();
    QStringList answers;
    QObject::connect(runner.get(), &AnswerRunner::answerChanged, [&](const QString& a) { answers.append(a); });
    runner->start(QStringLiteral("Why Rust?"), {}, true, {}, std::nullopt);
    // start() sets the flag, the question and the generation before it returns; the event loop has
    // not run yet.
    EXPECT_TRUE(runner->isGenerating());
    EXPECT_EQ(runner->question(), QStringLiteral("Why Rust?"));
    EXPECT_EQ(runner->generation(), 1);
    ASSERT_TRUE(requested(1));
    EXPECT_EQ(runner->status(), QStringLiteral("Getting the answer…"));

    auto stream = generator->streams[0];
    stream->yield(AnswerEvent::token(QStringLiteral("Because ")));
    stream->yield(AnswerEvent::token(QStringLiteral("it is safe.")));
    stream->yield(AnswerEvent::done(QStringLiteral("stop"), false));
    stream->finish();
    ASSERT_TRUE(idle());

    EXPECT_EQ(runner->answer(), QStringLiteral("Because it is safe."));
    // Looks at the last signal alone, so the test does not depend on how many updates the two
    // tokens caused.
    EXPECT_EQ(answers.last(), QStringLiteral("Because it is safe."));
    EXPECT_EQ(runner->status(), QStringLiteral("Done"));
    EXPECT_FALSE(runner->task().has_value());
    const AnswerRequest& request = generator->requests[0];
    EXPECT_EQ(request.question, QStringLiteral("Why Rust?"));
    EXPECT_EQ(request.context.role, QStringLiteral("backend engineer"));
    EXPECT_EQ(request.context.maxHistoryChars, 4000);
    // A completed answer leaves two records, the question first. The answer carries the id of the
    // generator's request, which ties the record to that request.
    ASSERT_EQ(store->appended.size(), 2);
    EXPECT_EQ(store->appended[0], SessionEventPayload::question(QStringLiteral("Why Rust?")));
    EXPECT_EQ(store->appended[1],
              SessionEventPayload::answer(request.id, QStringLiteral("Because it is safe."), true));
}

// One answer's events, and what the runner records and shows at its end.
struct OutcomeCase {
    const char* name;
    QString question;
    QList<AnswerEvent> events;
    QList<SessionEventPayload> records; // with the answer's request id filled in by the test
    QString status;
    std::optional<QString> errorMessage;
    bool truncated;
};

// The runner is expected to show and record this message word for word.
AnswerError providerError(const char* message)
{
    return AnswerError(AnswerError::Kind::provider, std::nullopt, QString::fromUtf8(message));
}

// The expected records are built before any request exists, so they hold this fixed id until the
// test puts in the real one.
const QUuid requestPlaceholder = QUuid(QStringLiteral("{00000000-0000-0000-0000-000000000001}"));

// The cases share a few rules. The question is recorded only with a completed answer, and only if
// it is not empty. An answer is recorded once there is some text, and counts as completed only
// after a done event without truncation. Of several errors the last one is kept.
std::vector<OutcomeCase> outcomeCases()
{
    const QString q = QStringLiteral("What is a mutex?");
    // In "TokensThenErrorRecordAnswerAndError" the text "A lo" is recorded as not completed,
    // followed by the error, and the question is left out. With two errors and no text, "Rate
    // limited" replaces "first" and is the single record.
    return {
        { "TruncatedRecordsNoQuestion", q,
          { AnswerEvent::token(QStringLiteral("A lock")), AnswerEvent::done(QStringLiteral("length"), true) },
          { SessionEventPayload::answer(requestPlaceholder, QStringLiteral("A lock"), false) },
          QStringLiteral("The answer may have been truncated"), std::nullopt, true },
        { "EmptyQuestionIsNeverRecorded", QString(),
          { AnswerEvent::token(QStringLiteral("Task on screen")), AnswerEvent::done(std::nullopt, false) },
          { SessionEventPayload::answer(requestPlaceholder, QStringLiteral("Task on screen"), true) },
          QStringLiteral("Done"), std::nullopt, false },
        { "TokensThenErrorRecordAnswerAndError", q,
          { AnswerEvent::token(QStringLiteral("A lo")), AnswerEvent::error(providerError("Model overloaded")) },
          { SessionEventPayload::answer(requestPlaceholder, QStringLiteral("A lo"), false),
            SessionEventPayload::error(QStringLiteral("Model overloaded")) },
          QStringLiteral("Error"), QStringLiteral("Model overloaded"), false },
        { "ErrorBeforeAnyTokenRecordsOnlyTheError", q,
          { AnswerEvent::error(providerError("first")), AnswerEvent::error(providerError("Rate limited")) },
          { SessionEventPayload::error(QStringLiteral("Rate limited")) },
          QStringLiteral("Error"), QStringLiteral("Rate limited"), false },
        { "StreamWithoutEventsRecordsNothing", q, {}, {}, QStringLiteral("Stopped"), std::nullopt, false },
        { "StreamEndingWithoutDoneIsNotCompleted", q,
          { AnswerEvent::token(QStringLiteral("A")) },
          { SessionEventPayload::answer(requestPlaceholder, QStringLiteral("A"), false) },
          QStringLiteral("Stopped"), std::nullopt, false },
    };
}

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base.
class AnswerOutcomeTest : public AnswerRunnerTest, public ::testing::WithParamInterface<OutcomeCase> { };

TEST_P(AnswerOutcomeTest, RecordsAndShowsTheOutcome)
{
    const OutcomeCase& c = GetParam();
    makeRunner();
    runner->start(c.question, {}, true, {}, std::nullopt);
    ASSERT_TRUE(requested(1));
    // The whole script is put into the stream and the stream is closed before the test waits, so
    // the runner also has to read events that were buffered before the end.
    for (const auto& e : c.events)
        generator->streams[0]->yield(e);
    generator->streams[0]->finish();
    ASSERT_TRUE(idle());

    // The parameter is const and shared, so the ids are filled into a copy.
    QList<SessionEventPayload> expected = c.records;
    for (auto& r : expected) {
        // Gives null for question and error records, which carry no request id and stay as they
        // are.
        if (auto* a = std::get_if<SessionEventPayload::Answer>(&r.value))
            a->requestID = generator->requests[0].id;
    }
    EXPECT_EQ(store->appended, expected);
    EXPECT_EQ(runner->status(), c.status);
    EXPECT_EQ(runner->errorMessage(), c.errorMessage);
    EXPECT_EQ(runner->answerMayBeTruncated(), c.truncated);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, AnswerOutcomeTest, ::testing::ValuesIn(outcomeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnswerRunnerTest, StopShowsStoppingThenStoppedAndRecordsThePartialAnswer)
{
    makeRunner();
    runner->stop(); // idle: nothing happens
    EXPECT_TRUE(statuses.isEmpty());

    runner->start(QStringLiteral("Q?"), {}, true, {}, std::nullopt);
    ASSERT_TRUE(requested(1));
    generator->streams[0]->yield(AnswerEvent::token(QStringLiteral("Part")));
    // The token has to be shown before stop() is called. Otherwise the run could end without any
    // text, and there would be no partial answer to record.
    ASSERT_TRUE(waitFor([this] { return runner->answer() == QStringLiteral("Part"); }));
    runner->stop();
    // stop() only asks for the end and returns at once; the run finishes later on the event loop.
    EXPECT_EQ(runner->status(), QStringLiteral("Stopping…"));
    ASSERT_TRUE(idle());

    EXPECT_EQ(runner->status(), QStringLiteral("Stopped"));
    EXPECT_TRUE(generator->streams[0]->isTerminated()); // the generator was told to stop
    // One record, not two: the question is left out because the answer was not completed.
    ASSERT_EQ(store->appended.size(), 1);
    EXPECT_EQ(store->appended[0], SessionEventPayload::answer(generator->requests[0].id, QStringLiteral("Part"), false));
}

TEST_F(AnswerRunnerTest, ANewStartSupersedesTheRunningAnswerWhichIsStillRecorded)
{
    makeRunner();
    QList<bool> generating;
    QObject::connect(runner.get(), &AnswerRunner::isGeneratingChanged, [&](bool g) { generating.append(g); });
    runner->start(QStringLiteral("First?"), {}, true, {}, std::nullopt);
    ASSERT_TRUE(requested(1));
    generator->streams[0]->yield(AnswerEvent::token(QStringLiteral("one")));
    // Makes sure the first answer holds text before it is superseded, since an answer without text
    // leaves no record.
    ASSERT_TRUE(waitFor([this] { return runner->answer() == QStringLiteral("one"); }));

    runner->start(QStringLiteral("Second?"), {}, true, {}, std::nullopt);
    EXPECT_EQ(runner->generation(), 2);
    // The second start clears the shown answer at once, without waiting for the first run to end.
    EXPECT_EQ(runner->answer(), QString());
    ASSERT_TRUE(requested(2));
    generator->streams[0]->yield(AnswerEvent::token(QStringLiteral(" late"))); // dropped: its reader is gone
    // The first answer's end is recorded but changes nothing shown.
    ASSERT_TRUE(waitFor([this] { return store->appended.size() == 1; }));
    EXPECT_EQ(store->appended[0], SessionEventPayload::answer(generator->requests[0].id, QStringLiteral("one"), false));
    EXPECT_TRUE(runner->isGenerating());
    EXPECT_EQ(runner->question(), QStringLiteral("Second?"));
    EXPECT_EQ(runner->status(), QStringLiteral("Getting the answer…"));

    generator->streams[1]->yield(AnswerEvent::token(QStringLiteral("two")));
    generator->streams[1]->yield(AnswerEvent::done(std::nullopt, false));
    generator->streams[1]->finish();
    ASSERT_TRUE(idle());
    // Neither "one" nor " late" may appear here: each run adds to its own answer.
    EXPECT_EQ(runner->answer(), QStringLiteral("two"));
    EXPECT_EQ(runner->status(), QStringLiteral("Done"));
    // true, (second start) true, false: the superseded run never published its end.
    EXPECT_EQ(generating, (QList<bool> { true, true, false }));
}

TEST_F(AnswerRunnerTest, SendsTheNewestScreenshotsUpToTheLimit)
{
    makeRunner(true, 3);
    // Five screenshots against a limit of 3 leave the last three, still in their original order.
    const QList<ImageAttachment> five { image("1"), image("2"), image("3"), image("4"), image("5") };
    runner->start(QStringLiteral("Q?"), five, true, {}, std::nullopt);
    ASSERT_TRUE(requested(1));
    EXPECT_EQ(generator->requests[0].images, (QList<ImageAttachment> { image("3"), image("4"), image("5") }));
    EXPECT_FALSE(generator->requests[0].ocrText.has_value());

    // Not sent: yet the recognition still runs over the selected screenshots.
    int ocrCalls = 0;
    // The lambda refers to the local counter. That holds because the request carries the
    // recognized text, so once requested(2) is true the recognition has already returned.
    AnswerRunner::OCR ocr = [&ocrCalls]() -> QCoro::Task<std::optional<QString>> {
        ++ocrCalls;
        co_return QStringLiteral("fn main() {}");
    };
    // The first answer was not finished, so this start supersedes it. The false argument keeps the
    // images out of the request, while the recognized text still goes in.
    runner->start(QStringLiteral("Q?"), five, false, ocr, std::nullopt);
    ASSERT_TRUE(requested(2));
    EXPECT_TRUE(generator->requests[1].images.isEmpty());
    EXPECT_EQ(generator->requests[1].ocrText, QStringLiteral("fn main() {}"));
    EXPECT_EQ(ocrCalls, 1);
    EXPECT_TRUE(statuses.contains(QStringLiteral("Recognizing text in screenshots…")));
}

TEST_F(AnswerRunnerTest, NoImagesWithoutModelSupportOrWithALimitOfZero)
{
    makeRunner(false, 3);
    runner->start(QStringLiteral("Q?"), { image("1") }, true, {}, std::nullopt);
    ASSERT_TRUE(requested(1));
    EXPECT_TRUE(generator->requests[0].images.isEmpty());

    // Replaces a runner whose answer is still in progress. The generator is the same one, so the
    // new runner's request is number 2. This runner is not connected to the status list.
    runner = std::make_unique<AnswerRunner>(generator, store, context(0), true);
    int ocrCalls = 0;
    AnswerRunner::OCR ocr = [&ocrCalls]() -> QCoro::Task<std::optional<QString>> {
        ++ocrCalls;
        co_return std::nullopt;
    };
    // Sending is allowed and the model supports images, so the limit of 0 is the one thing that
    // leaves the selection empty.
    runner->start(QStringLiteral("Q?"), { image("1") }, true, ocr, std::nullopt);
    ASSERT_TRUE(requested(2));
    EXPECT_TRUE(generator->requests[1].images.isEmpty());
    EXPECT_EQ(ocrCalls, 0); // no screenshot selected
}

TEST_F(AnswerRunnerTest, AFailedRecognitionShowsTheErrorAndRecordsNothing)
{
    makeRunner();
    AnswerRunner::OCR ocr = []() -> QCoro::Task<std::optional<QString>> {
        // The co_return after the throw is not reached, but it makes the lambda a coroutine. The
        // exception is thus kept in the task and comes out where the runner awaits it, not at the
        // call.
        throw AnswerError(AnswerError::Kind::provider, std::nullopt, QStringLiteral("OCR engine missing"));
        co_return std::nullopt;
    };
    runner->start(QStringLiteral("Q?"), { image("1") }, true, ocr, std::nullopt);
    // Waits for idle and not for a request, because the failure comes before the generator is
    // asked.
    ASSERT_TRUE(idle());
    EXPECT_EQ(runner->errorMessage(), QStringLiteral("OCR engine missing"));
    EXPECT_EQ(runner->status(), QStringLiteral("Error"));
    EXPECT_TRUE(generator->requests.isEmpty());
    EXPECT_TRUE(store->appended.isEmpty());
}

TEST_F(AnswerRunnerTest, AFallbackNoteShowsAndEndsWithTheFallbackStatus)
{
    makeRunner();
    runner->noteFallback(); // idle: ignored
    EXPECT_FALSE(runner->usedFallback());
    runner->start(QStringLiteral("Q?"), {}, true, {}, std::nullopt);
    ASSERT_TRUE(requested(1));
    runner->noteFallback();
    // The note changes the status at once, before any token has arrived.
    EXPECT_EQ(runner->status(), QStringLiteral("Answer from the fallback model"));
    generator->streams[0]->yield(AnswerEvent::token(QStringLiteral("ok")));
    generator->streams[0]->yield(AnswerEvent::done(std::nullopt, false));
    generator->streams[0]->finish();
    ASSERT_TRUE(idle());
    // The fallback mark lasts until the answer ends and changes the final text from the usual
    // "Done".
    EXPECT_EQ(runner->status(), QStringLiteral("Done (fallback model)"));
}

TEST_F(AnswerRunnerTest, TheWillStartHookSeesThePreviousAnswer)
{
    makeRunner();
    QStringList seen;
    // Reads the runner's state from inside the hook, so each entry shows what was current just
    // before the new start took over.
    runner->setOnWillStart([&] { seen.append(runner->question() + QLatin1Char('/') + QString::number(runner->generation())); });
    runner->start(QStringLiteral("A?"), {}, true, {}, std::nullopt);
    // Starts again without letting the event loop run. The first entry is "/0", an empty question
    // before any start, and the second is "A?/1".
    runner->start(QStringLiteral("B?"), {}, true, {}, std::nullopt);
    EXPECT_EQ(seen, (QStringList { QStringLiteral("/0"), QStringLiteral("A?/1") }));
}

// Parameters are taken by value, so the coroutine keeps its own store pointer and id while it is
// suspended. The budget of 10000 is far above the two short lines, so no line is lost to the
// limit.
QCoro::Task<QStringList> historyOf(std::shared_ptr<FakeStore> store, std::optional<QString> excluding)
{
    QStringList lines = co_await AnswerRunner::history(store, 10000, excluding);
    co_return lines;
}

// Writes a final utterance under a chosen id, so that the history can later be asked to leave that
// id out.
QCoro::Task<> appendLine(std::shared_ptr<FakeStore> store, QString id, QString text)
{
    TranscriptEvent e { id, TranscriptEvent::Kind::final, text, AudioSourceKind::system, 0, 1, std::nullopt };
    co_await store->append(SessionEventPayload::transcript(e));
}

TEST_F(AnswerRunnerTest, HistoryLeavesOutTheQuestionsOwnUtterance)
{
    ASSERT_TRUE(test::runUntilDone(appendLine(store, QStringLiteral("u1"), QStringLiteral("Tell me about yourself."))));
    ASSERT_TRUE(test::runUntilDone(appendLine(store, QStringLiteral("u2"), QStringLiteral("What about Go?"))));
    const auto all = test::runUntilDone(historyOf(store, std::nullopt));
    // An id that matches nothing must leave the history unchanged and must not empty it.
    const auto unmatched = test::runUntilDone(historyOf(store, QStringLiteral("nope")));
    const auto without = test::runUntilDone(historyOf(store, QStringLiteral("u2")));
    // Each result is empty if its task did not finish in time, so all three are checked before
    // they are read.
    ASSERT_TRUE(all && unmatched && without);
    EXPECT_EQ(all->size(), 2);
    EXPECT_EQ(*unmatched, *all);
    // "u2" is gone and the earlier line remains: exclusion removes one utterance and not what came
    // before it.
    ASSERT_EQ(without->size(), 1);
    EXPECT_TRUE(without->first().contains(QStringLiteral("Tell me about yourself.")));
}

TEST_F(AnswerRunnerTest, WaitUntilIdleReturnsOnceTheAnswerEnds)
{
    makeRunner();
    // With no answer started, the wait must end by itself and not hang until a first run.
    EXPECT_TRUE(test::runUntilDone(runner->waitUntilIdle(), std::chrono::seconds(2)));
    runner->start(QStringLiteral("Q?"), {}, true, {}, std::nullopt);
    ASSERT_TRUE(requested(1));
    // Ending the stream without any event is enough to finish the run; a done event is not needed
    // for the runner to become idle.
    generator->streams[0]->finish();
    EXPECT_TRUE(test::runUntilDone(runner->waitUntilIdle(), std::chrono::seconds(5)));
    EXPECT_FALSE(runner->isGenerating());
}

} // namespace
} // namespace tessary
