#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tessary {

// The text operations of question detection. Characters are user-perceived characters; every
// operation is pure and may run on any thread.
namespace QuestionText {

struct LeadingWord {
    QString word; // in the letter case of the text
    qsizetype end = 0; // UTF-16 offset just after the word

    bool operator==(const LeadingWord&) const = default;
};

// The sentences, each trimmed, runs of terminators kept together; a full stop between digits (3.5)
// does not end a sentence.
QStringList sentences(const QString& text);
// Trimmed, then trailing punctuation (. ! ? … , ; : — and space) removed.
QString stripTerminators(const QString& text);
// The first `limit` words, each with the offset just after it.
QList<LeadingWord> leadingWords(const QString& text, int limit);
// Without spoken fillers at the start ("so", "ну", "let me ask"); a text that is only a filler stays.
QString stripFillers(const QString& text);
// Lower-case word tokens, "ё" folded to "е" and "’" to "'"; hyphens and apostrophes stay inside words.
QStringList tokens(const QString& text);
// Without confirmation tails ("right?", "да?") and without a final "please" after more than three words.
QString stripTails(const QString& text);
// The text itself, then the non-empty clauses after each of its , ; : — separators.
QStringList clauseSuffixes(const QString& text);

// Filler phrases as lower-case words, longest first.
const QList<QStringList>& leadingFillers();
// Confirmation tails, tokens joined with single spaces.
const QSet<QString>& tailPhrases();

} // namespace QuestionText
} // namespace tessary
