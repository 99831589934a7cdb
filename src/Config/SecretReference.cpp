/*
 * Turns a configured key text into a Secret by its prefix; text without a known prefix is the key
 * itself. A reference that cannot be resolved throws a ConfigError at the caller's field and is
 * never used as a literal key. isSecretReference() tests the same three prefixes as the resolver,
 * so a new kind of reference has to be added to both.
 */
#include "Config/SecretReference.h"

#include "Config/ConfigError.h"
#include "Config/HomePath.h"
#include "Core/TextTrim.h"
#include "Localization/Localizer.h"

#include <QFile>

namespace tessary {

namespace {

const QString envPrefix = QStringLiteral("env:");
const QString filePrefix = QStringLiteral("file:");
const QString keyringPrefix = QStringLiteral("keyring:");

Secret fromKeyring(const QString& reference, const QString& field, const KeyringLookup& keyring)
{
    const QString name = detail::trimSpacesAndTabs(reference);
    if (name.isEmpty())
        throw ConfigError::invalid(field, Localizer::string(QStringLiteral("no name after keyring:")));
    // A caller may pass no lookup, which is the default; a keyring reference then fails here with
    // a sentence for the user instead of calling an empty function.
    if (!keyring)
        throw ConfigError::invalid(field, Keyring::unavailableSentence());
    std::optional<QString> secret;
    try {
        secret = keyring(name);
    } catch (const KeyringError& error) {
        // Callers then have one error type to handle, and the message points at the configuration
        // field.
        throw ConfigError::invalid(field, error.sentence());
    }
    if (!secret)
        throw ConfigError::invalid(field,
            Localizer::string(
                QStringLiteral("keyring item \"%1$@\" not found: store the key again on the Services page"),
                { name }));
    // The stored text is taken as the keyring gave it, without the trimming a key file gets.
    return Secret(*secret);
}

} // namespace

bool isSecretReference(const QString& text)
{
    // The match is case-sensitive and starts at the first character: "ENV:KEY" counts as a literal
    // key, as it does in resolveSecretReference().
    return text.startsWith(envPrefix) || text.startsWith(filePrefix) || text.startsWith(keyringPrefix);
}

std::optional<Secret> resolveSecretReference(const std::optional<QString>& text, const QString& field,
    const ConfigEnvironment& environment, const KeyringLookup& keyring)
{
    if (!text || text->isEmpty())
        return std::nullopt;

    if (text->startsWith(envPrefix)) {
        const QString name = detail::trimSpacesAndTabs(text->mid(envPrefix.size()));
        const auto entry = environment.constFind(name);
        // The end iterator has to be ruled out before entry->isEmpty() reads through it. A
        // variable that is set but empty counts as missing.
        if (name.isEmpty() || entry == environment.cend() || entry->isEmpty())
            throw ConfigError::missingEnvironmentVariable(name, field);
        return Secret(*entry);
    }

    if (text->startsWith(filePrefix)) {
        const QString path = detail::trimSpacesAndTabs(text->mid(filePrefix.size()));
        if (path.isEmpty())
            throw ConfigError::invalid(field, Localizer::string(QStringLiteral("no path after file:")));
        // QFile takes relative paths against the working directory.
        const QString expanded = expandingTilde(path);
        QFile file(expanded);
        if (!file.open(QIODevice::ReadOnly))
            throw ConfigError::invalid(field,
                Localizer::string(QStringLiteral("key file not found or unavailable: %1$@"), { expanded }));
        const QByteArray bytes = file.readAll();
        // readAll() returns what it got even when a read fails midway, so without this test part
        // of a key could pass for the whole.
        if (file.error() != QFileDevice::NoError)
            throw ConfigError::invalid(field,
                Localizer::string(QStringLiteral("key file not found or unavailable: %1$@"), { expanded }));
        // fromUtf8 replaces malformed sequences; trimmed() drops white space and line breaks.
        const QString key = QString::fromUtf8(bytes).trimmed();
        // Tested after trimming, so a file holding only a line break is refused as well, while
        // "abc\n" gives the key "abc".
        if (key.isEmpty())
            throw ConfigError::invalid(
                field, Localizer::string(QStringLiteral("key file is empty: %1$@"), { expanded }));
        return Secret(key);
    }

    if (text->startsWith(keyringPrefix))
        return fromKeyring(text->mid(keyringPrefix.size()), field, keyring);

    return Secret(*text);
}

} // namespace tessary
