/*
 * Turns a caught error into text for the user: the what() of a std::exception, or a localized
 * general sentence when that is empty, the error has another type or the pointer is null.
 */
#include "InterviewPipeline/ErrorDescription.h"

#include "Localization/Localizer.h"

namespace tessary {

QString errorDescription(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what());
        if (!text.isEmpty())
            return text;
    } catch (...) {
    }
    return Localizer::string(QStringLiteral("The operation could not be completed."));
}

} // namespace tessary
