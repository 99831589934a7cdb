#pragma once

#include <QByteArray>
#include <QString>

namespace tessary {

// One WebSocket message: a text or a data message.
struct WebSocketMessage {
    enum class Kind {
        text,
        data,
        // A frame kind this build does not know. QWebSocket never delivers one; the wires refuse it.
        other,
    };

    Kind kind = Kind::text;
    QString text; // for text
    QByteArray data; // for data

    static WebSocketMessage makeText(QString text) { return {Kind::text, std::move(text), {}}; }
    static WebSocketMessage makeData(QByteArray data) { return {Kind::data, {}, std::move(data)}; }

    bool operator==(const WebSocketMessage&) const = default;
};

} // namespace tessary
