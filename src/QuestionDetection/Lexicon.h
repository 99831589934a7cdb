#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tessary {

// The Russian and English vocabulary of the rule-based question scorer and its cue predicates. Every
// predicate takes tokens as QuestionText::tokens makes them; the tables are built once and shared.
namespace Lexicon {

const QSet<QString>& whWords();
const QSet<QString>& prepositions();
const QSet<QString>& auxWords();
const QSet<QString>& ruImperatives();
const QSet<QString>& enImperatives();
const QSet<QString>& taskImperatives();
const QSet<QString>& smallTalkTails();
const QSet<QString>& acknowledgements(); // several-word entries joined with single spaces
// A verb that counts as an imperative only before one of its tokens ("give me", "show how").
const QHash<QString, QSet<QString>>& conditionalImperatives();

// Phrase lists, in the order they are scanned.
const QList<QStringList>& requestPrefixes();
const QList<QStringList>& taskPrefixes();
const QList<QStringList>& smallTalkPhrases();
const QList<QStringList>& connectionChecks();
const QList<QStringList>& reportedPrefixes();

bool startsWithRequest(const QStringList& tokens);
bool startsWithImperative(const QStringList& tokens);
bool startsWithTask(const QStringList& tokens);
// A question word first, possibly after one or two prepositions.
bool startsWithWh(const QStringList& tokens);
// Any of the four above, or an auxiliary first.
bool hasStartCue(const QStringList& tokens);
// "what a ...", "how nice ...".
bool isExclamativeWh(const QStringList& tokens);
// A question word after the first token.
bool containsWh(const QStringList& tokens);
bool isConnectionCheck(const QStringList& tokens);
bool isReportedSpeech(const QStringList& tokens);
// A greeting phrase with at most three small-talk tail words after it.
bool isSmallTalk(const QStringList& tokens);
// Whether `run` occurs as a contiguous run inside `tokens`; an empty run never does.
bool containsSequence(const QStringList& tokens, const QStringList& run);

} // namespace Lexicon
} // namespace tessary
