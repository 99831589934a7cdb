/*
 * Cuts the helper's bytes into lines and passes on those that parse; an unfinished line waits in
 * the splitter for the next call.
 */
#include "Turnstile/TurnstileHelperLines.h"

namespace tessary {

std::vector<TurnstileProtocol::Output> TurnstileHelperLines::feed(QByteArrayView bytes)
{
    std::vector<TurnstileProtocol::Output> taken;
    splitter_.feed(bytes, [&](QByteArrayView line) {
        auto output = TurnstileProtocol::parseOutput(line);
        if (!output)
            return;
        if (std::holds_alternative<TurnstileProtocol::Window>(*output)) {
            // The flag outlives the call, so a window line in a later feed is dropped too.
            if (hasWindow_)
                return;
            hasWindow_ = true;
        }
        taken.push_back(std::move(*output));
    });
    return taken;
}

} // namespace tessary
