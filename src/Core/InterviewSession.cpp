#include "Core/InterviewSession.h"

#include "Core/BackendFailure.h"
#include "Localization/Localizer.h"

namespace tessary {

QString message(InterviewSessionEnd end)
{
    switch (end) {
    case InterviewSessionEnd::connectionLost:
        return Localizer::string(QStringLiteral(
            "No connection to the server - the interview was stopped. Check your internet and start again."));
    case InterviewSessionEnd::sessionLost:
        return Localizer::string(QStringLiteral("The server closed the interview session. Start again."));
    case InterviewSessionEnd::signInRequired:
        // Built from the failure so that both vocabularies show the same words.
        return BackendFailure::signInRequired().message();
    case InterviewSessionEnd::updateRequired:
        return BackendFailure::updateRequired(std::nullopt).message();
    }
    return {};
}

} // namespace tessary
