#include "Persistence/PersistenceError.h"

namespace tessary {

QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

PersistenceError PersistenceError::sqlite(int code, QString message)
{
    PersistenceError e(Kind::sqlite);
    e.code = code;
    e.message = std::move(message);
    e.cache();
    return e;
}

PersistenceError PersistenceError::unsupportedSchemaVersion(int found, int supported)
{
    PersistenceError e(Kind::unsupportedSchemaVersion);
    e.found = found;
    e.supported = supported;
    e.cache();
    return e;
}

PersistenceError PersistenceError::sessionNotFound(QUuid id)
{
    PersistenceError e(Kind::sessionNotFound);
    e.sessionID = id;
    e.cache();
    return e;
}

PersistenceError PersistenceError::corruptRecord(QString message)
{
    PersistenceError e(Kind::corruptRecord);
    e.message = std::move(message);
    e.cache();
    return e;
}

PersistenceError PersistenceError::io(QString message)
{
    PersistenceError e(Kind::io);
    e.message = std::move(message);
    e.cache();
    return e;
}

PersistenceError PersistenceError::persistenceDisabled()
{
    PersistenceError e(Kind::persistenceDisabled);
    e.cache();
    return e;
}

QString PersistenceError::description() const
{
    switch (kind) {
    case Kind::sqlite:
        return QStringLiteral("Database error (%1): %2").arg(code).arg(message);
    case Kind::unsupportedSchemaVersion:
        return QStringLiteral("Database schema version (%1) is newer than the app supports (%2)").arg(found).arg(supported);
    case Kind::sessionNotFound:
        return QStringLiteral("Session not found: ") + uuidText(sessionID);
    case Kind::corruptRecord:
        return QStringLiteral("Corrupt database record: ") + message;
    case Kind::io:
        return QStringLiteral("File system error: ") + message;
    case Kind::persistenceDisabled:
        return QStringLiteral("Session persistence is disabled (persistenceEnabled = false)");
    }
    return {};
}

void PersistenceError::cache() { what_ = description().toUtf8(); }

const char* PersistenceError::what() const noexcept { return what_.constData(); }

} // namespace tessary
