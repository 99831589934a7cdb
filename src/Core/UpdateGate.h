#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace tessary {

// The backend's demand that the application be updated, with the download address when known.
struct UpdateRequirement {
    std::optional<QUrl> updateURL;

    bool operator==(const UpdateRequirement&) const = default;
};

// The process-wide update-required signal (NotificationCenter::appUpdateRequired).
namespace UpdateGate {

inline constexpr char didRequireUpdate[] = "Parlanta.appUpdateRequired";
inline constexpr char urlKey[] = "updateURL"; // user-info key; the value is the QUrl itself

// An http or https address with a non-empty host, from the text trimmed of spaces and tabs.
std::optional<QUrl> validURL(const QString& text);

// Posts didRequireUpdate synchronously on the calling thread; the user info holds urlKey only when an
// address is given.
void report(const std::optional<QUrl>& updateURL);

} // namespace UpdateGate

} // namespace tessary
