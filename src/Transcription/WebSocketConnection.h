#pragma once

#include "Transcription/STTFailure.h"
#include "Transcription/WebSocketTransport.h"

#include <QAbstractSocket>
#include <QNetworkRequest>

#include <memory>
#include <optional>

namespace tessary {

// The real transport: one QWebSocket, used for one socket run and never reopened. Every pending
// operation completes exactly once, also when the connection is closed underneath it, and everything
// the platform reports ends as an STTFailure.
//
// The handshake is bounded by the request's transfer timeout (QWebSocket has no limit of its own).
// QWebSocket reports a refused upgrade only through its error text, without the response headers, so
// the status is read from that text and a "Retry-After" is never seen.
class WebSocketConnection final : public WebSocketTransport {
public:
    // The stream is 32 KB/s and its largest burst, the 30 s replayed after a reconnection, under 2 MB
    // (base64 at 24 kHz): a peer that leaves more untaken has stopped reading, whatever else it sends.
    static constexpr qint64 defaultMaxUnsentBytes = 4 * 1024 * 1024;

    // `backendStatuses`: the peer is the backend's proxy; adds the version header and reads refused
    // upgrades through the backend failure mapping.
    // `maxUnsentBytes`: what the socket may hold unsent before the connection fails as a network failure.
    WebSocketConnection(QNetworkRequest request, bool backendStatuses,
                        qint64 maxUnsentBytes = defaultMaxUnsentBytes);
    ~WebSocketConnection() override;

    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    QCoro::Task<void> open(std::stop_token stop) override;
    QCoro::Task<void> send(WebSocketMessage message, std::stop_token stop) override;
    QCoro::Task<WebSocketMessage> receive(std::stop_token stop) override;
    void close(QWebSocketProtocol::CloseCode code) override;

    // The request as it goes out (with the version header in backend mode).
    QNetworkRequest request() const;

    // The HTTP status of a refused upgrade as QWebSocket words it; nothing when the text names none.
    static std::optional<int> upgradeStatus(const QString& errorText);
    // A refused upgrade's status to a failure, or nothing for a status that maps to none.
    static std::optional<STTFailure> httpFailure(std::optional<int> status, bool backend);
    // Status first, then the socket error; anything else is `network`.
    static STTFailure failure(std::optional<int> status, std::optional<QAbstractSocket::SocketError> error, bool backend);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace tessary
