// The answer card formats its whole text again on every streamed token: AnswerFormatter::blocks on every
// prefix of an answer, cut where a token ends, with the time of each call.

#include "TessaryUI/Model/AnswerFormatter.h"

#include "support/Loopback.h"

#include <QString>
#include <QStringList>

#include <benchmark/benchmark.h>

#include <vector>

using namespace tessary;

namespace {

struct Words {
    QStringList headings;
    QStringList sentences;
    QStringList items;
    QStringList code;
};

const Words& english()
{
    static const Words words {
        { QStringLiteral("## Approach"), QStringLiteral("**Trade-offs**"),
            QStringLiteral("What I would check first:"), QStringLiteral("### Complexity") },
        { QStringLiteral(
              "I would start by asking how large the input can grow and whether it fits in memory."),
            QStringLiteral(
                "A hash map from the key to its count gives linear time, which is the best we can do "
                "when every element has to be read at least once."),
            QStringLiteral("If the data arrives as a stream, I would keep a bounded heap of the top entries "
                           "instead and accept a small error."),
            QStringLiteral("In my last project we hit exactly this problem with the event pipeline, and the "
                           "fix was to shard by the user id.") },
        { QStringLiteral("- read the input once"), QStringLiteral("- keep the counts in a hash map"),
            QStringLiteral("* sort only the top k entries"),
            QStringLiteral("\u2022 measure before optimising") },
        { QStringLiteral("def top_k(items, k):"), QStringLiteral("    counts = Counter(items)"),
            QStringLiteral("    return heapq.nlargest(k, counts.items(), key=lambda kv: kv[1])"),
            QStringLiteral(""), QStringLiteral("print(top_k(data, 10))") },
    };
    return words;
}

const Words& russian()
{
    static const Words words {
        { QStringLiteral("## Подход"), QStringLiteral("**Компромиссы**"),
            QStringLiteral("Что я бы проверил сначала:"), QStringLiteral("### Сложность") },
        { QStringLiteral(
              "Я бы начал с вопроса, насколько большим может быть вход и помещается ли он в память."),
            QStringLiteral("Хеш-таблица от ключа к числу повторений даёт линейное время, и лучше не сделать, "
                           "если каждый элемент нужно прочитать хотя бы раз."),
            QStringLiteral("Если данные приходят потоком, я бы держал ограниченную кучу лучших записей и "
                           "принял небольшую погрешность."),
            QStringLiteral("В прошлом проекте мы столкнулись ровно с этим в конвейере событий, и помогло "
                           "шардирование по идентификатору пользователя.") },
        { QStringLiteral("- прочитать вход один раз"), QStringLiteral("- хранить счётчики в хеш-таблице"),
            QStringLiteral("* сортировать только первые k записей"),
            QStringLiteral("\u2022 сначала измерить, потом оптимизировать") },
        { QStringLiteral("def top_k(items, k):"), QStringLiteral("    counts = Counter(items)  # счётчики"),
            QStringLiteral("    return heapq.nlargest(k, counts.items(), key=lambda kv: kv[1])"),
            QStringLiteral(""), QStringLiteral("print(top_k(data, 10))") },
    };
    return words;
}

void appendCode(QString& text, const Words& words)
{
    text += QStringLiteral("```python\n");
    for (int i = 0; i < 2; ++i) {
        for (const QString& line : words.code)
            text += line + u'\n';
    }
    text += QStringLiteral("```\n");
}

// Headings, paragraphs and bullets in turn, with two code blocks at a third and two thirds of the way.
QString answer(const Words& words, qsizetype size)
{
    QString text;
    int section = 0;
    int codeBlocks = 0;
    while (text.size() < size) {
        if (codeBlocks < 2 && text.size() >= size * (codeBlocks + 1) / 3) {
            appendCode(text, words);
            ++codeBlocks;
            continue;
        }
        text += words.headings[section % words.headings.size()] + u'\n';
        for (int i = 0; i < 2; ++i)
            text += words.sentences[(section + i) % words.sentences.size()] + u'\n';
        text += u'\n';
        for (int i = 0; i < 3; ++i)
            text += words.items[(section + i) % words.items.size()] + u'\n';
        text += u'\n';
        ++section;
    }
    return text.left(size);
}

// Where the tokens of a streamed answer end: after each word with the spaces and line breaks that follow
// it, and within long words every four characters, as a model's tokens fall.
std::vector<qsizetype> tokenEnds(const QString& text)
{
    std::vector<qsizetype> ends;
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype wordStart = i;
        while (i < text.size() && !text[i].isSpace()) {
            ++i;
            if (i - wordStart == 4 && i < text.size() && !text[i].isSpace()) {
                ends.push_back(i);
                wordStart = i;
            }
        }
        while (i < text.size() && text[i].isSpace())
            ++i;
        ends.push_back(i);
    }
    return ends;
}

void formatEveryPrefix(benchmark::State& state, const Words& words)
{
    const QString text = answer(words, state.range(0));
    const std::vector<qsizetype> ends = tokenEnds(text);
    std::vector<double> micros;
    micros.reserve(ends.size() * 64);
    for (auto _ : state) {
        for (const qsizetype end : ends) {
            const std::int64_t start = bench::nowNs();
            QList<AnswerBlock> blocks = AnswerFormatter::blocks(QStringView(text).first(end));
            const std::int64_t stop = bench::nowNs();
            benchmark::DoNotOptimize(blocks);
            micros.push_back(static_cast<double>(stop - start) / 1000.0);
        }
    }
    state.counters["chars"] = static_cast<double>(text.size());
    state.counters["blocks"] = static_cast<double>(AnswerFormatter::blocks(text).size());
    state.counters["calls"] = static_cast<double>(ends.size());
    state.counters["p50_us"] = bench::percentile(micros, 0.50);
    state.counters["p99_us"] = bench::percentile(micros, 0.99);
    state.counters["max_us"] = bench::percentile(micros, 1.0);
}

void formatEnglish(benchmark::State& state)
{
    formatEveryPrefix(state, english());
}

void formatRussian(benchmark::State& state)
{
    formatEveryPrefix(state, russian());
}

BENCHMARK(formatEnglish)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(formatRussian)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

} // namespace
