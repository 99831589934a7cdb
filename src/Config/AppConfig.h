#pragma once

#include "Config/ConfigEnums.h"
#include "Config/ConfigEnvironment.h"
#include "Config/Keyring.h"
#include "Config/Secret.h"
#include "Core/AnswerRequest.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

#include <optional>

namespace tessary {

// Durations are doubles in seconds throughout, as the configuration document writes them.
// Fields without a meaningful initial value are value-initialised; whoever builds a record
// supplies them.

// One OpenAI-compatible language-model endpoint.
struct LLMConfig {
    QUrl baseURL; // in backend mode: BackendConfig::llmBaseURL()
    std::optional<Secret> apiKey; // always absent in backend mode
    QString model;
    LLMAPI api = LLMAPI::chatCompletions;
    QMap<QString, QString> extraHeaders;
    std::optional<double> temperature; // absent: not sent
    std::optional<qint64> maxTokens; // absent: not sent
    bool supportsImages = false;
    double timeoutSeconds = 0; // seconds, one request
    bool useBackend = false;

    bool operator==(const LLMConfig&) const = default;
};

// One speech-to-text provider.
struct STTConfig {
    STTProvider provider = STTProvider::deepgram;
    std::optional<QUrl> url; // absent: the provider's own endpoint
    std::optional<Secret> apiKey; // always absent in backend mode
    std::optional<QString> model;
    std::optional<QString> language;
    bool useBackend = false;

    bool operator==(const STTConfig&) const = default;
};

struct QuestionDetectionConfig {
    QuestionDetectionMode mode = QuestionDetectionMode::heuristic;
    double sensitivity = 0; // 0 to 1; higher lets more utterances count as questions
    std::optional<LLMConfig> llm; // classifier model; absent: the main model
    QuestionSourcesMode sources = QuestionSourcesMode::system;

    bool operator==(const QuestionDetectionConfig&) const = default;
};

// What every answer prompt is told about the candidate and the answer.
struct ContextConfig {
    QString resume;
    QString role;
    QString language;
    QString answerStyle;
    qint64 maxHistoryChars = 0; // characters
    qint64 maxImages = 0;

    // The prompt context of one answer: every field copied as is, `history` in its order.
    AnswerContext answerContext(const QStringList& history) const;

    bool operator==(const ContextConfig&) const = default;
};

// First behaviour of the hints panel; the panel's own preferences start from these.
struct WindowConfig {
    bool alwaysOnTop = false;
    bool hideFromScreenShare = false;

    bool operator==(const WindowConfig&) const = default;
};

struct AudioConfig {
    bool system = false;
    bool microphone = false;
    std::optional<QString> microphoneDevice;

    bool operator==(const AudioConfig&) const = default;
};

struct PersistenceConfig {
    bool enabled = false;
    std::optional<qint64> retentionDays; // absent: nothing is purged
    std::optional<QString> directory; // a path, "~" allowed; absent: defaultDirectoryPath()

    // "$XDG_DATA_HOME/Interview Tessary", or "~/.local/share/Interview Tessary" when that
    // variable is unset or not absolute.
    static QString defaultDirectoryPath();
    // File URL of the session folder: "~" expanded, relative paths against the working directory.
    QUrl directoryURL() const;

    bool operator==(const PersistenceConfig&) const = default;
};

struct TurnDetectionConfig {
    double pauseSeconds = 0; // silence that ends a turn
    double minSpeechSeconds = 0; // shortest speech that counts as a turn
    double maxTurnSeconds = 0; // longest turn before it is cut

    bool operator==(const TurnDetectionConfig&) const = default;
};

struct BackendConfig {
    QUrl baseURL;

    // The model proxy: "llm/v1" appended to the base path.
    QUrl llmBaseURL() const;
    // The speech proxy: "stt/v1/listen" appended, scheme "ws" for http and "wss" otherwise.
    QUrl sttURL() const;

    bool operator==(const BackendConfig&) const = default;

private:
    QUrl appending(const QString& path) const;
};

// The validated configuration of the whole application. Built once, then only read and copied.
struct AppConfig {
    LLMConfig llm;
    std::optional<LLMConfig> llmFallback;
    double llmFallbackFirstTokenTimeout = 8; // seconds
    std::optional<STTConfig> stt; // absent: no live transcription
    QList<STTConfig> sttFallbacks; // tried in order after `stt` fails
    AudioConfig audio { .system = true, .microphone = false, .microphoneDevice = std::nullopt };
    PersistenceConfig persistence;
    TurnDetectionConfig turnDetection { .pauseSeconds = 0.7, .minSpeechSeconds = 0.25, .maxTurnSeconds = 30 };
    QuestionDetectionConfig questionDetection;
    ContextConfig context;
    WindowConfig window;
    std::optional<BackendConfig> backend; // present whenever a service uses the backend
    QStringList warnings; // collected while parsing, in order

    AppConfig() = default;
    AppConfig(LLMConfig llm, std::optional<STTConfig> stt, QuestionDetectionConfig questionDetection,
        ContextConfig context, WindowConfig window);

    // Whether any model or speech-to-text provider talks to the backend.
    bool usesBackend() const;

    // The document's bytes to a validated configuration; throws ConfigError. `keyring` answers
    // "keyring:" references (none: each one fails). Defined with the parser.
    static AppConfig parse(
        const QByteArray& bytes, const ConfigEnvironment& environment = {}, const KeyringLookup& keyring = {});
    // The same for a file; throws ConfigError. Defined with the parser.
    static AppConfig load(const QString& path, const ConfigEnvironment& environment = {});

    // The shipped application's fixed configuration around the backend at `backendURL`;
    // throws ConfigError when the address is refused.
    static AppConfig product(const QString& backendURL);

    bool operator==(const AppConfig&) const = default;
};

} // namespace tessary
