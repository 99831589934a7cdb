#pragma once

#include "Transcription/WebSocketMessage.h"

#include <QCoro/QCoroTask>
#include <QWebSocketProtocol>

#include <stop_token>

namespace tessary {

// One WebSocket connection as the transcription socket drives it; the seam for test doubles.
// Failures are thrown as STTFailure; a call made after its task was cancelled throws async::Cancelled.
class WebSocketTransport {
public:
    virtual ~WebSocketTransport() = default;

    // Returns once the handshake has succeeded.
    virtual QCoro::Task<void> open(std::stop_token stop) = 0;
    virtual QCoro::Task<void> send(WebSocketMessage message, std::stop_token stop) = 0;
    // The next message; one receive at a time.
    virtual QCoro::Task<WebSocketMessage> receive(std::stop_token stop) = 0;
    // Any thread, any number of times; fails every pending operation at once.
    virtual void close(QWebSocketProtocol::CloseCode code) = 0;
};

} // namespace tessary
