#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace tessary {

// The configuration document as decoded, before defaults and checks: one optional field per key,
// named after it. A JSON null reads as absent. The resolver turns these into AppConfig.

// A model section: "llm", "llm_fallback" and "question_detection.llm".
struct RawLLM {
    std::optional<QString> baseURL; // "base_url"
    std::optional<QString> apiKey; // "api_key"
    std::optional<QString> model;
    std::optional<QString> api;
    std::optional<QMap<QString, QString>> extraHeaders; // "extra_headers"
    std::optional<double> temperature;
    std::optional<qint64> maxTokens; // "max_tokens"
    std::optional<bool> supportsImages; // "supports_images"
    std::optional<double> timeoutSeconds; // "timeout_seconds"
    std::optional<bool> useBackend; // "use_backend"
    std::optional<double>
        firstTokenTimeoutSeconds; // "first_token_timeout_seconds", used in "llm_fallback" only

    bool operator==(const RawLLM&) const = default;
};

// One speech-to-text item.
struct RawSTT {
    std::optional<QString> provider;
    std::optional<QString> url;
    std::optional<QString> apiKey; // "api_key"
    std::optional<QString> model;
    std::optional<QString> language;
    std::optional<bool> useBackend; // "use_backend"

    bool operator==(const RawSTT&) const = default;
};

// "stt": a list of items, or one item standing for a list of one.
struct RawSTTList {
    QList<RawSTT> items;

    bool operator==(const RawSTTList&) const = default;
};

struct RawQuestionDetection {
    std::optional<QString> mode;
    std::optional<double> sensitivity;
    std::optional<RawLLM> llm;
    std::optional<QString> sources;

    bool operator==(const RawQuestionDetection&) const = default;
};

struct RawContext {
    std::optional<QString> resume;
    std::optional<QString> role;
    std::optional<QString> language;
    std::optional<QString> answerStyle; // "answer_style"
    std::optional<qint64> maxHistoryChars; // "max_history_chars"
    std::optional<qint64> maxImages; // "max_images"

    bool operator==(const RawContext&) const = default;
};

struct RawWindow {
    std::optional<bool> alwaysOnTop; // "always_on_top"
    std::optional<bool> hideFromScreenShare; // "hide_from_screen_share"

    bool operator==(const RawWindow&) const = default;
};

struct RawAudio {
    std::optional<bool> system;
    std::optional<bool> microphone;
    std::optional<QString> microphoneDevice; // "microphone_device"

    bool operator==(const RawAudio&) const = default;
};

struct RawPersistence {
    std::optional<bool> enabled;
    std::optional<qint64> retentionDays; // "retention_days"
    std::optional<QString> directory;

    bool operator==(const RawPersistence&) const = default;
};

struct RawTurnDetection {
    std::optional<double> pauseSeconds; // "pause_seconds"
    std::optional<double> minSpeechSeconds; // "min_speech_seconds"
    std::optional<double> maxTurnSeconds; // "max_turn_seconds"

    bool operator==(const RawTurnDetection&) const = default;
};

struct RawBackend {
    std::optional<QString> baseURL; // "base_url"

    bool operator==(const RawBackend&) const = default;
};

// The whole document, fields in decoding order.
struct RawConfig {
    std::optional<RawLLM> llm;
    std::optional<RawLLM> llmFallback; // "llm_fallback"
    std::optional<RawSTTList> stt;
    std::optional<RawQuestionDetection> questionDetection; // "question_detection"
    std::optional<RawContext> context;
    std::optional<RawWindow> window;
    std::optional<RawAudio> audio;
    std::optional<RawPersistence> persistence;
    std::optional<RawTurnDetection> turnDetection; // "turn_detection"
    std::optional<RawBackend> backend;

    bool operator==(const RawConfig&) const = default;
};

} // namespace tessary
