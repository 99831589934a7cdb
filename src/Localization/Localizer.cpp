/*
 * Formats a message by walking its key once, copying plain text and putting the arguments'
 * ready-made text in place of the placeholders. plural() only picks the key and passes the count
 * on to string().
 */
#include "Localizer.h"

namespace tessary::Localizer {

QString string(const QString& key, const QList<LocalizerArgument>& args)
{
    // Even "%%" is left alone here, so "100%%" keeps both signs when there are no arguments.
    if (args.isEmpty())
        return key;

    QString out;
    out.reserve(key.size());
    qsizetype nextUnnumbered = 0;
    const qsizetype n = key.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = key.at(i);
        if (c != u'%' || i + 1 >= n) {
            out.append(c);
            ++i;
            continue;
        }
        const QChar next = key.at(i + 1);
        if (next == u'%') {
            out.append(u'%');
            i += 2;
            continue;
        }
        if (next == u'@') {
            if (nextUnnumbered < args.size())
                out.append(args.at(nextUnnumbered).text);
            else
                out.append(QStringView(key).mid(i, 2));
            // Counts only the "%@" forms: "%2$@ %@" with the arguments a and b gives "b a".
            ++nextUnnumbered;
            i += 2;
            continue;
        }
        // "%<digits>$@"
        qsizetype j = i + 1;
        qsizetype number = 0;
        bool tooLarge = false;
        // isDigit() also accepts digits of other scripts, for which subtracting '0' would give a
        // wrong number; hence the ASCII limit.
        while (j < n && key.at(j).isDigit() && key.at(j).unicode() < 128) {
            if (number > args.size())
                tooLarge = true; // already out of range; stop growing to avoid overflow
            else
                number = number * 10 + (key.at(j).unicode() - u'0');
            ++j;
        }
        if (j > i + 1 && j + 1 < n && key.at(j) == u'$' && key.at(j + 1) == u'@') {
            const qsizetype end = j + 2;
            if (!tooLarge && number >= 1 && number <= args.size())
                out.append(args.at(number - 1).text);
            else
                out.append(QStringView(key).mid(i, end - i));
            i = end;
            continue;
        }
        // Not a placeholder we know: keep the percent sign literally.
        out.append(c);
        // Only the percent sign is consumed, so scanning resumes right behind it and a later
        // placeholder still works.
        ++i;
    }
    return out;
}

QString plural(qint64 count, const QString& one, const QString& other)
{
    const QString& chosen = (count == 1 || count == -1) ? one : other;
    return string(chosen, {LocalizerArgument(count)});
}

} // namespace tessary::Localizer
