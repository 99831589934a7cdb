/*
 * Scores an utterance sentence by sentence with fixed word rules and keeps the sentences that
 * reach the threshold. For each sentence, score strips the padding, finds the clause that carries
 * the question (the focus), takes a base score from how that clause opens, and then adjusts it for
 * punctuation and caps it for known non-questions. The adjustments depend on their order: caps
 * come after the question mark bonus, and clamping to 0..1 comes last. No state changes between
 * calls.
 */
#include "QuestionDetection/HeuristicQuestionDetector.h"

#include "QuestionDetection/Graphemes.h"
#include "QuestionDetection/Lexicon.h"
#include "QuestionDetection/QuestionText.h"
#include "QuestionDetection/QuestionThreshold.h"

#include <cmath>

namespace tessary {

namespace {

// "Скажи, что ..." is a wh question behind a polite opener, not a request.
bool opensWithSay(const QStringList& tokens)
{
    return !tokens.isEmpty() && (tokens[0] == u"скажи" || tokens[0] == u"скажите");
}

// The first matching test wins, so strong openers must stay above weak ones: "can you" is a
// request worth 0.6 here, although "can" is an auxiliary word worth 0.5 at most further down.
double baseScore(const QStringList& focus, bool questionMark)
{
    using namespace Lexicon;
    if (startsWithRequest(focus) || startsWithImperative(focus) || startsWithTask(focus))
        return 0.6;
    if (startsWithWh(focus)) {
        if (focus.size() == 1)
            return 0.4;
        if (isExclamativeWh(focus))
            return questionMark ? 0.55 : 0.1;
        return 0.55;
    }
    const bool auxFirst = !focus.isEmpty() && auxWords().contains(focus[0]);
    if (auxFirst && focus.size() >= 4 && containsWh(focus))
        return 0.5;
    if (auxFirst && focus.size() >= 3)
        return questionMark ? 0.4 : 0.35;
    if (focus.size() >= 3 && focus.contains(QStringLiteral("ли")))
        return 0.3;
    if (containsWh(focus))
        return 0.15;
    return 0;
}

// Trailing spaces and tabs only: a line break before "!" still counts as the end.
bool endsWithExclamation(const QString& sentence)
{
    const Graphemes g(sentence);
    qsizetype last = g.size();
    while (last > 0 && (g.is(last - 1, u' ') || g.is(last - 1, u'\t')))
        --last;
    return last > 0 && g.is(last - 1, u'!');
}

QString capitalised(const QString& text)
{
    const Graphemes g(text);
    if (g.isEmpty())
        return text;
    // Works on the whole first character, so a combining mark stays with its letter, and
    // upper-casing may make it longer.
    return g.at(0).toString().toUpper() + text.mid(g.end(0));
}

} // namespace

QCoro::Task<QuestionDecision> HeuristicQuestionDetector::detect(QuestionDetectionInput input)
{
    co_return analyze(input.utterance);
}

QuestionDecision HeuristicQuestionDetector::analyze(const QString& utterance) const
{
    const double threshold = QuestionThreshold::value(sensitivity);
    double best = 0;
    QStringList kept;
    for (const QString& sentence : QuestionText::sentences(utterance)) {
        const Scored s = score(sentence);
        if (s.score > best)
            best = s.score;
        // A sentence that scores 0 comes back with empty text, so it stays out even against a
        // threshold of 0. It takes part in `best` all the same.
        if (s.score >= threshold && !s.text.isEmpty())
            kept.append(s.text);
    }
    QuestionDecision decision;
    decision.isQuestion = !kept.isEmpty();
    decision.question = kept.join(u' ');
    decision.confidence = best;
    return decision;
}

HeuristicQuestionDetector::Scored HeuristicQuestionDetector::score(const QString& sentence)
{
    using namespace Lexicon;

    // Punctuation is read from the raw sentence because the next step strips it. A question mark
    // anywhere switches the exclamation penalty off.
    const bool questionMark = GraphemeText::contains(sentence, u'?');
    const bool exclamation = !questionMark && endsWithExclamation(sentence);

    const QString stripped =
        QuestionText::stripTails(QuestionText::stripFillers(QuestionText::stripTerminators(sentence)));
    if (stripped.isEmpty())
        return {};

    const QStringList sentenceTokens = QuestionText::tokens(stripped);
    QString focusText = stripped;
    QStringList focus = sentenceTokens;
    bool fromLaterClause = false;
    // With no cue at the start, the first later clause that opens with a strong cue becomes the
    // focus. An auxiliary word is enough of a cue for the sentence start but not for a later
    // clause.
    if (!hasStartCue(sentenceTokens)) {
        const QStringList clauses = QuestionText::clauseSuffixes(stripped);
        for (qsizetype i = 1; i < clauses.size(); ++i) {
            const QString clause = QuestionText::stripFillers(clauses[i]);
            const QStringList t = QuestionText::tokens(clause);
            if (startsWithRequest(t) || startsWithImperative(t) || startsWithTask(t) || startsWithWh(t)) {
                focusText = clause;
                focus = t;
                fromLaterClause = true;
                break;
            }
        }
    }

    const qsizetype comma = opensWithSay(focus) ? GraphemeText::indexOf(focusText, u',') : -1;
    if (comma >= 0) {
        const QString after = QuestionText::stripFillers(focusText.mid(comma + 1));
        const QStringList t = QuestionText::tokens(after);
        if (startsWithWh(t)) {
            focusText = after;
            focus = t;
        }
    }

    if (focus.isEmpty())
        return {};
    // Compares the whole sentence, so "right?" is dropped while a longer sentence that starts with
    // "right" goes on.
    if (!sentenceTokens.isEmpty() && acknowledgements().contains(sentenceTokens.join(u' ')))
        return {};
    const bool connectionCheck = isConnectionCheck(sentenceTokens);

    double score = baseScore(focus, questionMark);
    // A four-word wh question with a mark gets 0.55 + 0.55 = 1.1, clamped to 1 below; a lone
    // "why?" gets 0.4 + 0.3 = 0.7. Without a mark, a wh clause found later in the sentence drops
    // to 0.55 * 0.7 = 0.385.
    if (questionMark) {
        score += focus.size() > 2 ? 0.55 : 0.3;
    } else if (fromLaterClause && !startsWithRequest(focus) && !startsWithImperative(focus)) {
        score *= 0.7;
    }
    if (exclamation)
        score -= 0.3;

    if (!questionMark && isReportedSpeech(sentenceTokens) && score > 0.3)
        score = 0.3;
    // The cap has to follow the bonus: "can you hear me?" opens like a request and stands at 0.6 +
    // 0.55 before it is cut to 0.2.
    if (connectionCheck && score > 0.2)
        score = 0.2;
    if ((isSmallTalk(focus) || isSmallTalk(sentenceTokens)) && score > 0.2)
        score = 0.2;

    if (std::isnan(score) || score < 0)
        score = 0;
    if (score > 1)
        score = 1;
    if (score == 0)
        return {};

    QString text = capitalised(focusText);
    // The terminators were stripped earlier, so the mark is put back here.
    if (questionMark && !GraphemeText::endsWith(text, u'?'))
        text += u'?';
    return { text, score };
}

} // namespace tessary
