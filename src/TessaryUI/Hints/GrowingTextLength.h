#pragma once

#include <QString>

namespace tessary {

// The number of user-perceived characters of a text that mostly grows at its end, as a streamed answer
// does: a text that extends the one counted last is counted from that one's last character on, since only
// that character can join with what was appended. Any other text is counted whole.
class GrowingTextLength {
public:
    qsizetype of(const QString& text);

private:
    QString text_;
    qsizetype length_ = 0;
    qsizetype lastStart_ = 0; // UTF-16 offset of the last character of text_
};

} // namespace tessary
