#pragma once

#include <QString>

#include <optional>

namespace tessary {

// Whether the session store's events are all on disk: none waiting, or how many wait to be written again
// and why the latest try failed (scrubbed).
struct SessionWriteState {
    qint64 unsavedCount = 0;
    std::optional<QString> error;
    // On the turn back to saved: how many of the events that waited were not recorded but kept in the file
    // beside the database instead (past the bound of what waits in memory), and the file.
    qint64 keptAsideCount = 0;
    QString keptAsidePath;

    bool isSaved() const { return unsavedCount == 0; }

    bool operator==(const SessionWriteState&) const = default;
};

} // namespace tessary
