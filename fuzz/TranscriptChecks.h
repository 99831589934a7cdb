#pragma once

// What the speech-to-text targets share: the connections they read for, and what every event must keep to.
#include "FuzzCheck.h"

#include "Config/AppConfig.h"
#include "Core/TranscriptEvent.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <cmath>
#include <utility>
#include <vector>

namespace tessary::fuzz {

enum class Route { deepgram, backend, soniox, openaiRealtime };

inline STTConfig configFor(Route route, bool whisper)
{
    STTConfig config;
    switch (route) {
    case Route::deepgram:
        config.provider = STTProvider::deepgram;
        break;
    case Route::backend:
        config.provider = STTProvider::deepgram;
        config.useBackend = true;
        config.url = QUrl(QStringLiteral("wss://backend.example/api/stt/v1/listen?keep=1"));
        break;
    case Route::soniox:
        config.provider = STTProvider::soniox;
        break;
    case Route::openaiRealtime:
        config.provider = STTProvider::openaiRealtime;
        if (whisper)
            config.model = QStringLiteral("whisper-1");
        break;
    }
    return config;
}

// What the events of one connection must keep to, whatever the provider sends.
class EventChecks {
public:
    explicit EventChecks(bool realtime)
        : realtime_(realtime)
    {
    }

    void audio(qsizetype bytes) { inputSeconds_ += double(bytes / 2) / 16000.0; }

    void events(const QList<TranscriptEvent>& events)
    {
        for (const TranscriptEvent& event : events) {
            // The realtime provider names its items itself (an empty name is its own affair); the others'
            // ids are made here.
            TESSARY_FUZZ_CHECK(realtime_ || !event.id.isEmpty(), "an event without an id");
            TESSARY_FUZZ_CHECK(!finals_.contains(event.id), "an event for an id whose final was given");
            TESSARY_FUZZ_CHECK(
                std::isfinite(event.startTime) && std::isfinite(event.endTime), "a time not finite");
            TESSARY_FUZZ_CHECK(event.startTime <= event.endTime, "an event ending before it starts");
            if (realtime_) {
                // The realtime wire places every event on the audio it has sent.
                TESSARY_FUZZ_CHECK(event.startTime >= 0 && event.endTime <= inputSeconds_ + 1e-9,
                    "a realtime event outside the audio sent");
            }
            if (event.kind == TranscriptEvent::Kind::final) {
                finals_.insert(event.id);
                if (realtime_) {
                    // Turns are stretches of audio that do not overlap, each completed by one item at most.
                    for (const auto& [start, end] : finalRanges_)
                        TESSARY_FUZZ_CHECK(event.endTime <= start || event.startTime >= end,
                            "two realtime finals on one turn");
                    finalRanges_.push_back({ event.startTime, event.endTime });
                }
            }
        }
    }

private:
    bool realtime_;
    double inputSeconds_ = 0;
    QSet<QString> finals_;
    std::vector<std::pair<double, double>> finalRanges_;
};

} // namespace tessary::fuzz
