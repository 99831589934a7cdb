#pragma once

#include "Config/AppConfig.h"
#include "Core/AccessTokenSource.h"
#include "Core/AnswerGenerator.h"
#include "Core/SameOriginSession.h"
#include "LLM/Prompt.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>

#include <memory>
#include <optional>

namespace tessary {

// The answer generator for one OpenAI-compatible endpoint: one streamed POST per answer, read as
// server-sent events, every failure delivered as an error event. Use it on the thread it was made on.
class OpenAICompatibleClient : public AnswerGenerator {
public:
    // One HTTP request as sent.
    struct URLRequest {
        QNetworkRequest request;
        QByteArray body;
    };

    // Without a session, one is made and kept for the client's life; copies of the client share it. Each
    // request fails with a time-out once the server has sent nothing for config.timeoutSeconds.
    explicit OpenAICompatibleClient(LLMConfig config, std::shared_ptr<SameOriginSession> session = nullptr,
                                    std::shared_ptr<AccessTokenSource> tokens = nullptr);

    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest request) override;

    // Throws AnswerError ("Invalid llm.base_url.") when the base address is unusable.
    URLRequest makeURLRequest(const AnswerRequest& request, const std::optional<QString>& token,
                              const std::optional<QString>& sessionID) const;
    // The request body: compact JSON, keys sorted.
    QByteArray body(const Prompt& prompt) const;

    const LLMConfig& config() const { return shared_->config; }
    const std::shared_ptr<SameOriginSession>& session() const { return shared_->session; }

    struct Shared {
        LLMConfig config;
        std::shared_ptr<SameOriginSession> session;
        std::shared_ptr<AccessTokenSource> tokens;
    };

private:
    std::shared_ptr<const Shared> shared_;
};

} // namespace tessary
