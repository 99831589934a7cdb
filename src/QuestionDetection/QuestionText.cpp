/*
 * Cuts transcript text into sentences, clauses and normalised tokens, and strips the polite or
 * hesitant words around a question. The work is done on views of the caller's string, walked by
 * Graphemes in whole characters, and strings are made at the public boundary. Positions therefore
 * come in two kinds: character indexes inside a Graphemes, and string offsets obtained through
 * start and end. Table lookups go through normalised, so the phrase tables have to be written in
 * that same form.
 */
#include "QuestionDetection/QuestionText.h"

#include "QuestionDetection/Graphemes.h"

#include <QStringView>

namespace tessary::QuestionText {

namespace {

// Longest first: three words, then two, then one.
constexpr const char16_t* kFillers[] = {
    u"у меня вопрос", u"my question is", u"let me ask", u"one more question", u"thanks a lot",
    u"скажи пожалуйста", u"скажите пожалуйста", u"следующий вопрос", u"вопрос такой", u"а теперь", u"ну что",
    u"ну вот", u"а вот", u"ну тогда", u"хорошо тогда", u"тогда скажи", u"next question", u"another question",
    u"you know", u"i mean", u"okay so", u"thank you", u"all right",
    u"ну", u"так", u"итак", u"а", u"и", u"вот", u"значит", u"слушай", u"слушайте", u"смотри", u"смотрите",
    u"хорошо", u"ладно", u"окей", u"ок", u"отлично", u"прекрасно", u"понятно", u"спасибо", u"да", u"короче",
    u"тогда", u"эм", u"ээ", u"хм", u"пожалуйста", u"теперь", u"итого", u"кстати", u"so", u"okay", u"ok",
    u"well", u"um", u"uh", u"uhm", u"hmm", u"alright", u"right", u"now", u"and", u"but", u"yeah", u"yes",
    u"thanks", u"great", u"cool", u"good", u"please", u"then", u"actually", u"also",
};

// Compared with everything after the last separator, as tokens joined by single spaces, so an
// entry has to be the entire tail and not just its beginning.
constexpr const char16_t* kTails[] = {
    u"да", u"верно", u"правильно", u"так", u"ладно", u"понимаешь", u"понимаете", u"ок", u"окей",
    u"пожалуйста", u"спасибо", u"как думаешь", u"right", u"ok", u"okay", u"yeah", u"you know", u"please",
    u"thanks", u"thank you", u"correct", u"yes", u"alright",
};

constexpr char16_t kEllipsis = u'\u2026';
constexpr char16_t kEmDash = u'\u2014';
constexpr char16_t kRightQuote = u'\u2019';
constexpr char16_t kYo = u'\u0451';
constexpr char16_t kYe = u'\u0435';

// The length test restricts matches to characters of a single UTF-16 unit; a full stop carrying a
// combining mark is longer and does not count as punctuation.
bool isAnyOf(const Graphemes& g, qsizetype i, std::initializer_list<char16_t> set)
{
    if (g.end(i) - g.start(i) != 1)
        return false;
    for (char16_t c : set) {
        if (g.is(i, c))
            return true;
    }
    return false;
}

bool isSentenceTerminator(const Graphemes& g, qsizetype i)
{
    return isAnyOf(g, i, { u'.', u'!', u'?', kEllipsis });
}

bool isTrailingPunctuation(const Graphemes& g, qsizetype i)
{
    return isAnyOf(g, i, { u'.', u'!', u'?', kEllipsis, u',', u';', u':', kEmDash, u' ' });
}

bool isWordSeparator(const Graphemes& g, qsizetype i)
{
    return isAnyOf(g, i, { u' ', u',', u';', u':', kEmDash });
}

// Wider than isWordSeparator by the hyphen and the full stop, so "so... what is it" loses its dots
// along with the filler.
bool isFillerSeparator(const Graphemes& g, qsizetype i)
{
    return isAnyOf(g, i, { u' ', u',', u';', u':', kEmDash, u'-', u'.' });
}

bool isClauseSeparator(const Graphemes& g, qsizetype i)
{
    return isAnyOf(g, i, { u',', u';', u':', kEmDash });
}

bool isTailSeparator(const Graphemes& g, qsizetype i)
{
    return isAnyOf(g, i, { u',', u';', kEmDash });
}

// Accepts both apostrophes because it runs on the original text, before normalised has unified
// them.
bool isWordCharacter(const Graphemes& g, qsizetype i)
{
    return g.isLetterOrNumber(i) || g.is(i, u'\'') || g.is(i, kRightQuote);
}

// Lower case, "ё" as "е", "’" as "'": the form every table entry is written in.
QString normalised(QStringView text)
{
    QString out = text.toString().toLower();
    out.replace(QChar(kYo), QChar(kYe));
    out.replace(QChar(kRightQuote), QChar(u'\''));
    return out;
}

// Trims, then walks back over closing punctuation and spaces, so "Really ?!" gives "Really".
// Punctuation at the front stays, and text made of nothing else gives an empty view.
QStringView stripTerminatorsView(QStringView text)
{
    const QStringView t = GraphemeText::trimmed(text);
    const Graphemes g(t);
    qsizetype last = g.size();
    while (last > 0 && isTrailingPunctuation(g, last - 1))
        --last;
    return last == 0 ? t.left(0) : t.left(g.end(last - 1));
}

struct WordView {
    QStringView word;
    qsizetype end = 0;
};

// Collects up to limit words from the front and stops early at a character that is neither word
// nor separator, such as a full stop or hyphen. Each end is an offset into text just past the
// word, which lets stripFillers cut there. The views are valid only as long as the string behind
// text.
QVarLengthArray<WordView, 4> leadingWordViews(QStringView text, int limit)
{
    QVarLengthArray<WordView, 4> words;
    if (limit < 1)
        return words;
    const Graphemes g(text);
    qsizetype i = 0;
    for (;;) {
        while (i < g.size() && isWordSeparator(g, i))
            ++i;
        const qsizetype first = i;
        while (i < g.size() && isWordCharacter(g, i))
            ++i;
        if (i == first)
            break;
        const qsizetype end = g.end(i - 1);
        words.append({ text.mid(g.start(first), end - g.start(first)), end });
        if (words.size() == limit)
            break;
    }
    return words;
}

// Tokens straight into `out`; the text is lower-cased first and only the copy is walked.
void appendTokens(QStringView text, QStringList& out)
{
    const QString lower = normalised(text);
    const Graphemes g(lower);
    QString current;
    for (qsizetype i = 0; i < g.size(); ++i) {
        // A hyphen counts only inside a started token: "как-то" stays one token, while a dash
        // before a word is dropped.
        if (g.isLetterOrNumber(i) || g.is(i, u'\'') || (g.is(i, u'-') && !current.isEmpty())) {
            current += g.at(i);
        } else if (!current.isEmpty()) {
            out.append(current);
            current.clear();
        }
    }
    if (!current.isEmpty())
        out.append(current);
}

QStringList tokensOf(QStringView text)
{
    QStringList out;
    appendTokens(text, out);
    return out;
}

} // namespace

const QList<QStringList>& leadingFillers()
{
    static const QList<QStringList> table = [] {
        QList<QStringList> t;
        for (const char16_t* phrase : kFillers)
            t.append(QString::fromUtf16(phrase).split(u' '));
        return t;
    }();
    return table;
}

const QSet<QString>& tailPhrases()
{
    static const QSet<QString> table = [] {
        QSet<QString> t;
        for (const char16_t* phrase : kTails)
            t.insert(QString::fromUtf16(phrase));
        return t;
    }();
    return table;
}

// A run of terminators stays with the sentence it closes, so "Really?! Why" gives "Really?!" and
// "Why". Blank pieces are skipped, and text after the last terminator forms a final sentence.
QStringList sentences(const QString& text)
{
    QStringList out;
    const Graphemes g(text);
    qsizetype sentenceStart = 0; // character index
    auto endSentence = [&](qsizetype endIndex) {
        const qsizetype from = g.start(sentenceStart);
        // The index one past the last character has no start to ask for, so the end of the text is
        // used instead.
        const qsizetype to = endIndex == g.size() ? text.size() : g.start(endIndex);
        const QStringView s = GraphemeText::trimmed(QStringView(text).mid(from, to - from));
        if (!s.isEmpty())
            out.append(s.toString());
        sentenceStart = endIndex;
    };
    qsizetype i = 0;
    while (i < g.size()) {
        if (!isSentenceTerminator(g, i)) {
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        while (j < g.size() && isSentenceTerminator(g, j))
            ++j;
        // Only a lone full stop with a number on both sides is spared: "3.5" stays whole, while
        // "3." at the end of the text closes the sentence.
        const bool decimalPoint = j == i + 1 && g.is(i, u'.') && i > 0 && j < g.size() && g.isNumber(i - 1)
            && g.isNumber(j);
        if (!decimalPoint)
            endSentence(j);
        i = j;
    }
    if (sentenceStart < g.size())
        endSentence(g.size());
    return out;
}

QString stripTerminators(const QString& text)
{
    return stripTerminatorsView(text).toString();
}

QList<LeadingWord> leadingWords(const QString& text, int limit)
{
    QList<LeadingWord> out;
    for (const WordView& w : leadingWordViews(text, limit))
        out.append({ w.word.toString(), w.end });
    return out;
}

// Removes one filler phrase per pass until none leads the text. "Okay, so what is a mutex" matches
// "okay so" across the comma and becomes "what is a mutex"; the next pass finds no match and
// returns it. Each pass that continues drops at least one word, so the loop ends.
QString stripFillers(const QString& text)
{
    QStringView current = GraphemeText::trimmed(text);
    if (current.isEmpty())
        return QString();
    const QList<QStringList>& fillers = leadingFillers();
    for (;;) {
        // Three words are enough because no filler entry is longer; a longer entry would never
        // match unless this limit grew with it.
        const auto words = leadingWordViews(current, 3);
        QVarLengthArray<QString, 3> lowered;
        for (const WordView& w : words)
            lowered.append(normalised(w.word));

        qsizetype matched = 0;
        // The first hit wins, so the table's longest-first order matters: with "thanks" ahead of
        // "thanks a lot", the words "a lot" would be left behind.
        for (const QStringList& phrase : fillers) {
            if (phrase.size() > lowered.size())
                continue;
            bool equal = true;
            for (qsizetype k = 0; k < phrase.size() && equal; ++k)
                equal = phrase[k] == lowered[k];
            if (equal) {
                matched = phrase.size();
                break;
            }
        }
        if (matched == 0)
            return current.toString();

        const QStringView rest = current.mid(words[matched - 1].end);
        const Graphemes g(rest);
        qsizetype i = 0;
        while (i < g.size() && isFillerSeparator(g, i))
            ++i;
        if (i == g.size())
            return current.toString(); // only a filler: keep it
        current = rest.mid(g.start(i));
    }
}

QStringList tokens(const QString& text)
{
    return tokensOf(text);
}

// Peels closing tags off from the right: "It works, ok, right?" loses the question mark, then
// "right", then "ok", leaving "It works". The loop stops at the first tail that is not in the
// table.
QString stripTails(const QString& text)
{
    QStringView t = stripTerminatorsView(text);
    const QSet<QString>& tails = tailPhrases();
    while (!t.isEmpty()) {
        const Graphemes g(t);
        qsizetype sep = g.size() - 1;
        while (sep >= 0 && !isTailSeparator(g, sep))
            --sep;
        // Without a separator, or with one only at the very front, no text precedes the tail, so
        // even a listed word is kept.
        if (sep <= 0)
            break;
        if (!tails.contains(tokensOf(t.mid(g.end(sep))).join(u' ')))
            break;
        t = stripTerminatorsView(t.left(g.start(sep)));
    }

    // A closing "please" may come without a comma. It goes only when more than three words are
    // present: "explain how this works please" is shortened, "help me please" is not.
    const QStringList words = tokensOf(t);
    if (words.size() > 3) {
        const QString& last = words.back();
        if (last == u"please" || last == u"пожалуйста") {
            // The token is lower case but t keeps its original case, hence the case-insensitive
            // search from the end.
            const qsizetype at = t.lastIndexOf(last, -1, Qt::CaseInsensitive);
            if (at >= 0)
                t = stripTerminatorsView(t.left(at));
        }
    }
    return t.toString();
}

// Gives the whole text first, then what follows each separator through to the end, not just to the
// next one. "Look, in Qt, what is a slot" yields itself, "in Qt, what is a slot" and "what is a
// slot". A separator with only blanks after it adds nothing.
QStringList clauseSuffixes(const QString& text)
{
    QStringList out { text };
    const Graphemes g(text);
    for (qsizetype i = 0; i < g.size(); ++i) {
        if (!isClauseSeparator(g, i))
            continue;
        // Spaces and tabs only, whole characters.
        qsizetype first = i + 1;
        qsizetype last = g.size();
        while (first < last && isAnyOf(g, first, { u' ', u'\t' }))
            ++first;
        while (last > first && isAnyOf(g, last - 1, { u' ', u'\t' }))
            --last;
        if (first < last)
            out.append(text.mid(g.start(first), g.end(last - 1) - g.start(first)));
    }
    return out;
}

} // namespace tessary::QuestionText
