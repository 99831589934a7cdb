#pragma once

#include "Async/SerialExecutor.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessary {

struct AccountFilesTiming {
    std::chrono::milliseconds lockTimeout { std::chrono::seconds(60) };
    std::chrono::milliseconds lockPollInterval { 25 };

    bool operator==(const AccountFilesTiming&) const = default;
};

// The account folder and its private files. Everything here but withLock blocks: call it on a
// SerialExecutor. Errors are TokenStoreError.
namespace AccountFiles {

// "Parlanta" in the user's data folder ($XDG_DATA_HOME), after the one-time move of the legacy folder.
// Not created here.
QString defaultDirectory();

// Moves "Vorelly" to "Parlanta" inside `dataFolder` when only the legacy one exists (a failed move is
// ignored); gives the path of "Parlanta" in every case.
QString migrateLegacyDirectory(const QString& dataFolder);

// The whole file, or nothing when it does not exist.
std::optional<QByteArray> read(const QString& path);

// Replaces `target` atomically with a fresh 0600 file holding `bytes`, flushed to disk together with the
// folder entry (created 0700 when missing).
void write(const QByteArray& bytes, const QString& target, const QString& directory);

// How old a temporary file of write() must be before it counts as left behind: a write in progress, in
// this process or another, finishes well within it and keeps its file.
inline constexpr std::chrono::seconds leftoverAge { 60 };

// Removes what a write killed between its temporary file and the rename left in `directory`: regular files
// of this user, named as write() names them, last changed more than leftoverAge ago. Links and anything
// else are left alone; failures are ignored (the next start or sign-out tries again).
void removeLeftovers(const QString& directory);

// Creates `directory` when missing and sets it to 0700. `failureErrno` is what a failure throws.
void ensurePrivateDirectory(const QString& directory, int failureErrno);

// Runs body while holding an exclusive flock on `lockFile`, polling every lockPollInterval until
// lockTimeout (monotonic clock); ETIMEDOUT when it runs out, async::Cancelled when `stop` is requested
// while waiting. The file calls run on `executor`; the body runs on the caller's thread.
QCoro::Task<void> withLock(QString lockFile, QString directory, AccountFilesTiming timing,
                           std::shared_ptr<async::SerialExecutor> executor, std::function<QCoro::Task<void>()> body,
                           std::stop_token stop);

} // namespace AccountFiles

} // namespace tessary
