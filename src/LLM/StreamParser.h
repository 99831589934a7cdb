#pragma once

#include "Config/ConfigEnums.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <variant>

namespace tessary {

// The stream dialect: the "chat/completions" or the "responses" endpoint.
enum class LLMAPIKind { chatCompletions, responses };

inline LLMAPIKind apiKind(LLMAPI api)
{
    return api == LLMAPI::responses ? LLMAPIKind::responses : LLMAPIKind::chatCompletions;
}

// What one payload of the stream says.
struct StreamUpdate {
    struct Token {
        QString text; // never empty
        bool operator==(const Token&) const = default;
    };
    struct Done {
        std::optional<QString> finishReason;
        bool operator==(const Done&) const = default;
    };
    struct Error {
        QString message;
        bool operator==(const Error&) const = default;
    };
    struct Ignore {
        bool operator==(const Ignore&) const = default;
    };

    std::variant<Token, Done, Error, Ignore> value;

    static StreamUpdate token(QString text) { return { Token { std::move(text) } }; }
    static StreamUpdate done(std::optional<QString> finishReason = std::nullopt) { return { Done { std::move(finishReason) } }; }
    static StreamUpdate error(QString message) { return { Error { std::move(message) } }; }
    static StreamUpdate ignore() { return { Ignore {} }; }

    const Token* asToken() const { return std::get_if<Token>(&value); }
    const Done* asDone() const { return std::get_if<Done>(&value); }
    const Error* asError() const { return std::get_if<Error>(&value); }
    bool isIgnore() const { return std::holds_alternative<Ignore>(value); }

    bool operator==(const StreamUpdate&) const = default;
};

// Reads one payload of either dialect. Pure; a malformed payload is `ignore`.
namespace StreamParser {

StreamUpdate parse(const QString& payload, LLMAPIKind api);

// The same for a payload already decoded as a JSON object (the framing decodes it to know the event is
// complete). When given, `chunkFinishReason` receives the "finish_reason" text of a chat chunk's first
// choice even where the update is a token, which does not carry it.
StreamUpdate parseObject(const QJsonObject& object, LLMAPIKind api,
                         std::optional<QString>* chunkFinishReason = nullptr);

// A provider's error value: an object's "message" text (or a fixed text), a text itself, else nothing.
std::optional<QString> errorMessage(const std::optional<QJsonValue>& value);

// The server's sentence in a JSON error body: its "error" value as errorMessage() reads it, else a bare
// "message" text.
std::optional<QString> errorBodyMessage(const QJsonObject& body);

// The body as text when it is valid UTF-8 throughout; nothing when it is not.
std::optional<QString> strictUtf8(const QByteArray& bytes);

} // namespace StreamParser

} // namespace tessary
