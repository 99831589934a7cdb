#pragma once

#include "Config/AppConfig.h"
#include "Core/AccessTokenSource.h"
#include "Core/AnswerGenerator.h"
#include "Core/MockTranscriptionService.h"
#include "Core/QuestionDetector.h"
#include "Core/SessionStore.h"
#include "InterviewPipeline/InterviewPipeline.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tessary {

class PersistentSessionStore;

// Assembles a pipeline from a validated configuration. Nothing here throws or keeps state.
namespace PipelineFactories {

struct StoreResult {
    std::shared_ptr<SessionStore> store;
    std::shared_ptr<PersistentSessionStore> persistent; // the same store when it is the database-backed one
    std::optional<QString> warning; // why persistence is not in effect
};

// The speech-to-text services of one source: the main entry, then the fallbacks; the mock plays the
// demo script. `language`, when given, replaces every entry's language. Empty without a main entry.
QList<std::shared_ptr<TranscriptionService>> transcriptionServices(const std::optional<STTConfig>& stt,
                                                                   const QList<STTConfig>& fallbacks,
                                                                   AudioSourceKind kind,
                                                                   const std::optional<QString>& language,
                                                                   const std::shared_ptr<AccessTokenSource>& tokens);
// Both closures may be called from any thread and build fresh services on every call.
InterviewPipeline::TranscriptionFactory transcriptionFactory(const AppConfig& config,
                                                             std::shared_ptr<AccessTokenSource> tokens);
InterviewPipeline::LanguageTranscriptionFactory languageTranscriptionFactory(const AppConfig& config,
                                                                             std::shared_ptr<AccessTokenSource> tokens);

// The offline demonstration: a greeting, a question growing from a partial, and the question repeated.
QList<MockTranscriptionService::Step> demoScript(AudioSourceKind source);
// A minute of silence for every source kind.
InterviewPipeline::AudioSources mockAudio(const AppConfig& config);

// The configured secret values, for scrubbing stored text.
QStringList knownSecrets(const AppConfig& config);

// The session database when persistence is on and it opens; else memory (with a warning when it failed).
QCoro::Task<StoreResult> makeStore(AppConfig config);
std::shared_ptr<QuestionDetector> makeDetector(const AppConfig& config, std::shared_ptr<AccessTokenSource> tokens);
std::shared_ptr<AnswerGenerator> makeGenerator(const AppConfig& config, std::shared_ptr<AccessTokenSource> tokens,
                                               std::function<void()> onFallback);

// Every service of `config` for a pipeline that exists, its fallback model reported to `runner`.
InterviewPipeline::Services services(
    const AppConfig& config, const std::shared_ptr<AccessTokenSource>& tokens, AnswerRunner* runner);

// Builds what is not given. Asynchronous because opening the session database is.
QCoro::Task<std::unique_ptr<InterviewPipeline>> makePipeline(AppConfig config, InterviewPipeline::AudioSources audio,
                                                             std::shared_ptr<AnswerGenerator> generator,
                                                             std::shared_ptr<SessionStore> store,
                                                             InterviewPipeline::ImageProvider images,
                                                             std::shared_ptr<AccessTokenSource> tokens,
                                                             InterviewPipelineTiming timing = {});

} // namespace PipelineFactories
} // namespace tessary
