/*
 * Turns a decoded configuration document into a checked one, filling in defaults and stopping at
 * the first bad value with an error that names its key. The backend section is resolved first,
 * because model and speech sections may borrow its address. Model sections then share one path and
 * speech items another, while the remaining sections are checked in place. Addresses pass through
 * one strict parser and keys through one secret lookup. A host test decides where plain http is
 * acceptable: it makes a backend address an error, but for sections with their own key it only
 * yields a warning, collected separately from a finished configuration.
 */
#include "Config/Resolver.h"

#include "Config/ConfigEnums.h"
#include "Config/ConfigError.h"
#include "Config/SecretReference.h"
#include "Core/TextTrim.h"
#include "Localization/Localizer.h"

#include <algorithm>

namespace tessary {

namespace {

// Always throws, and [[noreturn]] tells the compiler so. Callers rely on it: the code after a
// failed check may dereference the optional just tested, and enumValue can end without a return.
[[noreturn]] void invalid(const QString& field, const QString& reason)
{
    throw ConfigError::invalid(field, reason);
}

// Builds the path shown to the user: "stt[1]" and "provider" give "stt[1].provider".
QString sub(const QString& field, const char* key)
{
    return field + u'.' + QLatin1String(key);
}

// An empty string counts as absent, so api_key "" beside use_backend is accepted. Blanks are not
// trimmed here: " " counts as given.
bool isGiven(const std::optional<QString>& text)
{
    return text && !text->isEmpty();
}

// For fixed sentences only; texts with %1$@ placeholders call the localizer directly with their
// arguments.
QString reason(const char* key)
{
    return Localizer::string(QString::fromUtf8(key));
}

// The backend only carries the address and the user's token; a section that names its own would
// silently send them somewhere else.
constexpr const char* notWithBackend
    = "not used together with use_backend: the address and token come from the backend (backend.base_url)";
constexpr const char* backendRequired = "a backend section with base_url (server address) is required";

} // namespace

// Absent text gives none and unsupported text throws, so a caller's value_or default applies only
// to a missing key and never hides a misspelt one.
template <class E>
std::optional<E> Resolver::enumValue(const std::optional<QString>& text, const QString& field)
{
    if (!text)
        return std::nullopt;
    if (const auto value = fromRawValue<E>(*text))
        return value;
    // The message lists the enumeration's cases, so a case added to EnumCases shows up here
    // without another edit.
    QStringList allowed;
    for (E value : EnumCases<E>::values)
        allowed.append(rawValue(value));
    invalid(field,
        Localizer::string(QStringLiteral("value \"%1$@\" is not supported (allowed: %2$@)"),
            { *text, allowed.join(QStringLiteral(", ")) }));
}

// The template's body lives in this file alone, so other files can link only against the
// instantiations listed here. A further enumeration used elsewhere needs its own line.
template std::optional<LLMAPI> Resolver::enumValue<LLMAPI>(const std::optional<QString>&, const QString&);
template std::optional<STTProvider> Resolver::enumValue<STTProvider>(
    const std::optional<QString>&, const QString&);
template std::optional<QuestionDetectionMode> Resolver::enumValue<QuestionDetectionMode>(
    const std::optional<QString>&, const QString&);
template std::optional<QuestionSourcesMode> Resolver::enumValue<QuestionSourcesMode>(
    const std::optional<QString>&, const QString&);

// Sections are checked in a fixed order, so with several mistakes the user sees the first in this
// order, not in the document's. An exception discards the half-filled result; no partial
// configuration reaches the caller.
AppConfig Resolver::resolve(const RawConfig& raw) const
{
    if (!raw.llm)
        invalid(QStringLiteral("llm"), reason("required section is missing"));

    // Resolved before the sections that need it, and checked even when none of them sets
    // use_backend.
    std::optional<BackendConfig> backend;
    if (raw.backend)
        backend = resolveBackend(*raw.backend);

    AppConfig config;
    config.llm = resolveLLM(*raw.llm, QStringLiteral("llm"), backend);
    config.llmFallback = std::nullopt;
    config.llmFallbackFirstTokenTimeout = 8;
    config.stt = std::nullopt;
    config.sttFallbacks.clear();
    config.backend = backend;
    config.warnings.clear();

    // Without this section the fallback stays empty and the first-token timeout keeps the 8 set
    // above. The timeout is read here and not in resolveLLM, since the other model sections don't
    // use it.
    if (raw.llmFallback) {
        config.llmFallback = resolveLLM(*raw.llmFallback, QStringLiteral("llm_fallback"), backend);
        const double timeout = raw.llmFallback->firstTokenTimeoutSeconds.value_or(8);
        // Written as a negated comparison so that NaN is refused too; "timeout <= 0" would let it
        // through. The same form is used for the other positive limits below.
        if (!(timeout > 0))
            invalid(QStringLiteral("llm_fallback.first_token_timeout_seconds"), reason("must be positive"));
        config.llmFallbackFirstTokenTimeout = timeout;
    }

    // An empty list is treated like a missing section: no speech service is configured and no
    // error is raised.
    if (raw.stt && !raw.stt->items.isEmpty()) {
        const QList<RawSTT>& items = raw.stt->items;
        // The first item is the primary service and is reported as plain "stt", even when the
        // document writes a list. Later items carry their list position counted from zero, so the
        // second one is "stt[1]".
        config.stt = resolveSTT(items.first(), QStringLiteral("stt"), backend);
        for (qsizetype i = 1; i < items.size(); ++i)
            config.sttFallbacks.append(resolveSTT(items.at(i), QStringLiteral("stt[%1]").arg(i), backend));
        // A mock fallback behind a real provider would answer a real outage with canned text.
        if (config.stt->provider != STTProvider::mock) {
            // Runs after all items are resolved, so another mistake in a later item is reported
            // before this rule. A mock primary skips the loop and may have fallbacks of either
            // sort.
            for (qsizetype i = 0; i < config.sttFallbacks.size(); ++i) {
                if (config.sttFallbacks.at(i).provider != STTProvider::mock)
                    continue;
                // The fallback list lacks the primary item, so its index is one behind the
                // document's: sttFallbacks[0] is "stt[1]".
                invalid(QStringLiteral("stt[%1].provider").arg(i + 1),
                    Localizer::string(
                        QStringLiteral(
                            "the \"mock\" provider cannot be a fallback for a real one (%1$@): after a "
                            "failure it would emit canned text instead of recognizing speech. Mock is "
                            "allowed only as the primary provider in a fully mock config; remove it "
                            "from the stt list."),
                        { rawValue(config.stt->provider) }));
            }
        }
    }

    // A missing section becomes an empty one, so each default is written once and serves both a
    // missing section and a missing key. The sections below do the same.
    const RawAudio audio = raw.audio.value_or(RawAudio {});
    config.audio.system = audio.system.value_or(true);
    config.audio.microphone = audio.microphone.value_or(false);
    // An empty device name becomes none, so later code has a single form of "no device chosen" to
    // handle.
    config.audio.microphoneDevice = isGiven(audio.microphoneDevice) ? audio.microphoneDevice : std::nullopt;

    const RawPersistence persistence = raw.persistence.value_or(RawPersistence {});
    config.persistence.enabled = persistence.enabled.value_or(false);
    // The smallest accepted value is 1. An absent value gets no default and stays absent in the
    // result.
    if (persistence.retentionDays && *persistence.retentionDays < 1)
        invalid(QStringLiteral("persistence.retention_days"), reason("must be positive"));
    config.persistence.retentionDays = persistence.retentionDays;
    config.persistence.directory = std::nullopt;
    // A directory of blanks only counts as absent. Trimming serves just this test; a real path is
    // stored exactly as written.
    if (persistence.directory && !detail::trimSpacesAndTabs(*persistence.directory).isEmpty())
        config.persistence.directory = persistence.directory;

    const RawTurnDetection turns = raw.turnDetection.value_or(RawTurnDetection {});
    config.turnDetection.pauseSeconds = turns.pauseSeconds.value_or(0.7);
    if (!(config.turnDetection.pauseSeconds > 0))
        invalid(QStringLiteral("turn_detection.pause_seconds"), reason("must be positive"));
    config.turnDetection.minSpeechSeconds = turns.minSpeechSeconds.value_or(0.25);
    // Zero is allowed here, unlike for the pause and the longest turn.
    if (config.turnDetection.minSpeechSeconds < 0)
        invalid(QStringLiteral("turn_detection.min_speech_seconds"), reason("must not be negative"));
    config.turnDetection.maxTurnSeconds = turns.maxTurnSeconds.value_or(30);
    if (!(config.turnDetection.maxTurnSeconds > 0))
        invalid(QStringLiteral("turn_detection.max_turn_seconds"), reason("must be positive"));

    const RawQuestionDetection detection = raw.questionDetection.value_or(RawQuestionDetection {});
    config.questionDetection.mode
        = enumValue<QuestionDetectionMode>(detection.mode, QStringLiteral("question_detection.mode"))
              .value_or(QuestionDetectionMode::heuristic);
    config.questionDetection.sensitivity = detection.sensitivity.value_or(0.5);
    // Both ends are included: 0 and 1 pass, 1.01 fails. NaN fails as well, because both
    // comparisons are false for it.
    if (!(config.questionDetection.sensitivity >= 0 && config.questionDetection.sensitivity <= 1))
        invalid(QStringLiteral("question_detection.sensitivity"), reason("a number from 0 to 1 is expected"));
    config.questionDetection.llm = std::nullopt;
    // Takes the same path as the main model, so it can use the backend too. It is checked whenever
    // present, even in heuristic mode, so a mistake in it stops the configuration either way.
    if (detection.llm)
        config.questionDetection.llm
            = resolveLLM(*detection.llm, QStringLiteral("question_detection.llm"), backend);
    config.questionDetection.sources
        = enumValue<QuestionSourcesMode>(detection.sources, QStringLiteral("question_detection.sources"))
              .value_or(QuestionSourcesMode::system);

    const RawContext context = raw.context.value_or(RawContext {});
    config.context.resume = context.resume.value_or(QString());
    config.context.role = context.role.value_or(QString());
    config.context.language = context.language.value_or(QStringLiteral("en"));
    config.context.answerStyle = context.answerStyle.value_or(QStringLiteral("concise"));
    // Zero passes the checks below for both limits; only negative numbers are refused.
    config.context.maxHistoryChars = context.maxHistoryChars.value_or(12000);
    config.context.maxImages = context.maxImages.value_or(3);
    if (config.context.maxHistoryChars < 0)
        invalid(QStringLiteral("context.max_history_chars"), reason("must not be negative"));
    if (config.context.maxImages < 0)
        invalid(QStringLiteral("context.max_images"), reason("must not be negative"));

    const RawWindow window = raw.window.value_or(RawWindow {});
    config.window.alwaysOnTop = window.alwaysOnTop.value_or(true);
    config.window.hideFromScreenShare = window.hideFromScreenShare.value_or(true);

    return config;
}

BackendConfig Resolver::resolveBackend(const RawBackend& raw) const
{
    const QString field = QStringLiteral("backend.base_url");
    // Missing, empty and blank addresses all end as an empty text and give the same error.
    const QString text = detail::trimSpacesAndTabs(raw.baseURL.value_or(QString()));
    if (text.isEmpty())
        invalid(field, reason("required field is missing"));
    // After this call the scheme is http or https and the host is not empty, which the plaintext
    // check relies on.
    const QUrl parsed = url(text, { QStringLiteral("http"), QStringLiteral("https") }, field);
    // The host as the network layer will reach it: QUrl has already turned forms such as
    // "127.1" or "0x7f.0.0.1" into dotted decimal, so the check sees the real address.
    if (parsed.scheme().toLower() == u"http" && !isLoopbackOrPrivate(parsed.host()))
        invalid(field,
            reason("http is allowed only for localhost and private networks: the sign-in code and tokens "
                   "would be "
                   "sent in plaintext. Use https."));
    // hasQuery is true as soon as the address contains a "?", even with nothing after it.
    if (parsed.hasQuery())
        invalid(field, reason("server address without query parameters"));
    BackendConfig backend;
    backend.baseURL = parsed;
    return backend;
}

// A section with use_backend is checked for conflicts, rewritten as a direct section and passed
// through this method once more. Clearing useBackend in the copy is what ends the recursion.
LLMConfig Resolver::resolveLLM(
    const RawLLM& raw, const QString& field, const std::optional<BackendConfig>& backend) const
{
    if (raw.useBackend.value_or(false)) {
        if (!backend)
            invalid(sub(field, "use_backend"), reason(backendRequired));
        if (isGiven(raw.baseURL))
            invalid(sub(field, "base_url"), reason(notWithBackend));
        if (isGiven(raw.apiKey))
            invalid(sub(field, "api_key"), reason(notWithBackend));
        // An absent api compares unequal and passes, as does chat_completions; an unsupported text
        // has already thrown inside enumValue.
        if (enumValue<LLMAPI>(raw.api, sub(field, "api")) == LLMAPI::responses)
            invalid(sub(field, "api"), reason("the backend proxies only chat_completions"));

        // Rewriting a copy keeps the checks of temperature, max_tokens and timeout in one place
        // for both kinds of section.
        RawLLM direct = raw;
        // The address is parsed again in strict mode further down, so it is written fully encoded;
        // a decoded form could contain characters that the strict parser refuses.
        direct.baseURL = backend->llmBaseURL().toString(QUrl::FullyEncoded);
        direct.apiKey = std::nullopt;
        direct.api = std::nullopt;
        direct.useBackend = std::nullopt;
        // A model is optional with the backend but required in a direct section, so the name must
        // be filled in before the second pass.
        if (!raw.model || detail::trimSpacesAndTabs(*raw.model).isEmpty())
            direct.model = QStringLiteral("default");
        // The same field path is passed on, so errors found in the second pass still name the
        // user's own key.
        LLMConfig config = resolveLLM(direct, field, std::nullopt);
        // Must follow the inner call, which sets the flag to false.
        config.useBackend = true;
        return config;
    }

    LLMConfig config;
    const QString baseURL = detail::trimSpacesAndTabs(raw.baseURL.value_or(QString()));
    if (baseURL.isEmpty())
        invalid(sub(field, "base_url"), reason("required field is missing"));
    config.baseURL
        = url(baseURL, { QStringLiteral("http"), QStringLiteral("https") }, sub(field, "base_url"));

    config.model = detail::trimSpacesAndTabs(raw.model.value_or(QString()));
    if (config.model.isEmpty())
        invalid(sub(field, "model"), reason("required field is missing"));

    config.api = enumValue<LLMAPI>(raw.api, sub(field, "api")).value_or(LLMAPI::chatCompletions);

    // Absent stays absent, leaving no temperature in the result; 0 and 2 themselves are accepted.
    if (raw.temperature && !(*raw.temperature >= 0 && *raw.temperature <= 2))
        invalid(sub(field, "temperature"), reason("a number from 0 to 2 is expected"));
    config.temperature = raw.temperature;

    if (raw.maxTokens && *raw.maxTokens <= 0)
        invalid(sub(field, "max_tokens"), reason("must be positive"));
    config.maxTokens = raw.maxTokens;

    config.timeoutSeconds = raw.timeoutSeconds.value_or(60);
    if (!(config.timeoutSeconds > 0))
        invalid(sub(field, "timeout_seconds"), reason("must be positive"));

    // Resolved after the section's other checks, so a wrong number or address is reported before
    // the environment, a file or the keyring is consulted.
    config.apiKey = secret(raw.apiKey, sub(field, "api_key"));
    config.extraHeaders = raw.extraHeaders.value_or(QMap<QString, QString> {});
    config.supportsImages = raw.supportsImages.value_or(true);
    config.useBackend = false;
    return config;
}

// The backend case fills the result directly instead of calling itself again, because little
// remains to check: provider, address and key are all fixed by the backend.
STTConfig Resolver::resolveSTT(
    const RawSTT& raw, const QString& field, const std::optional<BackendConfig>& backend) const
{
    STTConfig config;
    if (raw.useBackend.value_or(false)) {
        if (!backend)
            invalid(sub(field, "use_backend"), reason(backendRequired));
        if (isGiven(raw.url))
            invalid(sub(field, "url"), reason(notWithBackend));
        if (isGiven(raw.apiKey))
            invalid(sub(field, "api_key"), reason(notWithBackend));
        const auto provider = enumValue<STTProvider>(raw.provider, sub(field, "provider"));
        // A missing provider is fine here and becomes deepgram; naming another one is an error,
        // not silently overridden.
        if (provider && *provider != STTProvider::deepgram)
            invalid(sub(field, "provider"), reason("the backend proxies only deepgram"));
        config.provider = STTProvider::deepgram;
        config.url = backend->sttURL();
        config.apiKey = std::nullopt;
        config.model = std::nullopt;
        config.language = raw.language;
        config.useBackend = true;
        return config;
    }

    const auto provider = enumValue<STTProvider>(raw.provider, sub(field, "provider"));
    if (!provider)
        invalid(sub(field, "provider"), reason("required field is missing"));
    // The address is optional for a direct service: without one, config.url stays unset and no
    // error is raised.
    config.provider = *provider;
    // Taken as written: an address with stray blanks is a mistake worth reporting.
    if (isGiven(raw.url))
        config.url = url(*raw.url,
            { QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("ws"), QStringLiteral("wss") },
            sub(field, "url"));
    config.apiKey = secret(raw.apiKey, sub(field, "api_key"));
    config.model = raw.model;
    config.language = raw.language;
    config.useBackend = false;
    return config;
}

// Both sources were handed to the constructor, so the caller decides what a reference can reach.
std::optional<Secret> Resolver::secret(const std::optional<QString>& text, const QString& field) const
{
    return resolveSecretReference(text, field, m_environment, m_keyring);
}

QUrl Resolver::url(const QString& text, const QStringList& schemes, const QString& field)
{
    const QUrl parsed(text, QUrl::StrictMode);
    const bool usable = parsed.isValid() && !parsed.scheme().isEmpty()
        && schemes.contains(parsed.scheme().toLower()) && !parsed.host().isEmpty();
    if (!usable)
        invalid(field,
            Localizer::string(
                QStringLiteral("a URL with scheme %1$@ and a host is expected"), { schemes.join(u'/') }));
    // Either part alone is enough to refuse the address. A key belongs in api_key, where it is
    // held as a Secret and not inside a plain QUrl.
    if (!parsed.userName().isEmpty() || !parsed.password().isEmpty())
        invalid(field, reason("login and password in the URL are not supported, use api_key"));
    return parsed;
}

// Judges the text alone and looks nothing up: a host name other than the localhost forms counts as
// public, even if it resolves to a private address.
bool isLoopbackOrPrivate(const QString& host)
{
    QString name = host.toLower();
    qsizetype begin = 0;
    qsizetype end = name.size();
    auto isBracket = [](QChar c) { return c == u'[' || c == u']'; };
    // Strips the brackets of an IPv6 literal at both ends, so "[::1]" is compared as "::1". The
    // bounds keep an empty or all-bracket text from being read past its end.
    while (begin < end && isBracket(name.at(begin)))
        ++begin;
    while (end > begin && isBracket(name.at(end - 1)))
        --end;
    name = name.mid(begin, end - begin);

    // Not ".local": any machine on the network can answer for an mDNS name.
    if (name == u"localhost" || name.endsWith(u".localhost"))
        return true;

    if (!name.contains(u':')) {
        const QStringList parts = name.split(u'.');
        if (parts.size() != 4)
            return false;
        qint64 numbers[4];
        for (int i = 0; i < 4; ++i) {
            const QString& part = parts.at(i);
            // Digits are tested first because toLongLong also accepts a sign or surrounding
            // blanks. A number too large for it clears ok, so that host counts as public too.
            bool ok = !part.isEmpty()
                && std::all_of(part.begin(), part.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
            numbers[i] = ok ? part.toLongLong(&ok) : 0;
            if (!ok)
                return false;
        }
        switch (numbers[0]) {
        case 10:
        case 127:
            return true;
        case 169:
            return numbers[1] == 254;
        case 172:
            return numbers[1] >= 16 && numbers[1] <= 31;
        case 192:
            return numbers[1] == 168;
        default:
            return false;
        }
    }

    // Only texts with a colon get here, so a name such as "fd.example.com" cannot match these
    // prefixes.
    return name == u"::1" || name.startsWith(u"fe80") || name.startsWith(u"fc") || name.startsWith(u"fd");
}

// Works on a resolved configuration and only reports: it neither throws nor changes it. Sections
// that use the backend carry no key of their own and so give no warning.
QStringList insecureURLWarnings(const AppConfig& config)
{
    QStringList warnings;
    auto visit = [&warnings](const LLMConfig& llm, const QString& field) {
        if (!llm.apiKey || llm.baseURL.scheme().toLower() != u"http"
            || isLoopbackOrPrivate(llm.baseURL.host()))
            return;
        warnings.append(Localizer::string(
            QStringLiteral(
                "%1$@ uses http on host \"%2$@\" and api_key is set: the key would be sent in plaintext. "
                "Use https."),
            { field, llm.baseURL.host() }));
    };
    // Passes the field path along with each section, since a resolved LLMConfig is not given the
    // path it came from.
    visit(config.llm, QStringLiteral("llm.base_url"));
    if (config.questionDetection.llm)
        visit(*config.questionDetection.llm, QStringLiteral("question_detection.llm.base_url"));
    if (config.llmFallback)
        visit(*config.llmFallback, QStringLiteral("llm_fallback.base_url"));

    // Speech keys travel in the connection's headers: plain ws (or http) shows them to the network too.
    auto visitSpeech = [&warnings](const STTConfig& stt, const QString& field) {
        // A service without an address of its own has no scheme or host to judge and is passed
        // over.
        if (!stt.apiKey || !stt.url || isLoopbackOrPrivate(stt.url->host()))
            return;
        // Encrypted schemes leave at the next test; for the rest the message suggests the matching
        // one, wss for ws and https for http.
        const QString scheme = stt.url->scheme().toLower();
        if (scheme != u"ws" && scheme != u"http")
            return;
        warnings.append(Localizer::string(
            QStringLiteral(
                "%1$@ uses %2$@ on host \"%3$@\" and api_key is set: the key would be sent in plaintext. "
                "Use %4$@."),
            { field, scheme, stt.url->host(),
                scheme == u"ws" ? QStringLiteral("wss") : QStringLiteral("https") }));
    };
    if (config.stt)
        visitSpeech(*config.stt, QStringLiteral("stt.url"));
    // Adds one to get back to the document's numbering, as the mock check does: the first fallback
    // is reported as "stt[1].url".
    for (qsizetype i = 0; i < config.sttFallbacks.size(); ++i)
        visitSpeech(config.sttFallbacks.at(i), QStringLiteral("stt[%1].url").arg(i + 1));
    return warnings;
}

} // namespace tessary
