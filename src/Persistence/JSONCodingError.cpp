#include "Persistence/JSONCodingError.h"

namespace tessary {

JSONCodingError::JSONCodingError(Kind k, QString d) : kind(k), detail(std::move(d)) { what_ = description().toUtf8(); }

QString JSONCodingError::description() const
{
    switch (kind) {
    case Kind::invalidJSON:
        return QStringLiteral("The data is not valid JSON: ") + detail;
    case Kind::missingKey:
        return QStringLiteral("Missing JSON key \"%1\"").arg(detail);
    case Kind::wrongType:
        return QStringLiteral("JSON key \"%1\" has the wrong type").arg(detail);
    case Kind::nonFiniteNumber:
        return QStringLiteral("JSON cannot hold the non-finite number in \"%1\"").arg(detail);
    }
    return {};
}

} // namespace tessary
