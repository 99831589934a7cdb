#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace tessary {

// A JSON text that could not be read as the record it should hold, or a value JSON cannot carry.
// Distinct from PersistenceError::corruptRecord, which is a well-formed record that makes no sense.
class JSONCodingError : public std::exception {
public:
    enum class Kind {
        invalidJSON, // not JSON, or not an object
        missingKey, // a required key is absent
        wrongType, // a key holds a value of the wrong type
        nonFiniteNumber, // NaN or infinity cannot be encoded
    };

    JSONCodingError(Kind kind, QString detail);

    Kind kind;
    QString detail; // the parser's message or the key concerned

    QString description() const;
    const char* what() const noexcept override { return what_.constData(); }

    bool operator==(const JSONCodingError& o) const { return kind == o.kind && detail == o.detail; }

private:
    QByteArray what_;
};

} // namespace tessary
