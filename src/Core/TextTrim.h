#pragma once

#include <QString>
#include <QStringView>

namespace tessary::detail {

// Trims spaces of every kind and tabs at both ends, but keeps line breaks: a value with a line break
// at its edge stays malformed instead of being quietly repaired.
inline QStringView trimSpacesAndTabs(QStringView text)
{
    auto isSpace = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpace(text.at(begin)))
        ++begin;
    while (end > begin && isSpace(text.at(end - 1)))
        --end;
    return text.sliced(begin, end - begin);
}

inline QString trimSpacesAndTabs(const QString& text)
{
    const QStringView whole(text);
    const QStringView trimmed = trimSpacesAndTabs(whole);
    return text.mid(trimmed.data() - whole.data(), trimmed.size());
}

} // namespace tessary::detail
