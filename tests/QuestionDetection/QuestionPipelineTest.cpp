/*
 * Drives QuestionPipeline from transcript line to trigger, with detectors whose answers the tests
 * control. Simple cases use a recording detector and run one line at a time to completion through
 * process(). Cases about overlapping detections use GatedDetector, where calls stay suspended
 * until the test releases them, so the order of completion can differ from the order of arrival.
 * Lines pass the source, finality and blank-text gates first, then the detector, then the
 * deduplicator, which gives out the keys the tests look at. Manual triggers take a separate path
 * that uses remembered lines and no detector.
 */
#include "QuestionDetection/QuestionPipeline.h"
#include "QuestionTestSupport.h"

#include "support/RunUntilDone.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tessary {
namespace {

using test::runUntilDone;

// Each call waits for the test to release it with a decision (or a failure), in call order.
class GatedDetector : public QuestionDetector {
public:
    // One suspended detect() call. Firing it with a decision lets the call return; firing it with
    // nullopt makes the call throw.
    struct Gate {
        async::OneShot<std::optional<QuestionDecision>> release; // nothing: fail
    };
    // The two lists grow together, so gates[i] and inputs[i] belong to the same call. The running
    // coroutines share ownership of this state and do not need the detector object to stay alive.
    struct State {
        QList<std::shared_ptr<Gate>> gates;
        QList<QuestionDetectionInput> inputs;
    };

    // Hands the state to a static coroutine instead of being one itself, so that the suspended
    // frame holds a shared pointer and not this.
    QCoro::Task<QuestionDecision> detect(QuestionDetectionInput input) override { return run(state, std::move(input)); }

    // Releases call i (0-based, in arrival order).
    void answer(qsizetype i, QuestionDecision d) { state->gates[i]->release.fire(d); }
    // Call i must already have reached its gate, since the index is used unchecked. The tests
    // ensure this by calling process() before they release anything.
    void fail(qsizetype i) { state->gates[i]->release.fire(std::nullopt); }

    std::shared_ptr<State> state = std::make_shared<State>();

private:
    // Parameters are taken by value because a coroutine copies them into its frame; references
    // could dangle once detect() has returned.
    static QCoro::Task<QuestionDecision> run(std::shared_ptr<State> state, QuestionDetectionInput input)
    {
        auto gate = std::make_shared<Gate>();
        // Registered before the wait, so that the gate's index follows the order of arrival and
        // the test can find it while the call is suspended.
        state->gates.append(gate);
        state->inputs.append(input);
        // The result is an optional inside an optional. Either level being empty is treated as a
        // failure, which is why a decision is read with two dereferences below.
        const auto value = co_await gate->release.wait();
        if (!value || !*value)
            throw std::runtime_error("detector failed");
        co_return **value;
    }
};

// Builds a line lasting one second that ends at the given time. The defaults, a final line from
// the system source, are what makePipeline() accepts by default, so a test names just what it
// changes.
TranscriptEvent line(const char* id, const char* text, double end = 1,
                     TranscriptEvent::Kind kind = TranscriptEvent::Kind::final,
                     AudioSourceKind source = AudioSourceKind::system)
{
    TranscriptEvent e;
    e.id = QString::fromUtf8(id);
    e.kind = kind;
    e.text = QString::fromUtf8(text);
    e.source = source;
    e.startTime = end - 1;
    e.endTime = end;
    return e;
}

AnswerContext context()
{
    AnswerContext c;
    c.language = QStringLiteral("en");
    c.history = { QStringLiteral("earlier line") };
    return c;
}

QuestionDecision question(const char* text, double confidence = 0.9)
{
    return { true, QString::fromUtf8(text), confidence };
}

// Uses the same limits as the deduplicator's own tests, so the line times in these tests can be
// read against them: a stored question expires after 60 seconds and can be extended for 20.
std::shared_ptr<QuestionPipeline> makePipeline(std::shared_ptr<QuestionDetector> detector, bool includePartials = false,
                                               QSet<AudioSourceKind> sources = { AudioSourceKind::system })
{
    return std::make_shared<QuestionPipeline>(std::move(detector), QuestionDeduplicator({ 60, 20, 0.85, 6 }),
                                              std::move(sources), includePartials);
}

// Takes the pipeline and the event by value, so both live in the coroutine frame until the
// detection has finished.
QCoro::Task<std::optional<QuestionTrigger>> processOnce(std::shared_ptr<QuestionPipeline> p, TranscriptEvent e)
{
    co_return co_await p->process(std::move(e), context());
}

// Flattens two optionals: the outer one from runUntilDone and the inner one from the pipeline. If
// either is empty the caller sees nullopt, so a false result by itself does not tell which it was.
std::optional<QuestionTrigger> process(const std::shared_ptr<QuestionPipeline>& p, TranscriptEvent e)
{
    auto result = runUntilDone(processOnce(p, std::move(e)));
    return result ? *result : std::nullopt;
}

// The detector prefixes its answer with "echo: ", which proves that the trigger carries the
// detector's wording and not the transcript's. The time 7.5 is the end of the line, not its start
// at 6.5.
TEST(QuestionPipelineTest, ClassifiesAFinalLineAndMakesATrigger)
{
    auto detector = std::make_shared<test::RecordingDetector>(test::echoDecision);
    auto pipeline = makePipeline(detector);

    const auto trigger = process(pipeline, line("u1", "  What is a closure?\n", 7.5));
    ASSERT_TRUE(trigger);
    QuestionTrigger expected;
    expected.key = 1;
    expected.question = QStringLiteral("echo: What is a closure?");
    expected.confidence = 0.9;
    expected.source = AudioSourceKind::system;
    expected.utteranceID = QStringLiteral("u1");
    expected.time = 7.5;
    EXPECT_EQ(*trigger, expected);

    ASSERT_EQ(detector->inputs().size(), 1);
    EXPECT_EQ(detector->inputs()[0].utterance, QStringLiteral("What is a closure?")); // trimmed
    EXPECT_EQ(detector->inputs()[0].source, AudioSourceKind::system);
    EXPECT_EQ(detector->inputs()[0].context, context());
}

// The steps build on each other: every line fails a different gate, and the manual triggers show
// which of them was still remembered.
TEST(QuestionPipelineTest, GatesBySourceFinalityAndText)
{
    auto detector = std::make_shared<test::RecordingDetector>(test::echoDecision);
    auto pipeline = makePipeline(detector);

    EXPECT_FALSE(process(pipeline, line("u1", " \n\t ")));
    EXPECT_FALSE(pipeline->triggerManually(std::nullopt)); // a blank line is not remembered

    // Another source: remembered for a manual trigger, but not classified.
    EXPECT_FALSE(process(pipeline, line("m1", "Tell me about Rust", 2, TranscriptEvent::Kind::final,
                                        AudioSourceKind::microphone)));
    // The microphone is not among this pipeline's sources, yet asking for it by name finds the
    // line.
    const auto manual = pipeline->triggerManually(AudioSourceKind::microphone);
    ASSERT_TRUE(manual);
    EXPECT_EQ(manual->question, QStringLiteral("Tell me about Rust"));

    // A partial line is neither classified nor remembered.
    EXPECT_FALSE(process(pipeline, line("u2", "What is a", 3, TranscriptEvent::Kind::partial)));
    // Had the later partial been remembered, this would give u2 instead of m1.
    EXPECT_EQ(pipeline->triggerManually(std::nullopt)->utteranceID, QStringLiteral("m1"));
    EXPECT_TRUE(detector->inputs().isEmpty());
}

TEST(QuestionPipelineTest, PartialsCanBeClassifiedAndAreReplacedByTheFinal)
{
    // Returns the utterance itself, so the deduplicator sees the growing text of the line. "What
    // is a clo" and "What is a closure?" share 3 of 5 distinct words, 0.6 and below the 0.85
    // limit, so the replacement rests on the shared id u1.
    auto detector = std::make_shared<test::RecordingDetector>(
        [](const QuestionDetectionInput& in) { return QuestionDecision { true, in.utterance, 0.7 }; });
    auto pipeline = makePipeline(detector, true);

    const auto partial = process(pipeline, line("u1", "What is a clo", 1, TranscriptEvent::Kind::partial));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->key, 1);
    const auto final = process(pipeline, line("u1", "What is a closure?", 2));
    ASSERT_TRUE(final);
    EXPECT_EQ(final->key, 2);
    EXPECT_EQ(final->replaces, 1);
}

// Repeats are judged by what the detector returns: the second line is worded differently but
// yields the same question. The count of three at the end shows that these lines were dropped
// after classification, not before it.
TEST(QuestionPipelineTest, DropsRepeatsAndEmptyQuestions)
{
    auto detector = std::make_shared<test::RecordingDetector>([](const QuestionDetectionInput& in) {
        if (in.utterance.startsWith(u"Blank"))
            return QuestionDecision { true, QString(), 0.9 };
        return QuestionDecision { true, QStringLiteral("What is a closure?"), 0.8 };
    });
    auto pipeline = makePipeline(detector);

    EXPECT_TRUE(process(pipeline, line("u1", "What is a closure?", 1)));
    EXPECT_FALSE(process(pipeline, line("u2", "So what is a closure?", 20))); // the same question again
    EXPECT_FALSE(process(pipeline, line("u3", "Blank question", 21)));
    EXPECT_EQ(detector->inputs().size(), 3);
}

// Relies on process() running up to the detector's gate before it returns its task. The reset
// therefore falls between the call and its answer, and awaiting the task earlier would hang, as
// nothing would release the gate.
QCoro::Task<QList<std::optional<QuestionTrigger>>> resetDuringDetection(std::shared_ptr<QuestionPipeline> pipeline,
                                                                        std::shared_ptr<GatedDetector> detector)
{
    auto running = pipeline->process(line("u1", "What is a closure?"), context());
    pipeline->reset();
    detector->answer(0, question("What is a closure?"));
    auto dropped = co_await running;
    // After the reset the same question is new again.
    auto again = pipeline->process(line("u1", "What is a closure?", 2), context());
    // The index is 1 because resetting the pipeline does not clear the detector's gates.
    detector->answer(1, question("What is a closure?"));
    auto second = co_await again;
    QList<std::optional<QuestionTrigger>> results;
    results.append(dropped);
    results.append(second);
    co_return results;
}

TEST(QuestionPipelineTest, AResetDropsTheDetectionInFlight)
{
    auto detector = std::make_shared<GatedDetector>();
    auto pipeline = makePipeline(detector);
    const auto results = runUntilDone(resetDuringDetection(pipeline, detector));
    ASSERT_TRUE(results);
    EXPECT_FALSE((*results)[0]);
    ASSERT_TRUE((*results)[1]);
    EXPECT_EQ((*results)[1]->key, 1); // nothing was registered for the dropped one
}

// Starts two detections for the same utterance and releases the second one first. The results are
// stored in order of arrival, so element 0 is the overtaken call although it finished last.
QCoro::Task<QList<std::optional<QuestionTrigger>>> laterDetectionFirst(std::shared_ptr<QuestionPipeline> pipeline,
                                                                       std::shared_ptr<GatedDetector> detector)
{
    auto earlier = pipeline->process(line("u1", "What is a clo", 1), context());
    auto later = pipeline->process(line("u1", "What is a closure?", 2), context());
    detector->answer(1, question("What is a closure?"));
    auto laterResult = co_await later;
    detector->answer(0, question("What is a clo"));
    auto earlierResult = co_await earlier;
    QList<std::optional<QuestionTrigger>> results;
    results.append(earlierResult);
    results.append(laterResult);
    co_return results;
}

// Without the drop, the older text "What is a clo" would arrive after the full question and could
// raise a trigger of its own.
TEST(QuestionPipelineTest, AnOvertakenDetectionOfTheSameLineIsDropped)
{
    auto detector = std::make_shared<GatedDetector>();
    auto pipeline = makePipeline(detector);
    const auto results = runUntilDone(laterDetectionFirst(pipeline, detector));
    ASSERT_TRUE(results);
    EXPECT_FALSE((*results)[0]);
    ASSERT_TRUE((*results)[1]);
    EXPECT_EQ((*results)[1]->question, QStringLiteral("What is a closure?"));
}

// The second call fails before the first is answered. The flag is passed as a pointer because the
// return value already carries the earlier call's result; it must outlive the run, which the
// test's local variable does.
QCoro::Task<std::optional<QuestionTrigger>> failureLeavesNoMark(std::shared_ptr<QuestionPipeline> pipeline,
                                                                std::shared_ptr<GatedDetector> detector, bool* threw)
{
    auto earlier = pipeline->process(line("u1", "What is a closure?"), context());
    auto failing = pipeline->process(line("u1", "What is a closure?"), context());
    detector->fail(1);
    try {
        // The exception thrown inside the detector has to travel through process() and surface at
        // this await.
        co_await failing;
    } catch (const std::runtime_error&) {
        *threw = true;
    }
    detector->answer(0, question("What is a closure?"));
    co_return co_await earlier;
}

TEST(QuestionPipelineTest, AFailingDetectorFailsProcessAndRecordsNothing)
{
    auto detector = std::make_shared<GatedDetector>();
    auto pipeline = makePipeline(detector);
    bool threw = false;
    const auto result = runUntilDone(failureLeavesNoMark(pipeline, detector, &threw));
    EXPECT_TRUE(threw);
    // Had the failed (later) detection been recorded, this earlier one would be dropped as overtaken.
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
}

// The lines share one pipeline, so the order of the steps matters. Line s2 comes 1.5 seconds after
// s1, inside the 6-second window in which even an answered question is a repeat.
TEST(QuestionPipelineTest, ManualTriggerAnswersTheLastFinalLine)
{
    auto detector = std::make_shared<test::RecordingDetector>(test::echoDecision);
    auto pipeline = makePipeline(detector, false, { AudioSourceKind::system, AudioSourceKind::microphone });

    EXPECT_FALSE(pipeline->triggerManually(std::nullopt));
    const auto first = process(pipeline, line("s1", "What is a closure?", 4));
    ASSERT_TRUE(first);
    pipeline->markAnswered(*first->key);
    // This line is classified too and uses up key 2, which the last check depends on. Its spaces
    // are trimmed before it is remembered.
    process(pipeline, line("m1", "  my own words ", 5, TranscriptEvent::Kind::final, AudioSourceKind::microphone));

    // The key is left unset, as a manual trigger has none. The question is the transcript line
    // without the "echo: " prefix, since no detector is asked, and the confidence is fixed at 1.
    QuestionTrigger expected;
    expected.question = QStringLiteral("What is a closure?");
    expected.confidence = 1;
    expected.source = AudioSourceKind::system;
    expected.utteranceID = QStringLiteral("s1");
    expected.time = 4;
    expected.isManual = true;
    EXPECT_EQ(pipeline->triggerManually(AudioSourceKind::system), expected); // answered or not
    EXPECT_EQ(pipeline->triggerManually(std::nullopt)->question, QStringLiteral("my own words"));

    // A manual trigger registers nothing: the detected question is still a repeat.
    EXPECT_FALSE(process(pipeline, line("s2", "What is a closure?", 5.5)));

    pipeline->reset();
    // The reset must clear both the latest line overall and the latest line of each source, so
    // both forms are asked.
    EXPECT_FALSE(pipeline->triggerManually(std::nullopt));
    EXPECT_FALSE(pipeline->triggerManually(AudioSourceKind::system));
    // Keys keep counting across the reset (the microphone line took key 2).
    const auto afterReset = process(pipeline, line("s3", "What is a closure?", 6));
    ASSERT_TRUE(afterReset);
    EXPECT_EQ(afterReset->key, 3);
}

} // namespace
} // namespace tessary
