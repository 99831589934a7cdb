#pragma once

#include "Core/AnswerError.h"
#include "Core/AnswerGenerator.h"

#include <functional>
#include <memory>

namespace tessary {

// Streams the primary's answer, and switches to the fallback only before the primary's first token: when
// the primary stays silent past the first-token limit, ends without any event, or fails in a way the
// fallback may not share. A user never sees two answers mixed.
class FallbackAnswerGenerator : public AnswerGenerator {
public:
    // `onFallback` is called on the answer's own task (not necessarily where the view lives), once per
    // switch, just before the fallback is asked.
    FallbackAnswerGenerator(std::shared_ptr<AnswerGenerator> primary, std::shared_ptr<AnswerGenerator> fallback,
                            double firstTokenTimeout, std::function<void()> onFallback);

    std::shared_ptr<async::AsyncStream<AnswerEvent>> generate(AnswerRequest request) override;

    // Whether a primary failure before the first token is worth trying another model for.
    static bool switchesOn(const AnswerError& error);

    struct Parts {
        std::shared_ptr<AnswerGenerator> primary;
        std::shared_ptr<AnswerGenerator> fallback;
        double firstTokenTimeout;
        std::function<void()> onFallback;
    };

private:
    std::shared_ptr<const Parts> parts_;
};

} // namespace tessary
