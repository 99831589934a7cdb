/*
 * Binds the page's callbacks to the real configuration file, keyring, key files and service
 * probes. The paths are worked out once and captured by value, so a callback stays usable after
 * real() has returned. Keyring and write errors leave here as plain runtime errors whose text is
 * the sentence to show.
 */
#include "TessaryUI/Screens/ServicesView.h"

#include "Config/ConfigError.h"
#include "Config/Keyring.h"
#include "Config/SecretReference.h"
#include "Config/UserConfiguration.h"
#include "Localization/Localizer.h"
#include "TessaryUI/Model/ServiceProbe.h"
#include "TessaryUI/Model/ServicesForm.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

namespace tessary {

namespace {

// The page reads a failure's sentence from what(); the keyring's and the writer's errors say it so.
[[noreturn]] void rethrowAsSentence(const QString& sentence)
{
    // toStdString() gives UTF-8, which the page's failureSentence() decodes again, so translated
    // text survives the trip.
    throw std::runtime_error(sentence.toStdString());
}

} // namespace

ServicesView::Hooks ServicesView::Hooks::real()
{
    Hooks hooks;
    const QString path = UserConfiguration::path();
    // The key files go in a "keys" folder beside the configuration file: for /a/b/config.json that
    // is /a/b/keys.
    const QString keys = QDir(QFileInfo(path).absolutePath()).filePath(QStringLiteral("keys"));
    hooks.filePath = path;
    hooks.listModels = [](QUrl base, std::optional<Secret> key) {
        return ServiceProbe::listModels(std::move(base), std::move(key));
    };
    hooks.testModel = [](LLMConfig config) { return ServiceProbe::testModel(std::move(config)); };
    hooks.testSpeech = [](STTConfig config) { return ServiceProbe::testSpeech(std::move(config)); };
    hooks.addressProblem = [](const QString& text, const QStringList& schemes) {
        return ServiceProbe::addressProblem(text, schemes);
    };
    hooks.keyringUnavailable = [] { return Keyring::unavailableReason(); };
    hooks.storeKey = [](const QString& name, const QString& key) {
        try {
            Keyring::store(name, key);
        } catch (const KeyringError& error) {
            rethrowAsSentence(error.sentence());
        }
    };
    hooks.resolveKey = [](const QString& reference) -> std::optional<Secret> {
        const QString prefix = QStringLiteral("keyring:");
        if (!reference.startsWith(prefix))
            return resolveSecretReference(reference, QStringLiteral("api_key"), UserConfiguration::processEnvironment());
        // The prefix is 8 characters, so "keyring: main" gives " main" and, trimmed, the name
        // "main".
        const QString name = reference.mid(prefix.size()).trimmed();
        std::optional<QString> found;
        try {
            found = Keyring::lookup(name);
        } catch (const KeyringError& error) {
            rethrowAsSentence(error.sentence());
        }
        // A missing entry becomes an error and not an empty optional, which the page would take as
        // "no key" and go on without one.
        if (!found) {
            rethrowAsSentence(Localizer::string(
                QStringLiteral("The keyring holds no key named %1$@: enter the key again."), { name }));
        }
        return Secret(*found);
    };
    hooks.writeKeyFile = [keys](const QString& name, const QString& key) { return tessary::writeKeyFile(keys, name, key); };
    hooks.readDocument = [path] { return UserConfiguration::readDocument(path); };
    hooks.writeDocument = [path](const QJsonObject& document) {
        try {
            UserConfiguration::writeDocument(path, document);
        } catch (const ConfigWriteError& error) {
            rethrowAsSentence(error.sentence());
        }
    };
    return hooks;
}

} // namespace tessary
