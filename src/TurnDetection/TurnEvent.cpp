/*
 * Turns the reason a turn ended into text and back; both directions search one table, so they
 * cannot disagree.
 */
#include "TurnDetection/TurnEvent.h"

#include <array>

namespace tessary {

namespace {
constexpr std::array<std::pair<TurnEndReason, const char*>, 3> names {{
    {TurnEndReason::pause, "pause"},
    {TurnEndReason::maxDuration, "maxDuration"},
    {TurnEndReason::streamEnded, "streamEnded"},
}};
} // namespace

QString rawValue(TurnEndReason reason)
{
    for (const auto& [r, name] : names)
        if (r == reason)
            return QString::fromLatin1(name);
    return {};
}

std::optional<TurnEndReason> turnEndReasonFromRawValue(const QString& text)
{
    // The match is exact and case-sensitive: "pause" gives a reason, "Pause" gives none.
    for (const auto& [r, name] : names)
        if (text == QLatin1String(name))
            return r;
    return std::nullopt;
}

} // namespace tessary
