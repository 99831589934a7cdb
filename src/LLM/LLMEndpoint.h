#pragma once

#include "Config/AppConfig.h"

#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include <optional>

namespace tessary {

// Addresses and message hygiene shared by the answer client and the classifier transport.
namespace LLMEndpoint {

// "chat/completions" or "responses".
QString endpoint(LLMAPI api);

// The base address with its path trimmed of "/" at both ends, then "/" and the endpoint appended, and a
// leading "/"; scheme, host, port, query and fragment unchanged. Nothing when the base address is unusable.
std::optional<QUrl> url(const QUrl& baseURL, LLMAPI api);

// Whether a reply's error means the transfer itself broke (connection, proxy, time limit, malformed HTTP).
// Qt also sets errors for plain HTTP error statuses (ContentNotFoundError for 404,
// ProtocolInvalidOperationError for 400 and so on); those are not transfer failures.
bool isTransferError(QNetworkReply::NetworkError code);

// A request's time limit in milliseconds (0: none); it bounds each wait for data, not the transfer.
int transferTimeoutMs(double seconds);

// `text` with the configured key masked and every extra-header value of 4 characters or more replaced by
// "***", so that no error text shows a credential.
QString redact(const LLMConfig& config, QString text);

// The host of the base address, or the whole address when it has none.
QString hostForMessages(const QUrl& baseURL);

} // namespace LLMEndpoint

} // namespace tessary
