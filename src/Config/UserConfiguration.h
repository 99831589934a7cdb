#pragma once

#include "Config/AppConfig.h"
#include "Config/ConfigEnvironment.h"
#include "Config/Keyring.h"

#include <QJsonObject>
#include <QString>

namespace tessary {

// The user's own configuration file, beside preferences.json: when it exists the program runs on the
// services it names instead of the product configuration.
namespace UserConfiguration {

// "$XDG_CONFIG_HOME/Interview Tessary/config.json"; "~/.config/Interview Tessary/config.json" when that
// variable is unset or not absolute.
QString path();

// Whether anything is at `path` (a file, a folder, a symlink, even a dangling one): the user has chosen
// their own services, and a file that does not load is a configuration problem, not the product's.
bool isPresent(const QString& path);

// The process's environment, for "env:" references.
ConfigEnvironment processEnvironment();

// Reads and resolves the file at `path` with the checks of every file this program reads from the user's
// folders (a regular file, not a symlink, owned by the user, UTF-8 text, a JSON object), then the document's
// own checks. Warnings: those of the document, and one when other users may read the file while it holds a
// key written in it literally. Throws ConfigError (the file, the dotted key and the reason).
AppConfig load(const QString& path, const ConfigEnvironment& environment, const KeyringLookup& keyring);

// The document as it stands on disk, for an editor to start from: an empty object when there is no file.
// Throws ConfigError as load() does for a file that cannot be read or is not a JSON object.
QJsonObject readDocument(const QString& path);

// Writes `document` to `path`: the folder made (mode 0700) when missing, the text written to a new file
// beside it with mode 0600, flushed to disk, then renamed over the old one, so that a failure leaves the
// old file as it was. Throws ConfigWriteError.
void writeDocument(const QString& path, const QJsonObject& document);

} // namespace UserConfiguration

// A failed write of the user's configuration, as one sentence (the path and the system's reason).
class ConfigWriteError : public std::exception {
public:
    explicit ConfigWriteError(QString sentence);
    const QString& sentence() const { return sentence_; }
    const char* what() const noexcept override;

private:
    QString sentence_;
    QByteArray utf8_;
};

} // namespace tessary
