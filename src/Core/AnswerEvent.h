#pragma once

#include "Core/AnswerError.h"

#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace tessary {

// One element of an answer stream: tokens, then at most one done or error.
struct AnswerEvent {
    struct Token {
        QString text; // appended to what came before
        bool operator==(const Token&) const = default;
    };
    struct Done {
        std::optional<QString> finishReason;
        bool truncated = false; // the producer judged the answer cut short
        bool operator==(const Done&) const = default;
    };
    struct Error {
        AnswerError error;
        bool operator==(const Error&) const = default;
    };

    std::variant<Token, Done, Error> value;

    static AnswerEvent token(QString text) { return { Token { std::move(text) } }; }
    static AnswerEvent done(std::optional<QString> finishReason, bool truncated)
    {
        return { Done { std::move(finishReason), truncated } };
    }
    static AnswerEvent error(AnswerError error) { return { Error { std::move(error) } }; }

    const Token* asToken() const { return std::get_if<Token>(&value); }
    const Done* asDone() const { return std::get_if<Done>(&value); }
    const Error* asError() const { return std::get_if<Error>(&value); }

    bool operator==(const AnswerEvent&) const = default;
};

} // namespace tessary
