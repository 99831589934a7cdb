#pragma once

#include "Core/AnswerRequest.h"

#include <QList>
#include <QString>

namespace tessary {

// What one answer request sends to the model.
struct Prompt {
    QString system;
    QString userText;
    QList<ImageAttachment> images;

    bool operator==(const Prompt&) const = default;
};

} // namespace tessary
