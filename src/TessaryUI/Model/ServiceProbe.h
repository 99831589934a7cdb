#pragma once

#include "Config/AppConfig.h"
#include "Config/Secret.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <optional>

namespace tessary {

// What the Services page's buttons ask of a service the user named: the models a server lists, one short
// answer, one second of silence to a speech service. Every outcome is one sentence for the user; a key is
// never in it (masked as the configuration masks keys). Main thread.
namespace ServiceProbe {

inline constexpr std::chrono::milliseconds defaultLimit { 15000 };

struct Outcome {
    bool ok = false;
    // "Answered in N ms", "Connected", or why not.
    QString sentence;
    bool operator==(const Outcome&) const = default;
};

struct ModelList {
    // The server's model ids in its own order; empty when it lists none or could not be asked.
    QStringList models;
    // Why there is no list (no answer, a wrong key, not an OpenAI-compatible server...); nothing when the
    // server answered with a list, even an empty one.
    std::optional<QString> problem;
    bool operator==(const ModelList&) const = default;
};

// Nothing when `text` is an address with one of `schemes` and a host; else the sentence saying what is
// missing.
std::optional<QString> addressProblem(const QString& text, const QStringList& schemes);

// GET {base}/models, with the key as a bearer token when there is one.
QCoro::Task<ModelList> listModels(
    QUrl base, std::optional<Secret> key, std::chrono::milliseconds limit = defaultLimit);

// One short streamed request to the model: "Answered in N ms" (from sending to the first token) or the
// server's own error sentence.
QCoro::Task<Outcome> testModel(LLMConfig config, std::chrono::milliseconds limit = defaultLimit);

// The speech service's WebSocket opened as a listening run opens it, one second of silence sent, then
// closed: "Connected", or why the service would not take it (a wrong key, an unknown model, no server at
// that address, a close at once with its reason).
QCoro::Task<Outcome> testSpeech(STTConfig config, std::chrono::milliseconds limit = defaultLimit);

} // namespace ServiceProbe

} // namespace tessary
