#pragma once

#include <QString>

namespace tessary {

// `path` with a leading "~" (alone or before "/") replaced by the user's home folder; other paths
// come back unchanged. "~name" is left alone: it names someone else's home.
QString expandingTilde(const QString& path);

} // namespace tessary
