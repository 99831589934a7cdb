#pragma once

#include "Config/ConfigEnvironment.h"
#include "Config/Keyring.h"
#include "Config/Secret.h"

#include <QString>

#include <optional>

namespace tessary {

// Turns a configured api_key text into a secret. "env:NAME" takes the variable from
// `environment`, "file:PATH" reads the key file ("~" and relative paths allowed), "keyring:NAME"
// asks `keyring` for the item NAME, anything else is the key itself. Absent or empty text gives no
// secret. Throws ConfigError at `field`. Messages name the variable, the path or the item, never
// what they hold.
std::optional<Secret> resolveSecretReference(const std::optional<QString>& text, const QString& field,
    const ConfigEnvironment& environment, const KeyringLookup& keyring = {});

// Whether `text` is written as a reference ("env:", "file:", "keyring:") rather than as the key itself.
bool isSecretReference(const QString& text);

} // namespace tessary
