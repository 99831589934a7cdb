#pragma once

#include "Config/ConfigEnvironment.h"
#include "Config/Secret.h"

#include <QString>

#include <optional>

namespace tessary {

// Turns a configured api_key text into a secret. "env:NAME" takes the variable from
// `environment`, "file:PATH" reads the key file ("~" and relative paths allowed), anything else
// is the key itself. Absent or empty text gives no secret. Throws ConfigError at `field`.
// Messages name the variable or the path, never what they hold.
std::optional<Secret> resolveSecretReference(
    const std::optional<QString>& text, const QString& field, const ConfigEnvironment& environment);

} // namespace tessary
