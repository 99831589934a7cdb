/*
 * Turns server-sent event lines into payloads. The framer strips the data prefix and feeds the
 * assembler, which tracks nesting and string state, so a complete JSON object is handed over
 * without waiting for the blank line. A blank line or the end of the stream releases whatever text
 * is left, undecoded. Each hand-over flushes the assembler, so the next event starts from a clean
 * state.
 */
#include "LLM/SSEAssembler.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace tessary {

namespace {

const QString kDone = QStringLiteral("[DONE]");
const QString kDataPrefix = QStringLiteral("data:");

// `broken` tells a text that fails before its end, which no appended text can mend.
std::optional<QJsonObject> decodeObject(const QString& text, bool* broken = nullptr)
{
    // Cheap first look: a JSON object starts with "{" and ends with "}" once trimmed.
    if (text.isEmpty() || text.front() != u'{' || text.back() != u'}')
        return std::nullopt;
    QJsonParseError error;
    const QByteArray bytes = text.toUtf8();
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        // The offset counts UTF-8 bytes, hence bytes.size() and not text.size(). An error at the
        // last byte or beyond leaves broken unset, so later lines get another try.
        if (broken && error.error != QJsonParseError::NoError && error.offset < bytes.size() - 1)
            *broken = true;
        return std::nullopt;
    }
    return doc.object();
}

} // namespace

// The state carries over between calls. Brackets inside strings are not counted: {"a":"}"} goes to
// depth 1 and back to 0. Bracket kinds are not told apart; the parser settles that.
void SSEAssembler::scan(QStringView part)
{
    for (const QChar c : part) {
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (c == u'\\')
                escaped_ = true;
            else if (c == u'"')
                inString_ = false;
        } else if (c == u'"') {
            inString_ = true;
        } else if (c == u'{' || c == u'[') {
            ++depth_;
        } else if (c == u'}' || c == u']') {
            --depth_;
        }
    }
}

bool SSEAssembler::mayBeObject() const
{
    return !broken_ && !inString_ && depth_ == 0 && joinedFront() == u'{' && joinedBack() == u'}';
}

void SSEAssembler::append(QString line)
{
    if (lineCount_ > 0) {
        text_.append(u'\n');
        // The joining newline is scanned too, because it uses up an escape left open by a
        // backslash at the end of the previous line.
        scan(u"\n");
    }
    scan(line);
    const qsizetype offset = text_.size();
    text_.append(line);
    // The same white space as QString::trimmed; only the new line can move the bounds.
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (!line.at(i).isSpace()) {
            if (first_ < 0)
                first_ = offset + i;
            break;
        }
    }
    for (qsizetype i = line.size() - 1; i >= 0; --i) {
        if (!line.at(i).isSpace()) {
            last_ = offset + i;
            break;
        }
    }
    ++lineCount_;
}

QString SSEAssembler::joined() const
{
    // For the lines " {" and "} ", text_ is " {\n} ", first_ is 1 and last_ is 3, so the result is
    // "{\n}".
    return first_ < 0 ? QString() : text_.mid(first_, last_ - first_ + 1);
}

std::optional<QString> SSEAssembler::flush()
{
    if (lineCount_ == 0)
        return std::nullopt;
    // Must be taken before the bounds are reset. Lines of white space alone still clear the state
    // but give no payload.
    QString payload = joined();
    lineCount_ = 0;
    text_.clear();
    first_ = -1;
    last_ = -1;
    depth_ = 0;
    inString_ = false;
    escaped_ = false;
    broken_ = false;
    if (payload.isEmpty())
        return std::nullopt;
    return payload;
}

std::optional<SSEPayload> SSEFramer::line(const QString& line)
{
    if (line.isEmpty()) {
        if (auto payload = assembler_.flush())
            return SSEPayload { std::move(*payload), std::nullopt };
        return std::nullopt;
    }
    // Lines with other fields are skipped and leave the collected data as it is.
    if (!line.startsWith(kDataPrefix))
        return std::nullopt;
    qsizetype from = kDataPrefix.size();
    // Only one space after the colon belongs to the framing; further ones are data.
    if (from < line.size() && line.at(from) == u' ')
        ++from;
    // Checked before appending, with 1 added for the joining newline. The flush lets the framer
    // start afresh after the throw.
    if (assembler_.size() + 1 + (line.size() - from) > maxEventChars) {
        assembler_.flush();
        throw SSELimitExceeded();
    }
    assembler_.append(line.mid(from));

    // Decides from what the assembler keeps up line by line: building and decoding the collected text
    // after every line would make an event of many lines cost the square of its size.
    if (assembler_.joinedSize() == kDone.size() && assembler_.joined() == kDone) {
        assembler_.flush();
        return SSEPayload { kDone, std::nullopt };
    }
    if (!assembler_.mayBeObject())
        return std::nullopt;
    const QString sofar = assembler_.joined();
    bool broken = false;
    if (auto object = decodeObject(sofar, &broken)) {
        assembler_.flush();
        return SSEPayload { sofar, std::move(object) };
    }
    // Spares further decoding of this event; its text goes out at the blank line instead.
    if (broken)
        assembler_.markNotAnObject();
    return std::nullopt;
}

std::optional<SSEPayload> SSEFramer::end()
{
    // Delivers an event whose closing blank line did not arrive.
    if (auto payload = assembler_.flush())
        return SSEPayload { std::move(*payload), std::nullopt };
    return std::nullopt;
}

void SSELineSplitter::overflow()
{
    partial_ = QByteArray();
    afterCR_ = false;
    throw SSELimitExceeded();
}

std::optional<QByteArray> SSELineSplitter::finish()
{
    afterCR_ = false;
    if (partial_.isEmpty())
        return std::nullopt;
    // Hands over a last line that had no line ending and leaves partial_ empty, so a second call
    // returns nothing.
    return std::exchange(partial_, QByteArray());
}

} // namespace tessary
