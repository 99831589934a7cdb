// Utterances per second through the rule-based scorer and through the question pipeline with the rules,
// and resident memory over a million scorer calls.

#include "QuestionDetection/HeuristicQuestionDetector.h"
#include "QuestionDetection/QuestionPipeline.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <benchmark/benchmark.h>

#include <memory>
#include <unistd.h>

using namespace tessary;

namespace {

// A mix of what an interviewer says: questions, requests, tasks, small talk, fillers, in both languages.
const QStringList& utterances()
{
    static const QStringList list {
        QStringLiteral("What is a closure?"),
        QStringLiteral("Okay, so, tell me about your last project."),
        QStringLiteral("Could you walk me through the design of your caching layer?"),
        QStringLiteral("Given an array of numbers, find the largest sum of a contiguous subarray."),
        QStringLiteral("How are you doing today?"),
        QStringLiteral("Can you hear me?"),
        QStringLiteral("Great, thank you. So the project went well; what was the hardest part?"),
        QStringLiteral("I don't know, tell me about it."),
        QStringLiteral("So you used Redis for that, right?"),
        QStringLiteral("Um. Yeah. Okay."),
        QStringLiteral("Скажи, что такое замыкание?"),
        QStringLiteral("Ну что, расскажите о себе."),
        QStringLiteral("Дан массив чисел, найдите максимум."),
        QStringLiteral("Как дела?"),
        QStringLiteral("Знаете ли вы Python? Почему вы ушли с прошлой работы, да?"),
        QStringLiteral("Расскажите про ваш опыт с Kubernetes 🚀?"),
        QStringLiteral("The value is 3.5 now. Is it 3.5 or 4? Tell me."),
        QStringLiteral("We are a small team of twelve engineers working mostly on the backend services."),
    };
    return list;
}

long residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

void scorer(benchmark::State& state)
{
    const HeuristicQuestionDetector detector(0.5);
    const QStringList& list = utterances();
    qsizetype i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(detector.analyze(list[i]));
        i = (i + 1) % list.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(scorer);

QCoro::Task<> processOne(QuestionPipeline* pipeline, TranscriptEvent event, bool* question)
{
    *question = (co_await pipeline->process(std::move(event), AnswerContext {})).has_value();
}

void pipelineWithRules(benchmark::State& state)
{
    QuestionPipeline pipeline(std::make_shared<HeuristicQuestionDetector>(0.5),
                              QuestionDeduplicator({ 60, 20, 0.85, 6 }), { AudioSourceKind::system }, false);
    const QStringList& list = utterances();
    qint64 n = 0;
    qint64 triggers = 0;
    for (auto _ : state) {
        TranscriptEvent event;
        event.id = QString::number(n);
        event.kind = TranscriptEvent::Kind::final;
        event.text = list[n % list.size()];
        event.endTime = static_cast<double>(n); // one line a second: the deduplicator's memory stays bounded
        bool question = false;
        // The rule-based detector never suspends, so the whole call completes here.
        processOne(&pipeline, std::move(event), &question);
        triggers += question ? 1 : 0;
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["triggers"] = static_cast<double>(triggers);
}
BENCHMARK(pipelineWithRules);

void scorerMemoryOverAMillionCalls(benchmark::State& state)
{
    const HeuristicQuestionDetector detector(0.5);
    const QStringList& list = utterances();
    for (auto _ : state) {
        for (qsizetype i = 0; i < 10'000; ++i) // warm-up: tables built, allocator settled
            benchmark::DoNotOptimize(detector.analyze(list[i % list.size()]));
        const long before = residentKiB();
        for (qsizetype i = 0; i < 1'000'000; ++i)
            benchmark::DoNotOptimize(detector.analyze(list[i % list.size()]));
        const long after = residentKiB();
        state.counters["rss_before_kib"] = static_cast<double>(before);
        state.counters["rss_growth_kib"] = static_cast<double>(after - before);
    }
}
BENCHMARK(scorerMemoryOverAMillionCalls)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
