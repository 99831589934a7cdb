#pragma once

#include "Config/AppConfig.h"
#include "Config/ConfigEnvironment.h"
#include "Config/Keyring.h"
#include "Config/RawConfig.h"
#include "Config/Secret.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <utility>

namespace tessary {

// Turns the decoded document into a validated AppConfig: applies the defaults, tests ranges, URLs,
// enumeration values and the backend-proxy rules, and resolves api_key references. Stops at the
// first problem with a ConfigError naming the key as the document writes it (llm.base_url, stt[1].provider).
class Resolver {
public:
    explicit Resolver(ConfigEnvironment environment = {}, KeyringLookup keyring = {})
        : m_environment(std::move(environment))
        , m_keyring(std::move(keyring))
    {
    }

    AppConfig resolve(const RawConfig& raw) const;
    BackendConfig resolveBackend(const RawBackend& raw) const;
    // `field` is the section's path; `backend` the resolved backend, if any.
    LLMConfig resolveLLM(
        const RawLLM& raw, const QString& field, const std::optional<BackendConfig>& backend) const;
    STTConfig resolveSTT(
        const RawSTT& raw, const QString& field, const std::optional<BackendConfig>& backend) const;
    // An api_key text: literal, "env:NAME", "file:PATH" or "keyring:NAME"; absent or empty gives none.
    std::optional<Secret> secret(const std::optional<QString>& text, const QString& field) const;

    // A strictly parsed URL whose lower-case scheme is one of `schemes`, with a host and no user info.
    static QUrl url(const QString& text, const QStringList& schemes, const QString& field);
    // The case whose raw text is exactly `text`; absent gives none, any other text fails at `field`.
    // Defined for LLMAPI, STTProvider, QuestionDetectionMode and QuestionSourcesMode.
    template <class E>
    static std::optional<E> enumValue(const std::optional<QString>& text, const QString& field);

private:
    ConfigEnvironment m_environment;
    KeyringLookup m_keyring; // empty: no keyring, every "keyring:" reference fails
};

// Whether `host` names this machine or a private network: localhost names, 10/8, 127/8,
// 169.254/16, 172.16/12, 192.168/16 in dotted decimal, ::1, fe80 and fc/fd addresses. Never a ".local"
// name: whoever on the network answers for it gets what is sent there.
bool isLoopbackOrPrivate(const QString& host);

// One warning per section that sends its api key over plain transport to a public host: the main model,
// the classifier model, the fallback model (http), then the speech services in their order (ws or http).
QStringList insecureURLWarnings(const AppConfig& config);

} // namespace tessary
