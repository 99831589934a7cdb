#pragma once

#include <QString>

#include <array>
#include <optional>

namespace tessary {

namespace AppVersion {

// Sent with this build's version on every request to the backend and its proxies.
inline constexpr char headerName[] = "X-App-Version";

// This build's version: the application's version when one is set, else the project version compiled
// in, else "0.0.0". Computed once, on first use.
QString current();

// Major, minor, patch.
using Triple = std::array<int, 3>;

// "1", "1.2", "v1.2.3", "1.2.3-beta+7": one to three pieces of one to six ASCII digits, padded with 0.
std::optional<Triple> parse(const QString& version);

// True only when both parse and `version` is lower; an unparseable version is never below anything.
bool isLess(const QString& version, const QString& than);

namespace detail {
// The fallback chain of current(), apart from its caching.
QString resolveCurrent(const QString& applicationVersion, const char* compiledVersion);
} // namespace detail

} // namespace AppVersion

} // namespace tessary
