#include "TessaryUI/Hints/GrowingTextLength.h"

#include "QuestionDetection/Graphemes.h"

namespace tessary {

qsizetype GrowingTextLength::of(const QString& text)
{
    const bool grows = !text_.isEmpty() && text.size() >= text_.size() && text.startsWith(text_);
    const qsizetype from = grows ? lastStart_ : 0;
    const Graphemes tail(QStringView(text).mid(from));
    length_ = (grows ? length_ - 1 : 0) + tail.size();
    lastStart_ = from + (tail.isEmpty() ? 0 : tail.start(tail.size() - 1));
    text_ = text;
    return length_;
}

} // namespace tessary
