#pragma once

#include <QString>
#include <QStringList>

#include <exception>
#include <utility>

namespace tessary {

// Why the document's bytes did not decode into the raw records. `path` is the list of keys that
// leads to the offending value (empty for the document itself); ConfigParser::map turns it into
// the user-facing ConfigError.
class ConfigDecodingError : public std::exception {
public:
    enum class Kind {
        typeMismatch, // a present value of the wrong JSON type
        valueNotFound, // a null where a value is required
        keyNotFound, // a required key is absent; `path` leads to its object, `key` names it
        dataCorrupted, // a value that cannot be represented; with an empty path, bytes that are not JSON
        other, // anything else; `description` says what
    };

    ConfigDecodingError(Kind kind, QStringList path, QString key = {}, QString description = {})
        : m_kind(kind)
        , m_path(std::move(path))
        , m_key(std::move(key))
        , m_description(std::move(description))
    {
    }

    Kind kind() const { return m_kind; }
    const QStringList& path() const { return m_path; }
    const QString& key() const { return m_key; }
    const QString& description() const { return m_description; }

    const char* what() const noexcept override { return "configuration decoding failed"; }

    bool operator==(const ConfigDecodingError& other) const
    {
        return m_kind == other.m_kind && m_path == other.m_path && m_key == other.m_key
            && m_description == other.m_description;
    }

private:
    Kind m_kind;
    QStringList m_path;
    QString m_key;
    QString m_description;
};

} // namespace tessary
