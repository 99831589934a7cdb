#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QtGlobal>

#include <optional>

namespace tessary {

// One image sent with an answer request.
struct ImageAttachment {
    std::optional<QString> name;
    QString mimeType; // screenshots use "image/jpeg"
    QByteArray data; // the encoded image

    bool operator==(const ImageAttachment&) const = default;
};

// The prompt context of one answer. Its creator supplies every field.
struct AnswerContext {
    QString resume;
    QString role;
    QString language; // an interview language code
    QString answerStyle;
    QStringList history; // oldest first
    qint64 maxHistoryChars = 0;
    qint64 maxImages = 0;

    bool operator==(const AnswerContext&) const = default;
};

// One question to answer; `id` names the request and its answer.
struct AnswerRequest {
    QUuid id; // a fresh random UUID, set by the caller
    QString question; // empty: the prompt asks for the task on the screenshots
    AnswerContext context;
    QList<ImageAttachment> images;
    std::optional<QString> ocrText;

    bool operator==(const AnswerRequest&) const = default;
};

} // namespace tessary
