#pragma once

#include "Async/AsyncStream.h"
#include "Core/AnswerEvent.h"
#include "Core/AnswerRequest.h"

#include <memory>

namespace tessary {

// An answer producer.
class AnswerGenerator {
public:
    virtual ~AnswerGenerator() = default;

    // Returns the stream at once and works in a task of its own: zero or more tokens, then at most one
    // done or error, then the stream finishes. When the consumer ends the stream, the producer cancels
    // its work and emits nothing more (no error for a cancelled run).
    virtual std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest request) = 0;
};

} // namespace tessary
