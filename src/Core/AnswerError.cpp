/*
 * Builds AnswerError values and converts their kind to and from text through one table, which the
 * hash also relies on.
 */
#include "Core/AnswerError.h"

#include <QHashFunctions>

#include <array>
#include <utility>

namespace tessary {

namespace {
// A new kind needs an entry here and a larger array size; without one rawValue() gives an empty
// string for it.
constexpr std::array<std::pair<AnswerError::Kind, const char*>, 6> kKinds { {
    { AnswerError::Kind::http, "http" },
    { AnswerError::Kind::timeout, "timeout" },
    { AnswerError::Kind::network, "network" },
    { AnswerError::Kind::invalidResponse, "invalidResponse" },
    { AnswerError::Kind::emptyResponse, "emptyResponse" },
    { AnswerError::Kind::provider, "provider" },
} };
} // namespace

// what_ is made from message_, not from the moved-from parameter, which works because message_ is
// declared first.
AnswerError::AnswerError(Kind kind, std::optional<qint64> httpStatus, QString message)
    : kind_(kind), httpStatus_(httpStatus), message_(std::move(message)), what_(message_.toStdString())
{
}

QString rawValue(AnswerError::Kind kind)
{
    for (const auto& [k, raw] : kKinds)
        if (k == kind)
            return QString::fromLatin1(raw);
    return {};
}

std::optional<AnswerError::Kind> answerErrorKindFromRawValue(const QString& text)
{
    for (const auto& [k, name] : kKinds)
        if (text == QLatin1String(name))
            return k;
    return std::nullopt;
}

std::size_t qHash(AnswerError::Kind kind, std::size_t seed) noexcept
{
    // The leading :: names Qt's overload for QString, not this function.
    return ::qHash(rawValue(kind), seed);
}

} // namespace tessary
