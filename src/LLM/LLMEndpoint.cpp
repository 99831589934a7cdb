/*
 * Builds request addresses from a configured base and prepares limits, error classes and texts for
 * the code that sends requests. The functions share no state, so they can be called in any order.
 */
#include "LLM/LLMEndpoint.h"

#include "Core/TextBudget.h"

#include <cmath>
#include <limits>

namespace tessary {

namespace {

QString trimSlashes(const QString& path)
{
    qsizetype begin = 0;
    qsizetype end = path.size();
    while (begin < end && path.at(begin) == u'/')
        ++begin;
    while (end > begin && path.at(end - 1) == u'/')
        --end;
    return path.mid(begin, end - begin);
}

} // namespace

QString LLMEndpoint::endpoint(LLMAPI api)
{
    return api == LLMAPI::responses ? QStringLiteral("responses") : QStringLiteral("chat/completions");
}

std::optional<QUrl> LLMEndpoint::url(const QUrl& baseURL, LLMAPI api)
{
    if (baseURL.isEmpty() || !baseURL.isValid())
        return std::nullopt;
    // Taken fully encoded so that percent escapes survive the round trip. "/v1/" becomes "v1",
    // then "/v1/chat/completions"; an empty path gives "/chat/completions".
    const QString base = trimSlashes(baseURL.path(QUrl::FullyEncoded));
    QString path = trimSlashes(base + u'/' + endpoint(api));
    if (!path.startsWith(u'/'))
        path.prepend(u'/');
    QUrl result = baseURL;
    result.setPath(path, QUrl::TolerantMode);
    if (!result.isValid() || result.isEmpty())
        return std::nullopt;
    return result;
}

bool LLMEndpoint::isTransferError(QNetworkReply::NetworkError code)
{
    const int c = static_cast<int>(code);
    // Codes 1 to 199 are Qt's connection and proxy errors; content errors start above 200.
    return (c >= 1 && c < 200) || code == QNetworkReply::ProtocolUnknownError || code == QNetworkReply::ProtocolFailure;
}

int LLMEndpoint::transferTimeoutMs(double seconds)
{
    // Written as a negation so that NaN also ends here, along with zero and negative values.
    if (!(seconds > 0))
        return 0;
    // Rounds up, so 0.0004 s gives 1 ms and not 0, which would mean no limit; huge values saturate
    // below.
    const double ms = std::ceil(seconds * 1000.0);
    if (ms >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(ms);
}

QString LLMEndpoint::redact(const LLMConfig& config, QString text)
{
    if (config.apiKey)
        text = config.apiKey->redact(text);
    for (auto it = config.extraHeaders.cbegin(); it != config.extraHeaders.cend(); ++it) {
        if (TextBudget::characterCount(it.value()) >= 4)
            text.replace(it.value(), QStringLiteral("***"));
    }
    return text;
}

QString LLMEndpoint::hostForMessages(const QUrl& baseURL)
{
    const QString host = baseURL.host();
    return host.isEmpty() ? baseURL.toString() : host;
}

} // namespace tessary
