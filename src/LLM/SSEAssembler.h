#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "LLM/SSELimitExceeded.h"

#include <optional>

namespace tessary {

// The payload lines of the server-sent event being received, "data:" prefixes removed.
class SSEAssembler {
public:
    void append(QString line);
    // No line since the last flush.
    bool isEmpty() const { return lineCount_ == 0; }

    // The lines joined with "\n" and trimmed, without taking them.
    QString joined() const;
    // The length of joined() and its first and last characters (null when empty), at no cost: an event
    // can have a great many lines, and the framer looks at these after each one.
    qsizetype joinedSize() const { return first_ < 0 ? 0 : last_ - first_ + 1; }
    QChar joinedFront() const { return first_ < 0 ? QChar() : text_.at(first_); }
    QChar joinedBack() const { return first_ < 0 ? QChar() : text_.at(last_); }
    // Whether joined() can still be a whole JSON object: it starts with "{" and ends with "}", its brackets
    // outside strings balance, and no earlier attempt found it broken for good.
    bool mayBeObject() const;
    // joined() failed to decode before its end: no further line can make it an object.
    void markNotAnObject() { broken_ = true; }
    // The collected payload, or nothing when there are no lines or they trim to nothing. Always leaves
    // the assembler empty.
    std::optional<QString> flush();
    // The characters collected so far, line breaks included.
    qsizetype size() const { return text_.size(); }

private:
    void scan(QStringView part);

    qsizetype lineCount_ = 0;
    QString text_; // the lines joined with "\n", grown line by line; nothing else keeps them
    qsizetype first_ = -1; // the first and last non-space characters of text_, -1 when there are none
    qsizetype last_ = -1;
    qsizetype depth_ = 0; // of "{" and "[" outside strings
    bool inString_ = false;
    bool escaped_ = false;
    bool broken_ = false;
};

// One event's payload, ready for StreamParser. `object` holds the decoded JSON object when the framing
// already decoded one.
struct SSEPayload {
    QString text;
    std::optional<QJsonObject> object;
};

// Frames reply lines (line breaks removed) into payloads: "data:" lines are collected; an event completes
// at an empty line, or at once when what is collected is "[DONE]" or a whole JSON object (servers that
// send no blank lines still stream). Every other line is ignored.
class SSEFramer {
public:
    // The most one event may collect over its lines, in characters. The largest real event, the responses
    // dialect's last one, repeats the whole answer and the instructions: a few hundred thousand.
    static constexpr qsizetype maxEventChars = 4 * 1024 * 1024;

    // Throws SSELimitExceeded when the event would pass maxEventChars.
    std::optional<SSEPayload> line(const QString& line);
    // The end of the reply: whatever is still collected.
    std::optional<SSEPayload> end();

private:
    SSEAssembler assembler_;
};

// Splits reply bytes into lines at "\n", "\r\n" or a lone "\r", across reads.
class SSELineSplitter {
public:
    // The longest line, in bytes: as long as the longest event (SSEFramer::maxEventChars), which servers
    // send on one line.
    static constexpr qsizetype maxLineBytes = 4 * 1024 * 1024;

    // Calls onLine(QByteArrayView) for each complete line; stops early when onLine gives false, and then
    // gives false itself (the rest of `bytes` is dropped). Throws SSELimitExceeded at a line longer than
    // maxLineBytes, complete or not, and drops what it held.
    template<class F>
    bool feed(QByteArrayView bytes, F&& onLine);
    // The last line, when the reply ended without a line break.
    std::optional<QByteArray> finish();

private:
    [[noreturn]] void overflow();

    QByteArray partial_;
    bool afterCR_ = false;
};

template<class F>
bool SSELineSplitter::feed(QByteArrayView bytes, F&& onLine)
{
    qsizetype start = 0;
    const qsizetype n = bytes.size();
    const char* data = bytes.data();
    if (afterCR_ && n > 0) {
        afterCR_ = false;
        if (data[0] == '\n')
            start = 1; // the LF of a CRLF split across reads
    }
    for (qsizetype i = start; i < n; ++i) {
        const char c = data[i];
        if (c != '\n' && c != '\r')
            continue;
        if (partial_.size() + (i - start) > maxLineBytes)
            overflow();
        bool go;
        if (partial_.isEmpty()) {
            go = onLine(QByteArrayView(data + start, i - start));
        } else {
            partial_.append(data + start, i - start);
            const QByteArray line = std::move(partial_);
            partial_ = QByteArray();
            go = onLine(QByteArrayView(line));
        }
        if (c == '\r') {
            if (i + 1 < n) {
                if (data[i + 1] == '\n')
                    ++i;
            } else {
                afterCR_ = true;
            }
        }
        start = i + 1;
        if (!go)
            return false;
    }
    if (start < n) {
        if (partial_.size() + (n - start) > maxLineBytes)
            overflow();
        partial_.append(data + start, n - start);
    }
    return true;
}

} // namespace tessary
