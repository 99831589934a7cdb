#include "TessaryUI/Model/ChatFeed.h"

#include <QBuffer>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <vector>

namespace tessary {

namespace {

// 36 characters, upper-case hexadecimal, 8-4-4-4-12 (Qt writes lower case).
QString canonical(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

QString ChatItem::id() const
{
    struct Visitor {
        QString operator()(const TranscriptLine& l) const { return l.id; }
        QString operator()(const AnswerEntry& a) const { return QStringLiteral("answer-") + canonical(a.id); }
        QString operator()(const ScreenshotNote& n) const
        {
            return QStringLiteral("shot-") + canonical(n.id);
        }
        QString operator()(const ChatStatus& s) const { return QStringLiteral("status-") + canonical(s.id); }
    };
    return std::visit(Visitor {}, value);
}

std::optional<QByteArray> ScreenshotNote::thumbnailData(const QByteArray& image, int maxPixel)
{
    if (image.isEmpty() || maxPixel <= 0)
        return std::nullopt;
    QBuffer source;
    source.setData(image);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source);
    // The full image with its orientation applied; an embedded thumbnail would be small and may be stale.
    reader.setAutoTransform(true);
    const QImage full = reader.read();
    if (full.isNull())
        return std::nullopt;

    QImage thumb = full;
    if (std::max(full.width(), full.height()) > maxPixel)
        thumb = full.scaled(maxPixel, maxPixel, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (thumb.isNull())
        return std::nullopt;

    QByteArray out;
    QBuffer sink(&out);
    sink.open(QIODevice::WriteOnly);
    QImageWriter writer(&sink, "jpg");
    if (!writer.write(thumb))
        return std::nullopt;
    return out;
}

namespace ChatFeed {

QList<ChatItem> merge(const QList<TranscriptLine>& lines, const QList<ScreenshotNote>& notes,
    const QList<ChatStatus>& statuses, const QList<AnswerEntry>& answers)
{
    struct Extra {
        const std::optional<QString>* afterLineID;
        qint64 seq;
        qsizetype position;
        ChatItem item;
    };
    std::vector<Extra> extras;
    extras.reserve(std::size_t(notes.size() + statuses.size() + answers.size()));
    // Notes, then statuses, then answers: the order that decides ties of seq.
    for (const auto& n : notes)
        extras.push_back({ &n.afterLineID, n.seq, qsizetype(extras.size()), ChatItem { n } });
    for (const auto& s : statuses)
        extras.push_back({ &s.afterLineID, s.seq, qsizetype(extras.size()), ChatItem { s } });
    for (const auto& a : answers)
        extras.push_back({ &a.afterLineID, a.seq, qsizetype(extras.size()), ChatItem { a } });
    // Sorted through pointers: sorting the items moves their variants about, and GCC 14's optimiser then
    // warns that one may be used uninitialised, which none is.
    std::vector<Extra*> sorted;
    sorted.reserve(extras.size());
    for (auto& e : extras)
        sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](const Extra* x, const Extra* y) {
        return x->seq != y->seq ? x->seq < y->seq : x->position < y->position;
    });

    // A line id maps to its group; ids the transcript repeats share the first line's group.
    QHash<QString, qsizetype> groupOf;
    groupOf.reserve(lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!groupOf.contains(lines[i].id))
            groupOf.insert(lines[i].id, i);
    }

    std::vector<std::vector<Extra*>> groups(std::size_t(lines.size()));
    std::vector<Extra*> head;
    for (Extra* e : sorted) {
        const auto it = *e->afterLineID ? groupOf.constFind(**e->afterLineID) : groupOf.constEnd();
        if (it == groupOf.constEnd())
            head.push_back(e);
        else
            groups[std::size_t(*it)].push_back(e);
    }

    QList<ChatItem> result;
    result.reserve(lines.size() + qsizetype(extras.size()));
    for (Extra* e : head)
        result.push_back(std::move(e->item));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        result.push_back(ChatItem { lines[i] });
        for (Extra* e : groups[std::size_t(i)])
            result.push_back(std::move(e->item));
    }
    return result;
}

} // namespace ChatFeed

} // namespace tessary
