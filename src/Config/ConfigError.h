#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace tessary {

// Why a configuration could not be loaded. `message()` is the user-facing description.
class ConfigError : public std::exception {
public:
    enum class Kind {
        notFound, // path
        unreadable, // path, reason
        invalidJSON, // detail
        invalid, // field, reason (already formatted)
        missingEnvironmentVariable, // name, field
        noBackendURL,
    };

    static ConfigError notFound(const QString& path);
    static ConfigError unreadable(const QString& path, const QString& reason);
    static ConfigError invalidJSON(const QString& detail);
    static ConfigError invalid(const QString& field, const QString& reason);
    static ConfigError missingEnvironmentVariable(const QString& name, const QString& field);
    static ConfigError noBackendURL();

    Kind kind() const { return m_kind; }
    // Payload; a text the kind does not carry is empty.
    const QString& path() const { return m_path; }
    const QString& reason() const { return m_reason; }
    const QString& detail() const { return m_detail; }
    const QString& field() const { return m_field; }
    const QString& name() const { return m_name; }

    QString message() const;
    QString errorDescription() const { return message(); }
    const char* what() const noexcept override { return m_what.constData(); }

    // Same kind and equal payload texts.
    bool operator==(const ConfigError& other) const
    {
        return m_kind == other.m_kind && m_path == other.m_path && m_reason == other.m_reason
            && m_detail == other.m_detail && m_field == other.m_field && m_name == other.m_name;
    }

private:
    explicit ConfigError(Kind kind)
        : m_kind(kind)
    {
    }
    ConfigError& finish();

    Kind m_kind;
    QString m_path;
    QString m_reason;
    QString m_detail;
    QString m_field;
    QString m_name;
    QByteArray m_what;
};

} // namespace tessary
