#pragma once

#include "Config/AppConfig.h"
#include "Config/ConfigEnums.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tessary {

// A key of one service as the Services page holds it. What is typed is never written into the
// configuration document: it goes to the keyring (or, without one, to a key file) and the document keeps
// a reference to it.
struct KeyField {
    // Where a typed key goes when the desktop has no keyring.
    enum class Without { file, environment };

    // Typed on the page this time; empty keeps `reference`.
    QString typed;
    // The api_key text the document holds now ("keyring:NAME", "env:NAME", "file:PATH" or a key written
    // by hand); empty when there is none.
    QString reference;
    Without without = Without::file;
    // The variable's name for Without::environment.
    QString variable;

    // The api_key text the document gets: the variable named on the page when there is no keyring and the
    // key is to come from the environment, else `reference` (kept, or set when the typed key was stored).
    QString referenceFor(bool keyringAvailable) const;

    bool operator==(const KeyField&) const = default;
};

// One OpenAI-compatible model server: the answer model, its fallback, or the question detector's own.
struct ModelSection {
    enum class Preset { openAI, local, other };
    enum class LocalServer { ollama, llamaCpp };

    Preset preset = Preset::openAI;
    LocalServer localServer = LocalServer::ollama;
    QString baseURL;
    QString model;
    KeyField key;
    // Kept from the document for the Test button; the page does not change them.
    LLMAPI api = LLMAPI::chatCompletions;
    QMap<QString, QString> extraHeaders;

    // A model section of a new user: the preset's address, nothing else.
    static ModelSection fresh(Preset preset = Preset::openAI, LocalServer server = LocalServer::ollama);
    // The address a preset starts from.
    static QString presetAddress(Preset preset, LocalServer server);
    // Whether the preset's server refuses requests without a key.
    bool needsKey() const { return preset == Preset::openAI; }

    bool operator==(const ModelSection&) const = default;
};

// One speech-to-text service.
struct SpeechSection {
    // `compatible` is a server at the user's own address that speaks Deepgram's protocol.
    enum class Provider { deepgram, soniox, openaiRealtime, compatible };

    Provider provider = Provider::deepgram;
    // Only for `compatible`; a named provider keeps an address the user wrote by hand.
    QString url;
    KeyField key;
    QString model;
    QString language;

    // A compatible server may run without a key; the named services never do.
    bool needsKey() const { return provider != Provider::compatible; }
    STTProvider sttProvider() const;

    bool operator==(const SpeechSection&) const = default;
};

// The Services page's state, without widgets: what the user's configuration document names, changed by
// the page and written back with only the keys the page manages touched.
struct ServicesForm {
    enum class Detection { rules, answerModel, ownModel };

    ModelSection answer = ModelSection::fresh();
    std::optional<ModelSection> fallback;
    Detection detection = Detection::rules;
    ModelSection detectionModel = ModelSection::fresh();
    SpeechSection speech;
    std::optional<SpeechSection> secondSpeech;
    // False when no Secret Service runs: typed keys then go to key files or environment variables.
    bool keyringAvailable = true;

    // The keyring items' names (and the key files' names) of the sections.
    static inline const QString answerKeyName = QStringLiteral("llm");
    static inline const QString fallbackKeyName = QStringLiteral("llm_fallback");
    static inline const QString detectionKeyName = QStringLiteral("question_detection.llm");
    static inline const QString speechKeyName = QStringLiteral("stt");
    static inline const QString secondSpeechKeyName = QStringLiteral("stt_fallback");

    // Every field the page shows, read from what the document holds (a file written by hand included).
    // Keys stay references: nothing is resolved.
    static ServicesForm fromDocument(const QJsonObject& document);

    // `existing` with the page's keys set from the form: every other section and key stays as it was,
    // unknown ones included. A typed key is never written; only the references `storeKeys` set are.
    QJsonObject toDocument(QJsonObject existing) const;

    // One sentence per problem that keeps the form from being saved; empty when it can be.
    // `addressProblem` is the service checks' address test (text, allowed schemes).
    QStringList problems(
        const std::function<std::optional<QString>(const QString&, const QStringList&)>& addressProblem) const;

    // Puts every typed key where it belongs and replaces it by its reference: the keyring ("keyring:NAME")
    // or, without one, a key file ("file:PATH"); a key meant for an environment variable is not kept
    // anywhere (the user sets the variable). Blocking: never on the main thread. Throws what the calls
    // throw; the keys stored before the failure stay stored.
    void storeKeys(const std::function<void(const QString& name, const QString& key)>& storeKey,
        const std::function<QString(const QString& name, const QString& key)>& writeKeyFile);

    // The sections' keys with their names, in page order (the detector's only when it has its own model).
    QList<std::pair<QString, KeyField*>> keys();

    bool operator==(const ServicesForm&) const = default;
};

// Writes `key` to the file `name` in `folder` (made mode 0700 when missing, its own mode set to 0700), mode
// 0600, through a new file renamed over the old one; gives the file's path. Throws std::runtime_error with
// the sentence for the user (the path and the system's reason); the key is never in it.
QString writeKeyFile(const QString& folder, const QString& name, const QString& key);

// The configuration a Test button tries: the section's fields with `key` (the typed key, or its stored
// reference resolved by the caller).
LLMConfig testConfig(const ModelSection& section, std::optional<Secret> key);
STTConfig testConfig(const SpeechSection& section, std::optional<Secret> key);

} // namespace tessary
