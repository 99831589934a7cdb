#pragma once

#include <QString>

#include <optional>

namespace tessary {

// What the store's opening did with the events an earlier run kept in the file beside the database: how
// many it wrote into their sessions, how many lines it could not read and where it kept those, and, where
// the file could not be taken in at all, why (it stays for the next opening).
struct UnsavedEventsRecovery {
    qint64 recoveredCount = 0;
    qint64 unreadableCount = 0;
    QString unreadablePath; // empty while unreadableCount is 0
    // Where the file could not be taken in: why (scrubbed), and the file, which stays as it was.
    std::optional<QString> error;
    QString keptPath;

    bool isEmpty() const { return recoveredCount == 0 && unreadableCount == 0 && !error; }

    bool operator==(const UnsavedEventsRecovery&) const = default;
};

} // namespace tessary
