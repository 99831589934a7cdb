#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace tessary {

// Character budgets for prompt material. A character is an extended grapheme cluster: a letter with its
// combining marks, or an emoji sequence, counts once; bytes and code units are never counted.
namespace TextBudget {

inline constexpr qint64 resumeMaxChars = 8000; // the prompt keeps the first 8000 of the résumé
inline constexpr qint64 ocrMaxChars = 8000; // and the last 8000 of the recognised screen text

// The number of characters of `text`.
qint64 characterCount(const QString& text);

// The newest lines (input oldest first) that fit `maxChars` when joined with single newlines, oldest
// first. The first line that does not fit ends the walk; when it is the newest line, its tail is kept.
QStringList newestLines(const QStringList& lines, qint64 maxChars);

// The last max(0, maxChars) characters, or all of a shorter text.
QString suffix(const QString& text, qint64 maxChars);

// The first max(0, maxChars) characters, or all of a shorter text.
QString prefix(const QString& text, qint64 maxChars);

} // namespace TextBudget

} // namespace tessary
