/*
 * Composes the localized text once, at construction, so that what() can return a stored pointer
 * without allocating.
 */
#include "LLM/QuestionDetectionError.h"

#include "Localization/Localizer.h"

namespace tessary {

// The members are initialized in declaration order, so kind_ and detail_ are already set when
// errorDescription() reads them for what_.
QuestionDetectionError::QuestionDetectionError(Kind kind, QString detail)
    : kind_(kind), detail_(std::move(detail)), what_(errorDescription().toStdString())
{
}

QString QuestionDetectionError::errorDescription() const
{
    switch (kind_) {
    case Kind::transport:
        return Localizer::string(QStringLiteral("Request to the classifier model failed: %1$@"), { detail_ });
    case Kind::timeout:
        return Localizer::string(QStringLiteral("The classifier model did not respond in time."));
    case Kind::unparsableResponse:
        return Localizer::string(QStringLiteral("Could not parse the classifier model response."));
    }
    return {};
}

} // namespace tessary
