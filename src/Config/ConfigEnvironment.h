#pragma once

#include <QHash>
#include <QString>

namespace tessary {

// Variable name to value, used to resolve "env:" references. Callers pass it in explicitly, so
// parsing never reads the process environment behind their back.
using ConfigEnvironment = QHash<QString, QString>;

} // namespace tessary
