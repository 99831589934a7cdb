#include "InterviewPipeline/PermissionHints.h"

#include "Localization/Localizer.h"

namespace tessary::PermissionHints {

QString title(AudioSourceKind kind)
{
    switch (kind) {
    case AudioSourceKind::system:
        return Localizer::string(QStringLiteral("System audio"));
    case AudioSourceKind::microphone:
        return Localizer::string(QStringLiteral("Microphone"));
    }
    return {};
}

// Capture goes through the sound server, which has no permission prompt of its own: a refusal comes from
// its access control, so the hint points there.
QString hint(AudioSourceKind kind)
{
    switch (kind) {
    case AudioSourceKind::system:
        return Localizer::string(QStringLiteral(
            "The sound server (PulseAudio or PipeWire) refused to let the app record the system audio. Check that "
            "it is running and allows this app to record (a sandbox or an access-control module can block it), "
            "then restart the app."));
    case AudioSourceKind::microphone:
        return Localizer::string(QStringLiteral(
            "The sound server (PulseAudio or PipeWire) refused access to the microphone. Check that it allows "
            "this app to record from the microphone, then restart the app."));
    }
    return {};
}

} // namespace tessary::PermissionHints
