#pragma once

#include "TurnDetection/VoiceActivityDetector.h"

#include <QUrl>

#include <memory>
#include <optional>

namespace tessary {

// Stand-in for a model-based detector: no model is loaded and no runtime is attached, so it always
// reports itself unavailable and bestAvailable() falls back to the energy detector.
class SileroVAD : public VoiceActivityDetector {
public:
    explicit SileroVAD(std::optional<QUrl> modelURL = std::nullopt) : modelURL_(std::move(modelURL)) { }

    VADAvailability availability() const override;
    using VoiceActivityDetector::process;
    double process(std::span<const float>) override { return 0; }
    void reset() override { }

    const std::optional<QUrl>& modelURL() const { return modelURL_; }

    static std::unique_ptr<VoiceActivityDetector> bestAvailable(std::optional<QUrl> modelURL);

private:
    std::optional<QUrl> modelURL_;
};

} // namespace tessary
