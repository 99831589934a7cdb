#include "TessaryUI/Model/AnswerFormatter.h"

#include "Core/TextTrim.h"
#include "QuestionDetection/Graphemes.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace tessary::AnswerFormatter {

namespace {

// Markers and counts are about user-perceived characters: "#" followed by a combining mark or the keycap
// sign is another character, not a "#".

// Whether the line begins with the characters of the prefix, each a character of its own. No marker
// character joins the one after it, so only the code point after the prefix can change the answer (a
// mark on the last marker character): the prefix and that code point are all the boundaries need.
bool beginsWith(QStringView line, QStringView prefix)
{
    if (!line.startsWith(prefix))
        return false;
    const Graphemes g(line.first(std::min(line.size(), prefix.size() + 2)));
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        if (i >= g.size() || g.end(i) != i + 1)
            return false;
    }
    return true;
}

std::optional<QStringView> bullet(QStringView line)
{
    static constexpr char16_t markers[][2]
        = { { u'-', u' ' }, { u'\u2022', u' ' }, { u'*', u' ' }, { u'\u2013', u' ' } };
    for (const auto& marker : markers) {
        if (beginsWith(line, QStringView(marker, 2)))
            return detail::trimSpacesAndTabs(line.sliced(2));
    }
    return std::nullopt;
}

// Two "*" characters in a row among characters [from, to) of g.
bool containsDoubleAsterisk(const Graphemes& g, qsizetype from, qsizetype to)
{
    for (qsizetype i = from; i + 1 < to; ++i) {
        if (g.is(i, u'*') && g.is(i + 1, u'*'))
            return true;
    }
    return false;
}

constexpr qsizetype maxColonHeadingLength = 60;

// The line is trimmed and not empty.
std::optional<QStringView> heading(QStringView line)
{
    // Most lines can be none of the three kinds; they never pay for the cluster boundaries.
    const char16_t first = line.front().unicode();
    const char16_t last = line.back().unicode();
    if (first != u'#' && !(first == u'*' && last == u'*') && last != u':')
        return std::nullopt;

    const Graphemes g(line);
    const qsizetype n = g.size();
    if (g.is(0, u'#')) {
        qsizetype i = 1;
        while (i < n && g.is(i, u'#'))
            ++i;
        const QStringView rest = detail::trimSpacesAndTabs(line.sliced(g.start(i)));
        if (rest.isEmpty())
            return std::nullopt;
        return rest;
    }
    if (n > 4 && g.is(0, u'*') && g.is(1, u'*') && g.is(n - 2, u'*') && g.is(n - 1, u'*')
        && !containsDoubleAsterisk(g, 2, n - 2))
        return line.sliced(g.start(2), g.start(n - 2) - g.start(2));
    if (n <= maxColonHeadingLength && g.is(n - 1, u':') && !bullet(line))
        return line;
    return std::nullopt;
}

// One pass over the lines, inside or outside a code block.
class Walk {
public:
    void line(QStringView raw)
    {
        const QStringView trimmed = detail::trimSpacesAndTabs(raw);
        if (beginsWith(trimmed, u"```")) {
            if (inCode_)
                blocks_.append(AnswerBlock::code(std::exchange(code_, QString())));
            inCode_ = !inCode_;
            codeLines_ = 0;
            return;
        }
        if (inCode_) {
            if (codeLines_++ > 0)
                code_.append(u'\n');
            code_.append(raw);
            return;
        }
        if (trimmed.isEmpty())
            return;
        if (const auto text = heading(trimmed))
            blocks_.append(AnswerBlock::heading(text->toString()));
        else if (const auto item = bullet(trimmed))
            blocks_.append(AnswerBlock::bullet(item->toString()));
        else
            blocks_.append(AnswerBlock::paragraph(trimmed.toString()));
    }

    QList<AnswerBlock> finish()
    {
        // A block still streaming shows what it has so far; a bare opening fence shows nothing yet.
        if (inCode_ && codeLines_ > 0)
            blocks_.append(AnswerBlock::code(std::exchange(code_, QString())));
        inCode_ = false;
        return std::move(blocks_);
    }

private:
    QList<AnswerBlock> blocks_;
    bool inCode_ = false;
    QString code_; // the lines of the open code block, joined
    qsizetype codeLines_ = 0;
};

} // namespace

QList<AnswerBlock> blocks(QStringView text)
{
    Walk walk;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype lineEnd = text.indexOf(u'\n', pos);
        walk.line(text.sliced(pos, (lineEnd < 0 ? text.size() : lineEnd) - pos));
        if (lineEnd < 0)
            break;
        pos = lineEnd + 1;
    }
    return walk.finish();
}

} // namespace tessary::AnswerFormatter
