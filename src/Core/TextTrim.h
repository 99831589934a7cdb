#pragma once

#include <QString>

namespace tessary::detail {

// Trims spaces of every kind and tabs at both ends, but keeps line breaks: a value with a line break
// at its edge stays malformed instead of being quietly repaired.
inline QString trimSpacesAndTabs(const QString& text)
{
    auto isSpace = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpace(text.at(begin)))
        ++begin;
    while (end > begin && isSpace(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace tessary::detail
