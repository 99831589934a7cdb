#pragma once

#include "Config/AppConfig.h"
#include "Core/AccessTokenSource.h"
#include "Core/AnswerGenerator.h"
#include "Core/SameOriginSession.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stop_token>

namespace tessary {

// One question-classification exchange: a system and a user text in, the model's reply text out.
// Failures are QuestionDetectionError; a stop while sending throws async::Cancelled.
class QuestionClassifierTransport {
public:
    virtual ~QuestionClassifierTransport() = default;
    virtual QCoro::Task<QString> complete(QString system, QString user, std::stop_token stop = {}) = 0;
};

// A transport that always fails with "model is not configured" (for a detector built without a model).
std::shared_ptr<QuestionClassifierTransport> makeUnavailableClassifierTransport();

// One unstreamed request to an OpenAI-compatible server, directly or through the backend's model proxy.
class OpenAICompatibleClassifierTransport : public QuestionClassifierTransport {
public:
    struct URLRequest {
        QNetworkRequest request;
        QByteArray body;
    };

    // Without a session, one is made (transfer limit config.timeoutSeconds); copies share it.
    explicit OpenAICompatibleClassifierTransport(LLMConfig config, std::shared_ptr<SameOriginSession> session = nullptr,
                                                 std::shared_ptr<AccessTokenSource> tokens = nullptr);

    QCoro::Task<QString> complete(QString system, QString user, std::stop_token stop = {}) override;

    // Throws QuestionDetectionError::transport("invalid base_url") for an unusable base address.
    URLRequest makeURLRequest(const QString& system, const QString& user, const std::optional<QString>& token,
                              const std::optional<QString>& sessionID) const;

    // The model's text in a reply body, or nothing.
    static std::optional<QString> extractText(const QByteArray& body);

    const LLMConfig& config() const { return config_; }

private:
    LLMConfig config_;
    std::shared_ptr<SameOriginSession> session_;
    std::shared_ptr<AccessTokenSource> tokens_;
};

// Classifies through any answer generator.
class AnswerGeneratorClassifierTransport : public QuestionClassifierTransport {
public:
    explicit AnswerGeneratorClassifierTransport(std::shared_ptr<AnswerGenerator> generator)
        : generator_(std::move(generator))
    {
    }

    QCoro::Task<QString> complete(QString system, QString user, std::stop_token stop = {}) override;

private:
    std::shared_ptr<AnswerGenerator> generator_;
};

} // namespace tessary
