/*
 * Builds configuration errors and turns them into user-facing sentences. Each static factory
 * creates the error with its kind, fills in only the texts that kind carries, and ends with
 * finish(), which renders message() into the bytes that what() returns. Payload must therefore be
 * set before finish() runs, or what() would show a sentence with gaps.
 */
#include "Config/ConfigError.h"

#include "Localization/Localizer.h"

namespace tessary {

ConfigError ConfigError::notFound(const QString& path)
{
    ConfigError error(Kind::notFound);
    error.m_path = path;
    return error.finish();
}

ConfigError ConfigError::unreadable(const QString& path, const QString& reason)
{
    ConfigError error(Kind::unreadable);
    error.m_path = path;
    error.m_reason = reason;
    return error.finish();
}

ConfigError ConfigError::invalidJSON(const QString& detail)
{
    ConfigError error(Kind::invalidJSON);
    error.m_detail = detail;
    return error.finish();
}

ConfigError ConfigError::invalid(const QString& field, const QString& reason)
{
    ConfigError error(Kind::invalid);
    error.m_field = field;
    error.m_reason = reason;
    return error.finish();
}

ConfigError ConfigError::missingEnvironmentVariable(const QString& name, const QString& field)
{
    ConfigError error(Kind::missingEnvironmentVariable);
    error.m_name = name;
    error.m_field = field;
    return error.finish();
}

ConfigError ConfigError::noBackendURL()
{
    return ConfigError(Kind::noBackendURL).finish();
}

QString ConfigError::message() const
{
    // The switch has no default, so a compiler can warn when a new kind gets no sentence.
    switch (m_kind) {
    case Kind::notFound:
        return Localizer::string(QStringLiteral("Configuration file not found: %1$@"), { m_path });
    case Kind::unreadable:
        return Localizer::string(
            QStringLiteral("Could not read configuration %1$@: %2$@"), { m_path, m_reason });
    case Kind::invalidJSON:
        return Localizer::string(QStringLiteral("The configuration is not valid JSON: %1$@"), { m_detail });
    case Kind::invalid:
        return Localizer::string(
            QStringLiteral("Configuration: field \"%1$@\" - %2$@"), { m_field, m_reason });
    case Kind::missingEnvironmentVariable:
        // The field comes first and the variable second, the reverse of the factory's parameters:
        // field "llm.api_key" fills %1$@ and variable "KEY" fills %2$@.
        return Localizer::string(
            QStringLiteral(
                "Config: field \"%1$@\" refers to environment variable %2$@, which is not set or empty."),
            { m_field, m_name });
    case Kind::noBackendURL:
        return Localizer::string(
            QStringLiteral("The app is installed incorrectly: this build has no server address."));
    }
    // Reached only if m_kind holds a value outside the enumeration.
    return {};
}

// what() must stay valid as long as the error lives, so its bytes are kept with it.
ConfigError& ConfigError::finish()
{
    // Rendering here lets what() be noexcept and just hand out a pointer.
    m_what = message().toUtf8();
    return *this;
}

} // namespace tessary
