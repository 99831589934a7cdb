/*
 * Chooses the service for the configured provider and forwards the service calls to the
 * transcriber it wraps. The forwarding methods add no behaviour beyond making the calls awaitable.
 */
#include "Transcription/TranscriptionServiceFactory.h"

#include "Core/MockTranscriptionService.h"

namespace tessary {

QCoro::Task<TranscriptEventStream> StreamingService::transcribe(AudioFrameStream frames)
{
    auto service = service_;
    co_return service->transcribe(std::move(frames));
}

QCoro::Task<TranscriptionStatusStream> StreamingService::statusUpdates()
{
    auto service = service_;
    co_return service->statusUpdates();
}

QCoro::Task<void> StreamingService::stop()
{
    // The copy lives in the coroutine frame, so the transcriber survives until its stop()
    // completes even if this service is destroyed during the wait.
    auto service = service_;
    co_await service->stop();
}

QCoro::Task<std::optional<STTFailure>> StreamingService::terminalFailure()
{
    auto service = service_;
    co_return service->terminalFailure();
}

std::shared_ptr<TranscriptionService> TranscriptionServiceFactory::make(const STTConfig& config,
                                                                        std::shared_ptr<AccessTokenSource> tokens)
{
    switch (config.provider) {
    case STTProvider::deepgram:
        return std::make_shared<DeepgramService>(config, std::move(tokens));
    case STTProvider::soniox:
        return std::make_shared<SonioxService>(config);
    case STTProvider::openaiRealtime:
        return std::make_shared<OpenAIRealtimeTranscriptionService>(config);
    case STTProvider::mock:
        return MockTranscriptionService::demo(AudioSourceKind::system);
    }
    // Reached only when the provider holds a value outside the cases above; the caller then still
    // gets a working demo service instead of null.
    return MockTranscriptionService::demo(AudioSourceKind::system);
}

} // namespace tessary
