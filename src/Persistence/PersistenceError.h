#pragma once

#include <QString>
#include <QUuid>

#include <exception>

namespace tessary {

// The error of the whole storage layer. The texts are fixed English.
class PersistenceError : public std::exception {
public:
    enum class Kind {
        sqlite, // code + message: SQLite's own
        unsupportedSchemaVersion, // found + supported
        sessionNotFound, // sessionID
        corruptRecord, // message
        io, // message
        persistenceDisabled,
    };

    static PersistenceError sqlite(int code, QString message);
    static PersistenceError unsupportedSchemaVersion(int found, int supported);
    static PersistenceError sessionNotFound(QUuid id);
    static PersistenceError corruptRecord(QString message);
    static PersistenceError io(QString message);
    static PersistenceError persistenceDisabled();

    Kind kind = Kind::io;
    int code = 0; // sqlite
    QString message; // sqlite, corruptRecord, io
    int found = 0; // unsupportedSchemaVersion
    int supported = 0;
    QUuid sessionID; // sessionNotFound

    // The user-facing description.
    QString description() const;
    const char* what() const noexcept override;

    bool operator==(const PersistenceError& other) const
    {
        return kind == other.kind && code == other.code && message == other.message && found == other.found
            && supported == other.supported && sessionID == other.sessionID;
    }

private:
    PersistenceError(Kind k) : kind(k) { }
    void cache();
    QByteArray what_;
};

// Canonical upper-case text of a UUID, without braces: the form every stored id has.
QString uuidText(const QUuid& id);

} // namespace tessary
