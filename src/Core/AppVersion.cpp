/*
 * Settles which version string this build goes by and orders version strings by their numbers.
 * Comparison parses both sides first, so text outside the accepted form takes no part in the
 * ordering.
 */
#include "Core/AppVersion.h"

#include "Core/TextTrim.h"

#include <QCoreApplication>

#ifndef TESSARY_APP_VERSION
#define TESSARY_APP_VERSION ""
#endif

namespace tessary::AppVersion {

namespace detail {

QString resolveCurrent(const QString& applicationVersion, const char* compiledVersion)
{
    if (!applicationVersion.isEmpty())
        return applicationVersion;
    if (compiledVersion && *compiledVersion)
        return QString::fromUtf8(compiledVersion);
    return QStringLiteral("0.0.0");
}

} // namespace detail

QString current()
{
    // The first call fixes the answer for the whole run: an application version set after it is
    // not seen here.
    static const QString version = detail::resolveCurrent(
        QCoreApplication::instance() ? QCoreApplication::applicationVersion() : QString(), TESSARY_APP_VERSION);
    return version;
}

std::optional<Triple> parse(const QString& version)
{
    QString text = tessary::detail::trimSpacesAndTabs(version);
    if (text.startsWith(u'v'))
        text.remove(0, 1);
    const qsizetype cut = [&text] {
        for (qsizetype i = 0; i < text.size(); ++i)
            if (text.at(i) == u'-' || text.at(i) == u'+')
                return i;
        return text.size();
    }();
    // Empty pieces are kept so that "1..2" is refused below instead of passing as "1.2".
    const QStringList pieces = text.left(cut).split(u'.', Qt::KeepEmptyParts);
    if (pieces.isEmpty() || pieces.size() > 3)
        return std::nullopt;
    Triple triple { 0, 0, 0 };
    for (qsizetype p = 0; p < pieces.size(); ++p) {
        const QString& piece = pieces.at(p);
        // Six digits cap a piece at 999999, so the sum below cannot overflow an int.
        if (piece.isEmpty() || piece.size() > 6)
            return std::nullopt;
        int value = 0;
        for (QChar c : piece) {
            if (c.unicode() < u'0' || c.unicode() > u'9')
                return std::nullopt;
            value = value * 10 + (c.unicode() - u'0');
        }
        triple[static_cast<std::size_t>(p)] = value;
    }
    return triple;
}

bool isLess(const QString& version, const QString& than)
{
    const auto a = parse(version);
    const auto b = parse(than);
    // Arrays compare piece by piece, so 1.9.0 is below 1.10.0 although plain text would order them
    // the other way.
    return a && b && *a < *b;
}

} // namespace tessary::AppVersion
