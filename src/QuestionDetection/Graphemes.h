#pragma once

#include <QString>
#include <QStringView>
#include <QVarLengthArray>

namespace tessary {

// The user-perceived characters (extended grapheme clusters) of a text, as UTF-16 ranges into it.
// The text must outlive this object.
class Graphemes {
public:
    explicit Graphemes(QStringView text);

    qsizetype size() const { return bounds_.size() - 1; }
    bool isEmpty() const { return size() == 0; }
    // UTF-16 offsets of character i in the text.
    qsizetype start(qsizetype i) const { return bounds_[i]; }
    qsizetype end(qsizetype i) const { return bounds_[i + 1]; }
    QStringView at(qsizetype i) const { return text_.mid(start(i), end(i) - start(i)); }

    // Character i is exactly the one code unit c (a cluster with combining marks is not).
    bool is(qsizetype i, char16_t c) const { return end(i) - start(i) == 1 && text_[start(i)].unicode() == c; }
    // Letter and number tests look at the character's first code point.
    bool isLetter(qsizetype i) const;
    bool isNumber(qsizetype i) const;
    bool isLetterOrNumber(qsizetype i) const;
    // Every code point of the character is white space or a line break.
    bool isWhitespace(qsizetype i) const;

private:
    char32_t firstCodePoint(qsizetype i) const;

    QStringView text_;
    QVarLengthArray<qsizetype, 128> bounds_;
};

namespace GraphemeText {

// The text without white space and line breaks at either end.
QStringView trimmed(QStringView text);
// The UTF-16 offset of the first character that is exactly c (not part of a cluster), or -1.
qsizetype indexOf(QStringView text, char16_t c);
inline bool contains(QStringView text, char16_t c) { return indexOf(text, c) >= 0; }
// Whether the last character of the text is c.
bool endsWith(QStringView text, char16_t c);
// The number of characters.
qsizetype length(QStringView text);

} // namespace GraphemeText
} // namespace tessary
