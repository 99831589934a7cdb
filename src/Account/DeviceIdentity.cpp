/*
 * Settles on one identifier for this computer: a valid stored one wins, then the legacy item, then
 * a new random UUID. The legacy item is asked only when reading the file gives no bytes and no
 * marker stands beside it; unusable file content leads straight to a new UUID that replaces it.
 */
#include "Account/DeviceIdentity.h"

#include "Account/AccountFiles.h"
#include "Account/TokenStoreError.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

namespace tessary {

namespace {

void writeMarkerQuietly(const QString& directory)
{
    try {
        AccountFiles::write({}, QDir(directory).filePath(QStringLiteral("device-id.migrated")), directory);
    } catch (const TokenStoreError&) {
    }
}

} // namespace

std::optional<QString> DeviceIdentity::acceptedIdentifier(const QByteArray& bytes)
{
    static const QRegularExpression uuid(QStringLiteral(
        "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    const QString text = QString::fromUtf8(bytes).trimmed();
    if (!uuid.match(text).hasMatch())
        return std::nullopt;
    // One case for all sources, matching the lower-cased new UUID, so plain equality works on
    // identifiers.
    return text.toLower();
}

std::optional<DeviceIdentity> DeviceIdentity::current(const QString& directory,
                                                      const std::optional<LegacyMigration>& migration,
                                                      const QString& name)
{
    const QString file = QDir(directory).filePath(QStringLiteral("device-id"));
    std::optional<QByteArray> stored;
    try {
        stored = AccountFiles::read(file);
    } catch (const TokenStoreError&) {
        // A failed read is not taken for a missing file: a new UUID written here could replace an
        // identifier that is still intact.
        return std::nullopt;
    }
    if (stored) {
        if (auto id = acceptedIdentifier(*stored))
            return DeviceIdentity { *id, name };
    } else if (migration && migration->read
               && !QFileInfo::exists(QDir(directory).filePath(QStringLiteral("device-id.migrated")))) {
        const auto legacy = migration->read();
        if (const auto id = legacy ? acceptedIdentifier(*legacy) : std::nullopt) {
            try {
                AccountFiles::write(id->toUtf8(), file, directory);
                // Only after the write has returned, so a throw leaves the legacy item in place.
                if (migration->remove)
                    migration->remove();
            } catch (const TokenStoreError&) {
            }
            writeMarkerQuietly(directory);
            return DeviceIdentity { *id, name };
        }
        // The legacy item was absent or no UUID; the marker spares later runs the question.
        writeMarkerQuietly(directory);
    }
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    try {
        AccountFiles::write(fresh.toUtf8(), file, directory);
    } catch (const TokenStoreError&) {
        // An identifier that was not stored would change with each run, so none is given.
        return std::nullopt;
    }
    return DeviceIdentity { fresh, name };
}

} // namespace tessary
