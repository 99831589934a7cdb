/*
 * Builds the user-facing text of an audio source error from its kind and, for two of the kinds,
 * its detail.
 */
#include "Core/AudioSource.h"

#include "Localization/Localizer.h"

namespace tessary {

// what_ is filled last because message() reads kind_ and detail_; the members must stay declared
// in that order. Storing the bytes lets what() hand out a pointer that lives as long as the error.
AudioSourceError::AudioSourceError(Kind kind, QString detail)
    : kind_(kind), detail_(std::move(detail)), what_(message().toUtf8())
{
}

QString AudioSourceError::message() const
{
    switch (kind_) {
    case Kind::deviceUnavailable:
        return Localizer::string(QStringLiteral("Audio source unavailable: %1$@"), {detail_});
    case Kind::failed:
        return Localizer::string(QStringLiteral("Audio source error: %1$@"), {detail_});
    case Kind::permissionDenied:
        // This build records through the sound server; there is no desktop permission pane to point at.
        return Localizer::string(QStringLiteral("No permission to access audio. Check that the sound server "
                                                "(PulseAudio or PipeWire) is running and allows recording."));
    case Kind::alreadyRunning:
        return Localizer::string(QStringLiteral("The audio source is already running."));
    }
    return {};
}

} // namespace tessary
