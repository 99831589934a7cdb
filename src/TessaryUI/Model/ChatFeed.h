#pragma once

#include "InterviewPipeline/TranscriptLine.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>
#include <variant>

namespace tessary {

// One answer card of the feed.
struct AnswerEntry {
    struct State {
        enum class Kind { streaming, done, stopped, error };

        Kind kind = Kind::streaming;
        QString message; // the user-facing error; empty unless kind is error

        static State streaming() { return { Kind::streaming, {} }; }
        static State done() { return { Kind::done, {} }; }
        static State stopped() { return { Kind::stopped, {} }; }
        static State error(QString message) { return { Kind::error, std::move(message) }; }
        bool isError() const { return kind == Kind::error; }

        bool operator==(const State&) const = default;
    };

    QUuid id;
    QString text;
    State state;
    QString status;
    bool truncated = false;
    std::optional<QString> afterLineID;
    qint64 seq = 0;

    bool operator==(const AnswerEntry&) const = default;
};

// One short status line of the feed.
struct ChatStatus {
    enum class Kind { info, success, error };

    QUuid id;
    QString text; // already localised
    Kind kind = Kind::info;
    std::optional<QString> afterLineID;
    qint64 seq = 0;

    bool operator==(const ChatStatus&) const = default;
};

// The record that a queued screenshot went out with an answer.
struct ScreenshotNote {
    QUuid id; // the screenshot's own id
    QString name;
    QByteArray thumbnail; // JPEG
    std::optional<QString> afterLineID;
    qint64 seq = 0;

    // A JPEG whose longer side is at most maxPixel, made from the full image with its orientation
    // applied; nothing when the bytes are no image the decoder reads or the encoder fails.
    static std::optional<QByteArray> thumbnailData(const QByteArray& image, int maxPixel);

    bool operator==(const ScreenshotNote&) const = default;
};

// One row of the feed.
struct ChatItem {
    enum class Kind { line, answer, screenshot, status }; // the order of the variant's alternatives

    std::variant<TranscriptLine, AnswerEntry, ScreenshotNote, ChatStatus> value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
    // Stable across redraws: the line's own id, else "answer-", "shot-" or "status-" and the UUID.
    QString id() const;

    const TranscriptLine* line() const { return std::get_if<TranscriptLine>(&value); }
    const AnswerEntry* answer() const { return std::get_if<AnswerEntry>(&value); }
    const ScreenshotNote* screenshot() const { return std::get_if<ScreenshotNote>(&value); }
    const ChatStatus* status() const { return std::get_if<ChatStatus>(&value); }

    bool operator==(const ChatItem&) const = default;
};

namespace ChatFeed {

// The feed in display order: the items anchored to no current line first, then each line followed by
// the items anchored to it; extra items by seq, ties as note, status, answer. Every line and every
// extra item appears exactly once.
QList<ChatItem> merge(const QList<TranscriptLine>& lines, const QList<ScreenshotNote>& notes,
    const QList<ChatStatus>& statuses, const QList<AnswerEntry>& answers);

} // namespace ChatFeed

} // namespace tessary
