#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

namespace tessary {

// What went wrong with the desktop's keyring, as one sentence for the user.
class KeyringError : public std::exception {
public:
    enum class Kind {
        // No Secret Service answers on the session bus (no keyring daemon, no session bus).
        unavailable,
        // The keyring stayed locked: the user dismissed its own unlock prompt.
        locked,
        // Any other failure of the service.
        failed,
    };

    KeyringError(Kind kind, QString sentence);

    Kind kind() const { return kind_; }
    const QString& sentence() const { return sentence_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
    QString sentence_;
    QByteArray utf8_;
};

// The program's own keys in the desktop's keyring (the Secret Service: GNOME Keyring, KWallet's Secret
// Service, KeePassXC), under the program's own schema with one attribute, the key's name. A locked keyring
// is unlocked through the keyring's own prompt. Blocking calls: never on the main thread.
namespace Keyring {

// The schema's name and its one attribute.
inline const QString schemaName = QStringLiteral("org.tessary.InterviewTessary.Key");
inline const QString nameAttribute = QStringLiteral("name");

// Nothing when a Secret Service answers; else one sentence saying that none runs here.
std::optional<QString> unavailableReason();
// That sentence, also for a configuration read without the keyring.
QString unavailableSentence();

// Stores `secret` under `name`, replacing an item of that name, labelled "Interview Tessary: <name>".
// Throws KeyringError.
void store(const QString& name, const QString& secret);

// The secret stored under `name`; nothing when no such item exists. Throws KeyringError.
std::optional<QString> lookup(const QString& name);

// Removes the item named `name`; nothing happens when there is none. Throws KeyringError.
void remove(const QString& name);

} // namespace Keyring

// How the configuration reads "keyring:NAME": the secret, nothing for an item that is gone; throws
// KeyringError. Empty: no keyring (every "keyring:" reference is then a configuration problem).
using KeyringLookup = std::function<std::optional<QString>(const QString& name)>;

} // namespace tessary
