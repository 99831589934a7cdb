/*
 * Checks how ChatFeed::merge weaves screenshots, statuses and answers into the transcript lines,
 * how rows are identified, and how screenshot thumbnails are made. Merging is tested first with a
 * table of small cases written as labels, then with generated inputs checked against rules that
 * hold for any of them. The thumbnail tests encode images in memory, pass the bytes to
 * ScreenshotNote::thumbnailData and decode the result to look at its size and colours.
 */
#include "TessaryUI/Model/ChatFeed.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace tessary {
namespace {

// Extras are named by a label; their UUID is derived from it so a case can spell the expected order.
QUuid idFor(const std::string& label)
{
    // Name-based, so a label gives the same id on each call and in each run.
    return QUuid::createUuidV5(QUuid(), QString::fromStdString(label));
}

TranscriptLine line(const char* id, const char* text = "words", bool isFinal = true)
{
    return TranscriptLine { QString::fromLatin1(id), QString::fromLatin1(text), AudioSourceKind::system,
        isFinal, 0 };
}

// A null pointer means no anchor at all. That differs from an anchor naming a line that is not in
// the transcript, though merge puts both kinds of extras above the first line.
std::optional<QString> anchor(const char* id)
{
    if (!id)
        return std::nullopt;
    return QString::fromLatin1(id);
}

// The label goes into the name as well as the id, because `labels` reads it back from there;
// statuses and answers carry it in their text.
ScreenshotNote note(const std::string& label, const char* after, qint64 seq)
{
    return ScreenshotNote { idFor(label), QString::fromStdString(label), QByteArray("jpeg"), anchor(after),
        seq };
}

ChatStatus status(const std::string& label, const char* after, qint64 seq)
{
    return ChatStatus { idFor(label), QString::fromStdString(label), ChatStatus::Kind::info, anchor(after),
        seq };
}

AnswerEntry answer(const std::string& label, const char* after, qint64 seq)
{
    return AnswerEntry { idFor(label), QString::fromStdString(label), AnswerEntry::State::streaming(), {},
        false, anchor(after), seq };
}

// The rows as readable labels: a line's id, an extra's label.
std::vector<std::string> labels(const QList<ChatItem>& items)
{
    std::vector<std::string> out;
    for (const auto& item : items) {
        // Each accessor gives a null pointer when the row is of another kind, so the chain finds
        // the one that applies. A row matching none would be left out, and the shorter list would
        // fail the comparison.
        if (const auto* l = item.line())
            out.push_back(l->id.toStdString());
        else if (const auto* a = item.answer())
            out.push_back(a->text.toStdString());
        else if (const auto* n = item.screenshot())
            out.push_back(n->name.toStdString());
        else if (const auto* s = item.status())
            out.push_back(s->text.toStdString());
    }
    return out;
}

struct MergeCase {
    const char* name;
    QList<TranscriptLine> lines;
    QList<ScreenshotNote> notes;
    QList<ChatStatus> statuses;
    QList<AnswerEntry> answers;
    std::vector<std::string> expected;
};

class ChatFeedMerge : public ::testing::TestWithParam<MergeCase> { };

TEST_P(ChatFeedMerge, OrdersRows)
{
    const auto& c = GetParam();
    EXPECT_EQ(labels(ChatFeed::merge(c.lines, c.notes, c.statuses, c.answers)), c.expected);
}

// Extras follow the line they are anchored to, sorted by seq within that line's group only: a2
// comes after l2 although s5, with a higher seq, already stands under l1. Extras with no anchor,
// or with one whose line is missing, form the head above the first line. Equal seq values fall
// back to notes, statuses, answers, and then to the order within a list.
INSTANTIATE_TEST_SUITE_P(ChatFeed, ChatFeedMerge,
    ::testing::Values(MergeCase { "Empty", {}, {}, {}, {}, {} },
        MergeCase { "NoLinesGivesExtrasBySeq", {}, { note("n5", nullptr, 5), note("n1", nullptr, 1) },
            { status("s3", "gone", 3) }, { answer("a2", nullptr, 2), answer("a4", "l9", 4) },
            { "n1", "a2", "s3", "a4", "n5" } },
        MergeCase { "UnanchoredStatusStaysAboveLaterLines", { line("l1"), line("l2") }, {},
            { status("s1", nullptr, 1), status("s2", "l2", 2) }, {}, { "s1", "l1", "l2", "s2" } },
        MergeCase { "ItemsOfOneLineFollowItBySeqBeforeTheNextLine", { line("l1"), line("l2") },
            { note("n3", "l1", 3) }, { status("s5", "l1", 5), status("s1", "l1", 1) },
            { answer("a4", "l1", 4), answer("a2", "l2", 2) }, { "l1", "s1", "n3", "a4", "s5", "l2", "a2" } },
        MergeCase { "ItemOfAVanishedLineJoinsTheHeadBySeq", { line("l3") }, {},
            { status("s1", nullptr, 1), status("s4", nullptr, 4), status("s5", "l3", 5) },
            { answer("a2", "l1", 2), answer("a6", "l2", 6) }, { "s1", "a2", "s4", "a6", "l3", "s5" } },
        MergeCase { "EqualSeqGoesNoteStatusAnswer", { line("l1") }, { note("n", "l1", 7) },
            { status("s", "l1", 7) }, { answer("a", "l1", 7) }, { "l1", "n", "s", "a" } },
        MergeCase { "EqualSeqInOneListKeepsListOrder", {}, {},
            { status("second", nullptr, 2), status("first", nullptr, 2), status("zero", nullptr, 0) }, {},
            { "zero", "second", "first" } },
        MergeCase { "LinesAreNeverReordered", { line("b"), line("a"), line("c") }, {},
            { status("s", "a", 1) }, {}, { "b", "a", "s", "c" } },
        // A transcript that repeats an id still shows each extra once, after the first of them.
        MergeCase { "RepeatedLineIdShowsItsItemsOnce", { line("x"), line("y"), line("x") }, {},
            { status("s", "x", 1) }, {}, { "x", "s", "y", "x" } }),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// An extra is tied to the id of its line, not to its text or final flag, so replacing a partial
// line by its finished form must not move anything.
TEST(ChatFeedMergeUpdates, LineUpdatedInPlaceKeepsItsItems)
{
    const QList<ChatStatus> statuses { status("s", "u1", 1) };
    const QList<AnswerEntry> answers { answer("a", "u1", 2) };
    const auto partial = ChatFeed::merge({ line("u1", "what is", false), line("u2") }, {}, statuses, answers);
    // `final` is a keyword only in certain places of a declaration, so it may name a variable.
    const auto final
        = ChatFeed::merge({ line("u1", "what is a heap?", true), line("u2") }, {}, statuses, answers);
    const std::vector<std::string> expected { "u1", "s", "a", "u2" };
    EXPECT_EQ(labels(partial), expected);
    EXPECT_EQ(labels(final), expected);
    EXPECT_EQ(final[0].line()->text, QStringLiteral("what is a heap?"));
    EXPECT_TRUE(final[0].line()->isFinal);
}

TEST(ChatFeedMergeUpdates, ItemsCarryTheirValuesUnchanged)
{
    // Fields are set away from what the helpers give, so a merge that rebuilt items instead of
    // carrying them over would show up in the comparisons.
    AnswerEntry a = answer("a", "l1", 3);
    a.state = AnswerEntry::State::error(QStringLiteral("boom"));
    a.truncated = true;
    a.status = QStringLiteral("Error");
    ScreenshotNote n = note("n", nullptr, 1);
    ChatStatus s = status("s", "l1", 2);
    s.kind = ChatStatus::Kind::success;
    const auto items = ChatFeed::merge({ line("l1") }, { n }, { s }, { a });
    // Stops before the indexing below if a row is missing.
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0], ChatItem { n });
    EXPECT_EQ(items[1], ChatItem { line("l1") });
    EXPECT_EQ(items[2], ChatItem { s });
    EXPECT_EQ(items[3], ChatItem { a });
}

// Generated inputs, checked against what must hold for any of them.
TEST(ChatFeedMergeInvariants, EveryRowOnceLinesInOrderGroupsBySeq)
{
    // Fixed seeds repeat the same random draws with a given standard library, and the trace below
    // names the failing seed. The UUIDs of the extras are not drawn from `rng` and differ from run
    // to run.
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        QList<TranscriptLine> lines;
        const int lineCount = pick(0, 25);
        for (int i = 0; i < lineCount; ++i)
            lines.push_back(TranscriptLine { QStringLiteral("L%1").arg(pick(0, 3) == 0 ? i + 1000 : i),
                QStringLiteral("t"), AudioSourceKind::system, true, double(i) });
        // Ids must be unique as the pipeline keeps them; drop repeats made above.
        QList<TranscriptLine> unique;
        // Used again in the walk below, as the set of line ids an anchor can refer to.
        std::set<QString> seen;
        for (const auto& l : lines) {
            if (seen.insert(l.id).second)
                unique.push_back(l);
        }
        lines = unique;

        // About one extra in ten has no anchor and one in ten names a missing line; the rest pick
        // an existing one. Line ids start with L, so a "gone-" id cannot match by accident.
        auto randomAnchor = [&]() -> std::optional<QString> {
            const int r = pick(0, 9);
            if (r == 0)
                return std::nullopt;
            // An empty transcript has to take this branch too, since the pick below needs at least
            // one line.
            if (r == 1 || lines.isEmpty())
                return QStringLiteral("gone-%1").arg(pick(0, 5));
            return lines[pick(0, int(lines.size()) - 1)].id;
        };
        QList<ScreenshotNote> notes;
        QList<ChatStatus> statuses;
        QList<AnswerEntry> answers;
        // A position over the three lists in merge's tie order: notes, statuses, answers.
        std::map<QString, std::pair<qint64, int>> order;
        // Runs on through all three lists without a reset, so for equal seq values a smaller
        // position means the row that must come first.
        int position = 0;
        // Few distinct values on purpose: up to 36 extras share 41 numbers, which makes ties
        // common enough to test their order.
        auto seq = [&] { return qint64(pick(0, 40)); };
        for (int i = pick(0, 12); i > 0; --i)
            notes.push_back(ScreenshotNote { QUuid::createUuid(), {}, {}, randomAnchor(), seq() });
        for (int i = pick(0, 12); i > 0; --i)
            statuses.push_back(
                ChatStatus { QUuid::createUuid(), {}, ChatStatus::Kind::info, randomAnchor(), seq() });
        for (int i = pick(0, 12); i > 0; --i)
            answers.push_back(AnswerEntry { QUuid::createUuid(), {}, {}, {}, false, randomAnchor(), seq() });
        std::map<QString, std::optional<QString>> anchorOf;
        for (const auto& n : notes) {
            // Keyed by the row's id, the one thing that can be read back from a merged item
            // whatever its kind.
            order[ChatItem { n }.id()] = { n.seq, position++ };
            anchorOf[ChatItem { n }.id()] = n.afterLineID;
        }
        for (const auto& s : statuses) {
            order[ChatItem { s }.id()] = { s.seq, position++ };
            anchorOf[ChatItem { s }.id()] = s.afterLineID;
        }
        for (const auto& a : answers) {
            order[ChatItem { a }.id()] = { a.seq, position++ };
            anchorOf[ChatItem { a }.id()] = a.afterLineID;
        }

        const auto items = ChatFeed::merge(lines, notes, statuses, answers);
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        // With the checks after the walk this shows that no row was lost, added or doubled.
        ASSERT_EQ(items.size(), lines.size() + qsizetype(order.size()));

        std::vector<QString> lineOrder;
        std::map<QString, int> extraCount;
        std::optional<QString> currentLine; // the group being walked; none for the head
        // The sort key of the extra just before this one in the same group; none at the start of a
        // group.
        std::optional<std::pair<qint64, int>> previous;
        for (const auto& item : items) {
            if (const auto* l = item.line()) {
                lineOrder.push_back(l->id);
                currentLine = l->id;
                // Order by seq holds only within a group, so the comparison starts afresh after
                // each line.
                previous.reset();
                continue;
            }
            const QString id = item.id();
            // Must come before `order[id]` is read: for an unknown id the map would insert a new
            // entry and upset the size check at the end.
            ASSERT_TRUE(order.count(id)) << id.toStdString();
            ++extraCount[id];
            const auto& a = anchorOf[id];
            // A missing anchor and one to a line that is not there are treated alike: both belong
            // in the head, where no line has been passed yet.
            const bool anchoredToPresent = a && seen.count(*a);
            if (anchoredToPresent) {
                EXPECT_EQ(currentLine, a) << "item after the wrong line";
            } else {
                EXPECT_FALSE(currentLine.has_value()) << "unanchored item outside the head";
            }
            if (previous) {
                // Pairs compare by seq first and position second, so (7, 2) must come before (7,
                // 5). Positions are unique, which is why strictly less is right even for equal seq
                // values.
                EXPECT_LT(*previous, order[id]) << "group out of seq order";
            }
            previous = order[id];
        }
        std::vector<QString> expectedLines;
        for (const auto& l : lines)
            expectedLines.push_back(l.id);
        EXPECT_EQ(lineOrder, expectedLines);
        // Every id found was known, so equal sizes mean that each extra turned up; the counts
        // below show that it did so once.
        EXPECT_EQ(extraCount.size(), order.size());
        for (const auto& [id, count] : extraCount)
            EXPECT_EQ(count, 1) << id.toStdString();
    }
}

TEST(ChatItemId, PrefixAndUpperCaseUuid)
{
    const QUuid uuid = QUuid::createUuid();
    // Anchored at both ends: upper-case digits with hyphens and no braces, unlike the braced
    // lower-case text QUuid gives by default.
    const QRegularExpression upper(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    const std::pair<ChatItem, QString> cases[] = {
        { ChatItem { AnswerEntry { uuid, {}, {}, {}, false, {}, 1 } }, QStringLiteral("answer-") },
        { ChatItem { ScreenshotNote { uuid, {}, {}, {}, 1 } }, QStringLiteral("shot-") },
        { ChatItem { ChatStatus { uuid, {}, ChatStatus::Kind::error, {}, 1 } }, QStringLiteral("status-") },
    };
    for (const auto& [item, prefix] : cases) {
        const QString id = item.id();
        ASSERT_TRUE(id.startsWith(prefix)) << id.toStdString();
        const QString rest = id.mid(prefix.size());
        // 32 hexadecimal digits and four hyphens.
        EXPECT_EQ(rest.size(), 36);
        EXPECT_TRUE(upper.match(rest).hasMatch()) << id.toStdString();
        EXPECT_EQ(QUuid::fromString(rest), uuid);
        EXPECT_EQ(item.id(), id) << "not stable";
    }
    // A transcript line keeps its own id, with no prefix.
    EXPECT_EQ(ChatItem { line("abc-123") }.id(), QStringLiteral("abc-123"));
}

// MARK: thumbnails

QByteArray encode(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (QByteArray(format) == "png")
        writer.setQuality(100); // no compression: the big fixtures stay quick to write
    // EXPECT rather than ASSERT, which returns without a value and so does not compile in a
    // function that returns one.
    EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    return bytes;
}

QImage decodeJpeg(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Told from the bytes themselves, so this also proves that a thumbnail is a JPEG when its
    // source was a PNG.
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    // QImageReader does not apply an orientation tag unless asked to, so the pixels come back as
    // stored; a thumbnail that merely passed the tag along would still look sideways here.
    return reader.read();
}

// Inserts an Exif segment holding only the orientation tag right after the JPEG's JFIF segment.
QByteArray withExifOrientation(QByteArray jpeg, quint16 orientation)
{
    // The lengths are given because the data contains zero bytes, at which a plain C string would
    // end. The pieces add up to 26 bytes.
    const QByteArray tiff = QByteArray("MM\x00\x2A\x00\x00\x00\x08", 8) // big-endian header, IFD at 8
        + QByteArray("\x00\x01", 2) // one entry
        + QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01", 8) // Orientation, SHORT, count 1
        + QByteArray(1, char(orientation >> 8)) + QByteArray(1, char(orientation & 0xFF))
        + QByteArray(2, '\0') // value padding
        + QByteArray(4, '\0'); // no next IFD
    const QByteArray payload = QByteArray("Exif\x00\x00", 6) + tiff;
    // A segment's length counts its own two bytes but not the marker: 6 + 26 + 2 = 34.
    const int length = int(payload.size()) + 2;
    const QByteArray segment = QByteArray("\xFF\xE1", 2) + QByteArray(1, char(length >> 8))
        + QByteArray(1, char(length & 0xFF)) + payload;
    int at = 2; // after SOI
    // The length field sits at offset 4 and counts from there, so 4 plus its value is the first
    // byte after the segment; a length of 16 gives 20. Without a JFIF segment the tag goes
    // directly after SOI.
    if (quint8(jpeg[2]) == 0xFF && quint8(jpeg[3]) == 0xE0)
        at = 4 + (quint8(jpeg[4]) << 8 | quint8(jpeg[5]));
    jpeg.insert(at, segment);
    return jpeg;
}

struct ThumbCase {
    const char* name;
    int width;
    int height;
    const char* format;
    int maxPixel;
    QSize expected;
};

class ChatFeedThumbnail : public ::testing::TestWithParam<ThumbCase> { };

TEST_P(ChatFeedThumbnail, KeepsAspectWithinTheLimit)
{
    const auto& c = GetParam();
    QImage image(c.width, c.height, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    const auto thumb = ScreenshotNote::thumbnailData(encode(image, c.format), c.maxPixel);
    ASSERT_TRUE(thumb.has_value());
    const QImage decoded = decodeJpeg(*thumb);
    EXPECT_EQ(decoded.size(), c.expected);
}

// The longer side shrinks to the limit and the other follows: 2000 * 96 / 3000 = 64. An image
// already within the limit keeps its size.
INSTANTIATE_TEST_SUITE_P(ChatFeed, ChatFeedThumbnail,
    ::testing::Values(ThumbCase { "LandscapePng", 3000, 2000, "png", 96, QSize(96, 64) },
        ThumbCase { "LandscapeJpeg", 3000, 2000, "jpg", 96, QSize(96, 64) },
        ThumbCase { "Portrait", 2000, 3000, "png", 96, QSize(64, 96) },
        ThumbCase { "SmallIsNotEnlarged", 50, 30, "png", 96, QSize(50, 30) }),
    [](const ::testing::TestParamInfo<ThumbCase>& info) { return std::string(info.param.name); });

TEST(ChatFeedThumbnailInput, BytesThatAreNoImageGiveNothing)
{
    EXPECT_FALSE(ScreenshotNote::thumbnailData(QByteArray("definitely not an image, just text"), 96));
    EXPECT_FALSE(ScreenshotNote::thumbnailData(QByteArray(), 96));
    // A JPEG cut short after its header decodes to nothing usable.
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::red);
    EXPECT_FALSE(ScreenshotNote::thumbnailData(encode(image, "jpg").left(20), 96));
}

TEST(ChatFeedThumbnailInput, ExifRotatedPhotoComesOutUpright)
{
    // Stored sideways: red on the left, blue on the right. Orientation 6 asks for a quarter turn
    // clockwise, which puts the red half on top of a portrait image.
    QImage stored(400, 200, QImage::Format_RGB32);
    // A new QImage has undefined pixels; the two rectangles together cover all 400 by 200 of them.
    QPainter painter(&stored);
    painter.fillRect(0, 0, 200, 200, QColor(255, 0, 0));
    painter.fillRect(200, 0, 200, 200, QColor(0, 0, 255));
    // Finishes the drawing before the image is encoded.
    painter.end();
    const QByteArray jpeg = withExifOrientation(encode(stored, "jpg"), 6);
    {
        // The fixture really carries the tag: a reader that applies it sees a portrait image.
        QBuffer buffer;
        buffer.setData(jpeg);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        // Confirms that the inserted segment is well formed; with a broken one the test below
        // would fail for the wrong reason.
        EXPECT_EQ(reader.transformation(), QImageIOHandler::TransformationRotate90);
    }

    const auto thumb = ScreenshotNote::thumbnailData(jpeg, 96);
    ASSERT_TRUE(thumb.has_value());
    const QImage decoded = decodeJpeg(*thumb);
    // Upright the image is 200 by 400, so the limit of 96 applies to the height and the width
    // becomes 200 * 96 / 400 = 48.
    ASSERT_EQ(decoded.size(), QSize(48, 96));
    // The samples lie well away from row 48, where scaling and JPEG compression mix the two
    // colours. The bounds below are loose because JPEG does not keep colours exactly.
    const QColor top = decoded.pixelColor(24, 10);
    const QColor bottom = decoded.pixelColor(24, 86);
    EXPECT_GT(top.red(), 200);
    EXPECT_LT(top.blue(), 60);
    EXPECT_GT(bottom.blue(), 200);
    EXPECT_LT(bottom.red(), 60);
}

} // namespace
} // namespace tessary
