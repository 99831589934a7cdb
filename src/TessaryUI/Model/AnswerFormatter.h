#pragma once

#include <QList>
#include <QString>
#include <QStringView>

namespace tessary {

// One block of an answer's light markup, drawn by the answer card in its own style.
struct AnswerBlock {
    enum class Kind { heading, bullet, paragraph, code };

    Kind kind = Kind::paragraph;
    // heading: without its markers; bullet: without its marker; paragraph: one trimmed line;
    // code: the lines between the fences joined with "\n", indentation kept.
    QString text;

    static AnswerBlock heading(QString text) { return { Kind::heading, std::move(text) }; }
    static AnswerBlock bullet(QString text) { return { Kind::bullet, std::move(text) }; }
    static AnswerBlock paragraph(QString text) { return { Kind::paragraph, std::move(text) }; }
    static AnswerBlock code(QString text) { return { Kind::code, std::move(text) }; }

    bool operator==(const AnswerBlock&) const = default;
};

namespace AnswerFormatter {

// Cuts an answer into blocks in text order. It runs again on every streamed token, so any prefix of an
// answer (an unfinished heading or code block among them) gives a sensible list.
QList<AnswerBlock> blocks(QStringView text);

} // namespace AnswerFormatter
} // namespace tessary
