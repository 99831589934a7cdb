/*
 * Reports why the model detector cannot run, as localized text, and chooses the detector a caller
 * gets from that report.
 */
#include "TurnDetection/SileroVAD.h"

#include "Localization/Localizer.h"
#include "TurnDetection/EnergyVAD.h"

#include <QFileInfo>

namespace tessary {

VADAvailability SileroVAD::availability() const
{
    // Must come first: both checks below dereference the URL.
    if (!modelURL_)
        return VADAvailability::unavailable(
            Localizer::string(QStringLiteral("No Silero VAD model set. Energy-based VAD is used.")));
    // A model file that exists changes only the reason given, from the file to the runtime.
    if (QFileInfo::exists(modelURL_->path()))
        return VADAvailability::unavailable(
            Localizer::string(QStringLiteral("No runtime for Silero VAD (ONNX Runtime or Core ML) is attached.")));
    return VADAvailability::unavailable(Localizer::string(QStringLiteral("Silero VAD model file not found: %1$@."),
                                                          {modelURL_->fileName()}));
}

std::unique_ptr<VoiceActivityDetector> SileroVAD::bestAvailable(std::optional<QUrl> modelURL)
{
    auto silero = std::make_unique<SileroVAD>(std::move(modelURL));
    // When this fails, the candidate is destroyed on return.
    if (silero->availability() == VADAvailability::available())
        return silero;
    return std::make_unique<EnergyVAD>(EnergyVADConfig {});
}

} // namespace tessary
