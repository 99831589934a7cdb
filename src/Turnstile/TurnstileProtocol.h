#pragma once

#include "Turnstile/TurnstilePage.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <variant>

namespace tessary {

// The JSON lines between the application and its captcha helper. To the helper: "load", "reset" and
// "reload" commands; from it: one "window" line with its page window, then the page's messages.
namespace TurnstileProtocol {

// Longest line either side reads, without its newline.
inline constexpr qsizetype maxLineLength = 8 * 1024;

struct Load {
    QString siteKey;
    bool dark = true;
    QString baseURL;
    QString scriptHost;

    bool operator==(const Load&) const = default;
};
struct Reset {
    bool operator==(const Reset&) const = default;
};
struct Reload {
    bool operator==(const Reload&) const = default;
};
using Command = std::variant<Load, Reset, Reload>;

// The helper's page window, as an X window id.
struct Window {
    quint64 id = 0;

    bool operator==(const Window&) const = default;
};
using Output = std::variant<Window, TurnstilePage::Message>;

// One line each, ending in a newline.
QByteArray encode(const Command& command);
QByteArray encode(const Output& output);

// A line without its newline; nothing when it is not one of the kinds.
std::optional<Command> parseCommand(QByteArrayView line);
std::optional<Output> parseOutput(QByteArrayView line);

// Cuts a byte stream into lines of at most `maxLineLength`; a longer line is dropped whole.
class LineSplitter {
public:
    template <typename Handler> void feed(QByteArrayView bytes, Handler&& handler)
    {
        while (!bytes.isEmpty()) {
            const qsizetype end = bytes.indexOf('\n');
            const QByteArrayView part = end < 0 ? bytes : bytes.first(end);
            if (!overlong_) {
                if (pending_.size() + part.size() > maxLineLength) {
                    overlong_ = true;
                    pending_.clear();
                } else {
                    pending_.append(part);
                }
            }
            if (end < 0)
                return;
            if (!overlong_)
                handler(QByteArrayView(pending_));
            pending_.clear();
            overlong_ = false;
            bytes = bytes.sliced(end + 1);
        }
    }

private:
    QByteArray pending_;
    bool overlong_ = false;
};

} // namespace TurnstileProtocol

} // namespace tessary
