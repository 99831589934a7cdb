#include "LLM/SSEAssembler.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace tessary {

namespace {

const QString kDone = QStringLiteral("[DONE]");
const QString kDataPrefix = QStringLiteral("data:");

std::optional<QJsonObject> decodeObject(const QString& text)
{
    // Cheap first look: a JSON object starts with "{" and ends with "}" once trimmed.
    if (text.isEmpty() || text.front() != u'{' || text.back() != u'}')
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

} // namespace

QString SSEAssembler::joined() const
{
    if (lines_.size() == 1)
        return lines_.first().trimmed();
    return lines_.join(u'\n').trimmed();
}

std::optional<QString> SSEAssembler::flush()
{
    if (lines_.isEmpty())
        return std::nullopt;
    QString payload = joined();
    lines_.clear();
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
    if (!line.startsWith(kDataPrefix))
        return std::nullopt;
    qsizetype from = kDataPrefix.size();
    if (from < line.size() && line.at(from) == u' ')
        ++from;
    assembler_.append(line.mid(from));

    const QString sofar = assembler_.joined();
    if (sofar == kDone) {
        assembler_.flush();
        return SSEPayload { sofar, std::nullopt };
    }
    if (auto object = decodeObject(sofar)) {
        assembler_.flush();
        return SSEPayload { sofar, std::move(object) };
    }
    return std::nullopt;
}

std::optional<SSEPayload> SSEFramer::end()
{
    if (auto payload = assembler_.flush())
        return SSEPayload { std::move(*payload), std::nullopt };
    return std::nullopt;
}

std::optional<QByteArray> SSELineSplitter::finish()
{
    afterCR_ = false;
    if (partial_.isEmpty())
        return std::nullopt;
    return std::exchange(partial_, QByteArray());
}

} // namespace tessary
