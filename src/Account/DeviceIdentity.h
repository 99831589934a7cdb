#pragma once

#include "Account/LegacyMigration.h"

#include <QString>

#include <optional>

namespace tessary {

// This computer as the backend knows it: a lower-case UUID kept in "device-id", and its display name.
struct DeviceIdentity {
    QString id;
    QString name;

    bool operator==(const DeviceIdentity&) const = default;

    // Reads the identifier from `directory`, imports the legacy one once, or makes and stores a new one;
    // nothing when it can neither be read nor stored. Blocks: call it on a worker.
    static std::optional<DeviceIdentity> current(const QString& directory, const std::optional<LegacyMigration>& migration,
                                                 const QString& name);

    // The accepted form of a stored identifier: a UUID in either case, trimmed, given in lower case.
    static std::optional<QString> acceptedIdentifier(const QByteArray& bytes);
};

} // namespace tessary
