#pragma once

#include "Turnstile/TurnstileProtocol.h"

#include <vector>

namespace tessary {

// What the application takes from the helper's output: lines of at most 8 KiB, the first window line, and
// the page's four messages. Everything else, a second window line included, is dropped.
class TurnstileHelperLines {
public:
    std::vector<TurnstileProtocol::Output> feed(QByteArrayView bytes);
    bool hasWindow() const { return hasWindow_; }

private:
    TurnstileProtocol::LineSplitter splitter_;
    bool hasWindow_ = false;
};

} // namespace tessary
