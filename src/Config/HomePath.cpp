/*
 * Expands a leading tilde to the home folder; mid(1) keeps the slash.
 */
#include "Config/HomePath.h"

#include <QDir>

namespace tessary {

QString expandingTilde(const QString& path)
{
    if (path == u"~")
        return QDir::homePath();
    if (path.startsWith(u"~/"))
        return QDir::homePath() + path.mid(1);
    return path;
}

} // namespace tessary
