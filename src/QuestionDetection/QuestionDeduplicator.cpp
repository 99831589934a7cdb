/*
 * Judges an incoming question against a list of remembered ones and answers new, replace or
 * duplicate. registerQuestion drops expired entries, tokenises the text, then looks for an entry
 * from the same utterance and, failing that, for one with similar words. What gets through is
 * appended by store, which issues the key that markAnswered later takes. A replacement removes the
 * old entry before storing, so the superseded key no longer matches anything.
 */
#include "QuestionDetection/QuestionDeduplicator.h"

#include "QuestionDetection/Lexicon.h"
#include "QuestionDetection/QuestionText.h"

#include <QSet>

namespace tessary {

namespace {

// Divides the distinct tokens in common by the distinct tokens in either list, so order and
// repetition do not count. "how does it work" against "how does this work" shares 3 of 5, giving
// 0.6.
double overlap(const QStringList& a, const QStringList& b)
{
    const QSet<QString> sa(a.cbegin(), a.cend());
    const QSet<QString> sb(b.cbegin(), b.cend());
    qsizetype common = 0;
    for (const QString& t : sa) {
        if (sb.contains(t))
            ++common;
    }
    const qsizetype all = sa.size() + sb.size() - common;
    return all == 0 ? 0 : static_cast<double>(common) / static_cast<double>(all);
}

} // namespace

DedupDecision QuestionDeduplicator::registerQuestion(const QString& question, const std::optional<QString>& utteranceID,
                                                     double at, bool isFinal)
{
    entries_.removeIf([&](const Entry& e) { return at - e.time > config.window; });

    const QStringList tokens = QuestionText::tokens(question);
    if (tokens.isEmpty())
        return DedupDecision::duplicate(0);

    // A new reading of an utterance supersedes the earlier one however much the words differ,
    // except that a partial arriving after the final is a duplicate.
    if (utteranceID) {
        for (qsizetype i = entries_.size() - 1; i >= 0; --i) {
            const Entry& e = entries_[i];
            if (e.utteranceID != utteranceID)
                continue;
            if (e.tokens == tokens || (e.isFinal && !isFinal))
                return DedupDecision::duplicate(e.key);
            // Copied out first: e refers into the list and dangles once the entry is removed.
            const qint64 replaced = e.key;
            entries_.removeAt(i);
            const DedupDecision stored = store(tokens, utteranceID, at, isFinal);
            return DedupDecision::replace(stored.key, replaced);
        }
    }

    for (qsizetype i = entries_.size() - 1; i >= 0; --i) {
        const Entry& e = entries_[i];
        const double age = at - e.time;
        // An answered entry older than repeatWindow stops matching here, so the question gets a
        // fresh key; an unanswered one keeps matching until it expires.
        if (e.isAnswered && age > config.repeatWindow)
            continue;
        if (e.tokens == tokens)
            return DedupDecision::duplicate(e.key);
        // Without the two-token minimum, an entry such as "why" would be replaced by a longer
        // question that merely contains the word.
        const bool extendsEntry = e.tokens.size() >= 2 && e.tokens.size() < tokens.size()
            && Lexicon::containsSequence(tokens, e.tokens);
        if (extendsEntry && age <= config.extensionWindow) {
            const qint64 replaced = e.key;
            removeKey(replaced);
            return DedupDecision::replace(store(tokens, utteranceID, at, isFinal).key, replaced);
        }
        if (tokens.size() >= 2 && tokens.size() < e.tokens.size() && Lexicon::containsSequence(e.tokens, tokens))
            return DedupDecision::duplicate(e.key);
        if (overlap(e.tokens, tokens) >= config.similarity) {
            const qint64 key = e.key;
            // The longer wording wins only while the entry is recent; otherwise the earlier key
            // stands.
            if (e.tokens.size() < tokens.size() && age <= config.extensionWindow) {
                removeKey(key);
                return DedupDecision::replace(store(tokens, utteranceID, at, isFinal).key, key);
            }
            return DedupDecision::duplicate(key);
        }
    }
    return store(tokens, utteranceID, at, isFinal);
}

void QuestionDeduplicator::markAnswered(qint64 key)
{
    for (Entry& e : entries_) {
        if (e.key == key) {
            e.isAnswered = true;
            return;
        }
    }
}

DedupDecision QuestionDeduplicator::store(const QStringList& tokens, const std::optional<QString>& utteranceID,
                                          double at, bool isFinal)
{
    Entry e;
    e.key = nextKey_++;
    e.utteranceID = utteranceID;
    e.isFinal = isFinal;
    e.tokens = tokens;
    e.time = at;
    entries_.append(e);
    return DedupDecision::newQuestion(e.key);
}

void QuestionDeduplicator::removeKey(qint64 key)
{
    entries_.removeIf([key](const Entry& e) { return e.key == key; });
}

} // namespace tessary
