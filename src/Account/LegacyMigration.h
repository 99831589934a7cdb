#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace tessary {

struct SecretLibrary;

struct LegacyKeychainTiming {
    // A secret service that does not answer must not hold up the caller's worker for long.
    std::chrono::milliseconds lookupTimeout { std::chrono::seconds(5) };

    bool operator==(const LegacyKeychainTiming&) const = default;
};

// Where an earlier version kept an item: read it once, remove it once imported. Both calls block and
// may be made from any thread (the account's worker, never the main thread).
struct LegacyMigration {
    std::function<std::optional<QByteArray>()> read;
    std::function<void()> remove;

    // Where the secret-service calls come from; null: the process's libsecret, opened at the first lookup.
    using SecretOpener = const SecretLibrary* (*)();

    // The secret-service item with the attributes service and account. With no secret service (no
    // session bus) or no libsecret the read finds nothing; every failure reads as nothing, and removing
    // ignores errors.
    static LegacyMigration keychain(const QString& service, const QString& account,
        LegacyKeychainTiming timing = {}, SecretOpener secrets = nullptr);
};

} // namespace tessary
