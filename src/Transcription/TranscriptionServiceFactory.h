#pragma once

#include "Config/AppConfig.h"
#include "Core/AccessTokenSource.h"
#include "Core/TranscriptionService.h"
#include "Transcription/STTFailureReporting.h"
#include "Transcription/StreamingTranscriber.h"

#include <memory>

namespace tessary {

// A provider service: a thin facade over one streaming transcriber that speaks one provider's protocol.
// Copies drive the same transcriber.
class StreamingService : public TranscriptionService, public STTFailureReporting {
public:
    QCoro::Task<TranscriptEventStream> transcribe(AudioFrameStream frames) override;
    QCoro::Task<TranscriptionStatusStream> statusUpdates() override;
    QCoro::Task<void> stop() override;
    QCoro::Task<std::optional<STTFailure>> terminalFailure() override;

    const std::shared_ptr<StreamingTranscriber>& service() const { return service_; }

protected:
    explicit StreamingService(std::shared_ptr<StreamingTranscriber> service) : service_(std::move(service)) { }

private:
    std::shared_ptr<StreamingTranscriber> service_;
};

// Deepgram, directly or through the backend's proxy; the only service given the account's tokens.
class DeepgramService final : public StreamingService {
public:
    DeepgramService(STTConfig config, std::shared_ptr<AccessTokenSource> tokens, STTConnectionPolicy policy = {},
                    TransportFactory connect = {})
        : StreamingService(StreamingTranscriber::make(std::move(config), STTProvider::deepgram, policy,
                                                      std::move(tokens), std::move(connect)))
    {
    }
};

class SonioxService final : public StreamingService {
public:
    explicit SonioxService(STTConfig config, STTConnectionPolicy policy = {}, TransportFactory connect = {})
        : StreamingService(
            StreamingTranscriber::make(std::move(config), STTProvider::soniox, policy, nullptr, std::move(connect)))
    {
    }
};

class OpenAIRealtimeTranscriptionService final : public StreamingService {
public:
    explicit OpenAIRealtimeTranscriptionService(STTConfig config, STTConnectionPolicy policy = {},
                                                TransportFactory connect = {})
        : StreamingService(StreamingTranscriber::make(std::move(config), STTProvider::openaiRealtime, policy,
                                                      nullptr, std::move(connect)))
    {
    }
};

// Picks the service for one configured speech-to-text entry.
namespace TranscriptionServiceFactory {

// Never fails; the token source reaches only the Deepgram service.
std::shared_ptr<TranscriptionService> make(const STTConfig& config, std::shared_ptr<AccessTokenSource> tokens);

} // namespace TranscriptionServiceFactory
} // namespace tessary
