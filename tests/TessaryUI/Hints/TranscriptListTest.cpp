#include "TessaryUI/Hints/TranscriptList.h"

#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <algorithm>

namespace tessary {
namespace {

void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

const QUuid fixedId(QStringLiteral("{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}"));
constexpr const char* fixedUpper = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";

ChatItem line(const QString& id, const QString& text, bool isFinal = true,
    AudioSourceKind source = AudioSourceKind::system)
{
    return ChatItem { TranscriptLine { id, text, source, isFinal, 0 } };
}

ChatItem answer(
    const QString& text, AnswerEntry::State state = AnswerEntry::State::streaming(), QUuid id = fixedId)
{
    return ChatItem { AnswerEntry { id, text, std::move(state), {}, false, std::nullopt, 1 } };
}

ChatItem status(const QString& text, ChatStatus::Kind kind = ChatStatus::Kind::info, QUuid id = fixedId)
{
    return ChatItem { ChatStatus { id, text, kind, std::nullopt, 1 } };
}

ChatItem shot(const QByteArray& thumbnail, QUuid id = fixedId)
{
    return ChatItem { ScreenshotNote { id, QStringLiteral("shot"), thumbnail, std::nullopt, 1 } };
}

QByteArray jpeg(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

QList<ChatItem> finalLines(int n, const QString& prefix = QStringLiteral("F"))
{
    QList<ChatItem> items;
    for (int i = 0; i < n; ++i)
        items << line(
            prefix + QString::number(i), QStringLiteral("a final line of the transcript number %1").arg(i));
    return items;
}

struct KeyCase {
    const char* name;
    QList<ChatItem> items;
    std::string key;
};

void PrintTo(const KeyCase& c, std::ostream* out)
{
    *out << c.name;
}

class TranscriptListScrollKey : public ::testing::TestWithParam<KeyCase> { };

TEST_P(TranscriptListScrollKey, ExactText)
{
    EXPECT_EQ(TranscriptList::scrollKey(GetParam().items).toStdString(), GetParam().key);
}

QList<ChatItem> twelveEndingWithAPartial()
{
    QList<ChatItem> items = finalLines(11);
    items << line(QStringLiteral("L7"), QStringLiteral("How would you"), false);
    return items;
}

const std::string uuid = fixedUpper;

INSTANTIATE_TEST_SUITE_P(Cases, TranscriptListScrollKey,
    ::testing::Values(KeyCase { "empty", {}, "" },
        KeyCase { "last_line_partial", twelveEndingWithAPartial(), "12|L7|How would you|13" },
        KeyCase { "answer_error",
            { line(QStringLiteral("L1"), QStringLiteral("Hi")),
                answer(QStringLiteral("abc"), AnswerEntry::State::error(QStringLiteral("msg"))) },
            "2|answer-" + uuid + "|3|error(\"msg\")|0" },
        KeyCase { "answer_streaming_below_partial",
            { line(QStringLiteral("L1"), QStringLiteral("What is"), false), answer(QStringLiteral("It is")) },
            "2|answer-" + uuid + "|5|streaming|7" },
        KeyCase { "answer_done", { answer(QStringLiteral("It is"), AnswerEntry::State::done()) },
            "1|answer-" + uuid + "|5|done|0" },
        KeyCase { "answer_stopped", { answer({}, AnswerEntry::State::stopped()) },
            "1|answer-" + uuid + "|0|stopped|0" },
        KeyCase { "screenshot", { line(QStringLiteral("L1"), QStringLiteral("abc"), false), shot("x") },
            "2|shot-" + uuid + "|3" },
        KeyCase { "status", { status(QStringLiteral("Sent")) }, "1|status-" + uuid + "|0" },
        // "é" as e + combining accent and a flag: two characters, five UTF-16 units.
        KeyCase { "partial_counted_in_graphemes",
            { line(QStringLiteral("L1"), QStringLiteral("e\u0301\U0001F1EB\U0001F1F7"), false),
                status(QStringLiteral("x")) },
            "2|status-" + uuid + "|2" },
        KeyCase { "answer_length_in_graphemes",
            { answer(QStringLiteral("\U0001F44D\U0001F3FD ok"), AnswerEntry::State::done()) },
            "1|answer-" + uuid + "|4|done|0" }),
    [](const auto& info) { return std::string(info.param.name); });

// What a reader sees of a row's rich text, and what of it is bold.
std::pair<QString, QString> seenLine(const QLabel* label)
{
    QTextDocument doc;
    doc.setHtml(label->text());
    QString bold;
    for (auto it = doc.begin().begin(); !it.atEnd(); ++it) {
        if (it.fragment().charFormat().fontWeight() >= QFont::Bold)
            bold += it.fragment().text();
    }
    return { doc.toPlainText(), bold };
}

TEST(TranscriptList, PlaceholderOnlyWhileEmpty)
{
    TranscriptList list;
    EXPECT_EQ(list.objectName(), QStringLiteral("chat-feed"));
    EXPECT_FALSE(list.placeholder()->isHidden());
    EXPECT_EQ(list.placeholder()->text(), QStringLiteral("The transcript and answers will appear here"));
    EXPECT_EQ(list.placeholder()->palette().color(QPalette::WindowText), OverlayTheme::textSecondary);
    EXPECT_TRUE(list.rows().isEmpty());

    list.setLines({ line(QStringLiteral("L1"), QStringLiteral("hello")) });
    EXPECT_TRUE(list.placeholder()->isHidden());
    EXPECT_EQ(list.rows().size(), 1);

    list.setLines({});
    EXPECT_FALSE(list.placeholder()->isHidden());
    EXPECT_TRUE(list.rows().isEmpty());
}

TEST(TranscriptList, LinesShowTheirPrefixAndTextAsTyped)
{
    const QString hostile
        = QStringLiteral("<img src=file:///etc/passwd> **b** [x](file:///etc) ![i](file:///etc/hosts)");
    TranscriptList list;
    list.setLines({ line(QStringLiteral("L1"), hostile),
        line(QStringLiteral("L2"), QStringLiteral("I think  so"), true, AudioSourceKind::microphone),
        line(QStringLiteral("L3"), QStringLiteral("and how"), false) });

    auto* interviewer = qobject_cast<QLabel*>(list.rowFor(QStringLiteral("L1")));
    ASSERT_NE(interviewer, nullptr);
    EXPECT_EQ(seenLine(interviewer).first, QStringLiteral("Interviewer: ") + hostile);
    EXPECT_EQ(seenLine(interviewer).second, QStringLiteral("Interviewer: "));
    EXPECT_FALSE(interviewer->font().italic());
    EXPECT_EQ(interviewer->palette().color(QPalette::WindowText), OverlayTheme::textPrimary);
    EXPECT_TRUE(interviewer->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_FALSE(interviewer->textInteractionFlags() & Qt::LinksAccessibleByMouse);

    auto* me = qobject_cast<QLabel*>(list.rowFor(QStringLiteral("L2")));
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(seenLine(me).first, QStringLiteral("Me: I think  so"));
    EXPECT_EQ(seenLine(me).second, QStringLiteral("Me: "));

    auto* partial = qobject_cast<QLabel*>(list.rowFor(QStringLiteral("L3")));
    ASSERT_NE(partial, nullptr);
    EXPECT_TRUE(partial->font().italic());
    EXPECT_EQ(partial->palette().color(QPalette::WindowText), OverlayTheme::textSecondary);
}

TEST(TranscriptList, RowsAreKeptByIdAndUpdatedInPlace)
{
    TranscriptList list;
    list.setLines({ line(QStringLiteral("L1"), QStringLiteral("one"), false), status(QStringLiteral("s")),
        line(QStringLiteral("L2"), QStringLiteral("two")) });
    QPointer<QWidget> first = list.rowFor(QStringLiteral("L1"));
    QPointer<QWidget> gone = list.rowFor(QStringLiteral("status-") + QString::fromLatin1(fixedUpper));
    QPointer<QWidget> second = list.rowFor(QStringLiteral("L2"));

    list.setLines({ line(QStringLiteral("L2"), QStringLiteral("two")),
        line(QStringLiteral("L1"), QStringLiteral("one, final"), true), answer(QStringLiteral("x")) });
    EXPECT_TRUE(gone.isNull());
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(list.rowFor(QStringLiteral("L1")), first.data());
    EXPECT_EQ(seenLine(qobject_cast<QLabel*>(first.data())).first, QStringLiteral("Interviewer: one, final"));
    EXPECT_FALSE(first->font().italic());
    const QList<QWidget*> rows = list.rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0], second.data());
    EXPECT_EQ(rows[1], first.data());
    EXPECT_NE(qobject_cast<AnswerCard*>(rows[2]), nullptr);
    // The layout shows them in that order too.
    list.resize(300, 400);
    list.show();
    settle();
    const auto y = [&](int i) { return rows[i]->mapTo(list.widget(), QPoint(0, 0)).y(); };
    EXPECT_LT(y(0), y(1));
    EXPECT_LT(y(1), y(2));
}

// Feeds that span several blocks of rows: after every step the rows follow the items' order, top to
// bottom on screen, and each is shown.
struct OrderCase {
    const char* name;
    QList<QList<int>> steps; // the line numbers of each successive feed
};

void PrintTo(const OrderCase& c, std::ostream* out)
{
    *out << c.name;
}

QList<int> range(int from, int to)
{
    QList<int> numbers;
    for (int i = from; i < to; ++i)
        numbers << i;
    return numbers;
}

class TranscriptListOrder : public ::testing::TestWithParam<OrderCase> { };

TEST_P(TranscriptListOrder, RowsShowInTheItemsOrder)
{
    TranscriptList list;
    list.resize(300, 400);
    list.show();
    for (const QList<int>& step : GetParam().steps) {
        QList<ChatItem> items;
        for (int n : step)
            items << line(QStringLiteral("L%1").arg(n), QStringLiteral("line number %1").arg(n));
        list.setLines(items);
        settle();
        const QList<QWidget*> rows = list.rows();
        ASSERT_EQ(rows.size(), step.size());
        int lastY = -1;
        for (qsizetype i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(rows[i], list.rowFor(QStringLiteral("L%1").arg(step[i])));
            EXPECT_TRUE(rows[i]->isVisibleTo(&list)) << "row " << i;
            const int y = rows[i]->mapTo(list.widget(), QPoint(0, 0)).y();
            EXPECT_GT(y, lastY) << "row " << i;
            lastY = y;
        }
    }
}

QList<int> reversed(QList<int> numbers)
{
    std::reverse(numbers.begin(), numbers.end());
    return numbers;
}

QList<int> withInserted(QList<int> numbers, qsizetype at, const QList<int>& more)
{
    for (qsizetype i = 0; i < more.size(); ++i)
        numbers.insert(at + i, more[i]);
    return numbers;
}

INSTANTIATE_TEST_SUITE_P(Steps, TranscriptListOrder,
    ::testing::Values(
        OrderCase { "AppendOneByOne", { range(0, 1), range(0, 17), range(0, 18), range(0, 40) } },
        OrderCase { "DropTheOldest", { range(0, 50), range(5, 50), range(20, 55), range(49, 56) } },
        OrderCase { "InsertInTheMiddle",
            { range(0, 40), withInserted(range(0, 40), 16, range(100, 110)),
                withInserted(range(0, 40), 3, { 200 }) } },
        OrderCase { "Reverse", { range(0, 40), reversed(range(0, 40)) } },
        OrderCase { "EmptyAndBack", { range(0, 35), {}, range(10, 30) } }),
    [](const auto& info) { return std::string(info.param.name); });

// The content is as wide as the viewport, with or without the scroll bar, and content close to one
// viewport high does not make the bar come and go.
TEST(TranscriptList, ContentIsAsWideAsTheViewportAndTheBarHoldsStill)
{
    TranscriptList list;
    list.resize(300, 200);
    list.show();
    list.setLines(finalLines(2));
    settle();
    EXPECT_FALSE(list.verticalScrollBar()->isVisible());
    EXPECT_EQ(list.widget()->width(), list.viewport()->width());

    list.setLines(finalLines(30));
    settle();
    ASSERT_TRUE(list.verticalScrollBar()->isVisible());
    EXPECT_EQ(list.widget()->width(), list.viewport()->width());
    EXPECT_GE(list.widget()->height(), list.viewport()->height());

    // Grow the feed line by line through one viewport's height: the bar turns on once and stays.
    list.setLines({});
    settle();
    int flips = 0;
    bool shown = list.verticalScrollBar()->isVisible();
    for (int n = 1; n <= 12; ++n) {
        list.setLines(finalLines(n));
        settle();
        EXPECT_EQ(list.widget()->width(), list.viewport()->width()) << n << " lines";
        if (list.verticalScrollBar()->isVisible() != shown) {
            ++flips;
            shown = !shown;
        }
    }
    EXPECT_LE(flips, 1);
}

// A long feed: a change of width re-wraps the rows near the viewport at once and the others when a
// scroll brings them near, with the rows on screen kept in place.
class TranscriptListWidth : public ::testing::Test {
protected:
    void SetUp() override
    {
        list.resize(300, 200);
        list.show();
        list.setLines(finalLines(120));
        settle();
    }

    QScrollBar* bar() { return list.verticalScrollBar(); }
    QWidget* row(int n) { return list.rowFor(QStringLiteral("F%1").arg(n)); }
    int viewportY(QWidget* w) { return w->mapTo(list.viewport(), QPoint(0, 0)).y(); }
    // The rows' width: the viewport's less the feed's inset on both sides.
    int rowWidth() { return list.viewport()->width() - 4; }

    TranscriptList list { {}, true };
};

TEST_F(TranscriptListWidth, FarRowsWaitAndNearOnesFollowTheWidth)
{
    ASSERT_EQ(bar()->value(), bar()->maximum());
    const int oldWidth = row(0)->width();
    list.resize(200, 200);
    settle();
    const int newWidth = rowWidth();
    ASSERT_NE(newWidth, oldWidth);
    // Following keeps the end in view; the last rows are at the new width, the first ones not yet.
    EXPECT_EQ(bar()->value(), bar()->maximum());
    EXPECT_EQ(row(119)->width(), newWidth);
    EXPECT_EQ(row(0)->width(), oldWidth);
}

TEST_F(TranscriptListWidth, AScrollWakesTheRowsItReachesAndTheViewDoesNotJump)
{
    list.resize(200, 200);
    settle();
    const int newWidth = rowWidth();
    // Scroll up by steps, as a wheel would; the row at the top of the viewport after each step stays
    // where it is once the rows above it have been measured again.
    for (int step = 0; step < 400 && bar()->value() > 0; ++step) {
        bar()->triggerAction(QAbstractSlider::SliderPageStepSub);
        int index = 0;
        while (index < 119 && viewportY(row(index + 1)) <= 0)
            ++index;
        const int before = viewportY(row(index));
        settle();
        EXPECT_EQ(viewportY(row(index)), before) << "step " << step;
    }
    EXPECT_EQ(bar()->value(), 0);
    for (int n : { 0, 1, 2 })
        EXPECT_EQ(row(n)->width(), newWidth) << n;
    // Every row now stacks at the feed's spacing, without gaps or overlaps.
    const auto y = [&](int n) { return row(n)->mapTo(list.widget(), QPoint(0, 0)).y(); };
    for (int n = 1; n < 120; ++n)
        EXPECT_EQ(y(n), y(n - 1) + row(n - 1)->height() + 4) << n;
}

struct StatusCase {
    const char* name;
    ChatStatus::Kind kind;
    QColor color;
};

void PrintTo(const StatusCase& c, std::ostream* out)
{
    *out << c.name;
}

class TranscriptListStatusRows : public ::testing::TestWithParam<StatusCase> { };

TEST_P(TranscriptListStatusRows, OneElidedLineInTheKindsColour)
{
    ViewStyle::useDefaultIconTheme();
    const QString text
        = QStringLiteral("Could not send the screenshots: the model does not accept images, so they "
                         "stay queued until the next answer");
    TranscriptList list;
    list.resize(220, 200);
    list.setLines({ status(text, GetParam().kind) });
    list.show();
    settle();
    QWidget* row = list.rowFor(QStringLiteral("status-") + QString::fromLatin1(fixedUpper));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->objectName(), QStringLiteral("chat-status-row"));
    auto* label = row->findChild<QLabel*>(QStringLiteral("chat-status-text"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), GetParam().color);
    EXPECT_TRUE(label->text().endsWith(u'…')) << label->text().toStdString();
    EXPECT_EQ(label->toolTip(), text) << "the cut line can be read whole";
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
    EXPECT_LE(row->height(), label->fontMetrics().height() + 2) << "one line";
    EXPECT_LE(row->width(), list.viewport()->width());
    auto* icon = row->findChild<QLabel*>(QStringLiteral("chat-status-icon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->pixmap().isNull());
}

INSTANTIATE_TEST_SUITE_P(Kinds, TranscriptListStatusRows,
    ::testing::Values(StatusCase { "info", ChatStatus::Kind::info, OverlayTheme::textSecondary },
        StatusCase { "success", ChatStatus::Kind::success, ViewStyle::green() },
        StatusCase { "error", ChatStatus::Kind::error, ViewStyle::orange() }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TranscriptList, ScreenshotRowShowsADecodableThumbnailFittedInto32)
{
    TranscriptList list;
    const QUuid other = QUuid::createUuidV5(QUuid(), QStringLiteral("other"));
    list.setLines({ shot(jpeg(QSize(96, 60))), shot(QByteArray("not an image"), other) });
    list.resize(300, 200);
    list.show();
    settle();
    QWidget* good = list.rowFor(QStringLiteral("shot-") + QString::fromLatin1(fixedUpper));
    QWidget* bad = list.rowFor(QStringLiteral("shot-") + other.toString(QUuid::WithoutBraces).toUpper());
    ASSERT_NE(good, nullptr);
    ASSERT_NE(bad, nullptr);
    for (QWidget* row : { good, bad }) {
        EXPECT_EQ(row->objectName(), QStringLiteral("screenshot-sent-row"));
        EXPECT_EQ(row->accessibleName(), QStringLiteral("Screenshot sent"));
    }
    auto* thumbnail = good->findChild<QLabel*>(QStringLiteral("screenshot-thumbnail"));
    ASSERT_NE(thumbnail, nullptr);
    EXPECT_FALSE(thumbnail->isHidden());
    EXPECT_EQ(thumbnail->pixmap().deviceIndependentSize().toSize(), QSize(32, 20));
    EXPECT_TRUE(bad->findChild<QLabel*>(QStringLiteral("screenshot-thumbnail"))->isHidden());
}

// A short list with enough rows to scroll.
class TranscriptListFollowing : public ::testing::Test {
protected:
    void SetUp() override
    {
        list.resize(280, 160);
        list.show();
        settle();
    }

    QScrollBar* bar() { return list.verticalScrollBar(); }
    bool atEnd() { return bar()->maximum() > 0 && bar()->value() == bar()->maximum(); }

    TranscriptList list { {}, true };
};

TEST_F(TranscriptListFollowing, ANewRowBringsTheEndIntoView)
{
    QList<ChatItem> items = finalLines(20);
    list.setLines(items);
    settle();
    EXPECT_TRUE(atEnd());
    items << line(
        QStringLiteral("N"), QStringLiteral("a new line that wraps over more than one row of the list"));
    list.setLines(items);
    settle();
    EXPECT_TRUE(atEnd()) << bar()->value() << " of " << bar()->maximum();
}

TEST_F(TranscriptListFollowing, AGrowingPartialLineBelowAnAnswerKeepsTheEndInView)
{
    QList<ChatItem> items = finalLines(20);
    items << line(QStringLiteral("P"), QStringLiteral("and"), false);
    items << answer(QStringLiteral("Let me think"));
    list.setLines(items);
    settle();
    ASSERT_TRUE(atEnd());
    for (int i = 0; i < 6; ++i) {
        items[20] = line(QStringLiteral("P"),
            QStringLiteral("and what would you do if the cache was cold ").repeated(i + 1), false);
        bar()->setValue(0); // not the user: the next key change scrolls again
        list.setLines(items);
        settle();
        EXPECT_TRUE(atEnd()) << i;
    }
}

TEST_F(TranscriptListFollowing, StreamingToDoneAtTheSameLengthStillScrolls)
{
    QList<ChatItem> items = finalLines(20);
    QString text;
    for (int i = 0; i < 8; ++i) {
        text += QStringLiteral("word ");
        items = finalLines(20);
        items << answer(text + QStringLiteral("\n- a bullet **point**"));
        list.setLines(items);
        settle();
        EXPECT_TRUE(atEnd()) << i;
    }
    bar()->setValue(0);
    items.back() = answer(text + QStringLiteral("\n- a bullet **point**"), AnswerEntry::State::done());
    list.setLines(items);
    settle();
    EXPECT_TRUE(atEnd());
}

TEST_F(TranscriptListFollowing, OffNothingMovesAndSwitchedOnItScrollsAtOnce)
{
    list.setFollow(false);
    QList<ChatItem> items = finalLines(20);
    list.setLines(items);
    settle();
    ASSERT_GT(bar()->maximum(), 0);
    EXPECT_EQ(bar()->value(), 0);
    items << answer(QStringLiteral("more"));
    list.setLines(items);
    settle();
    EXPECT_EQ(bar()->value(), 0);

    list.setFollow(true);
    EXPECT_TRUE(atEnd()) << "without waiting for another change";
}

TEST_F(TranscriptListFollowing, TheUsersScrollIsLeftAloneUntilTheKeyChanges)
{
    QList<ChatItem> items = finalLines(20);
    list.setLines(items);
    settle();
    ASSERT_TRUE(atEnd());
    bar()->triggerAction(QAbstractSlider::SliderToMinimum);
    list.resize(260, 160); // the range changes, the key does not
    settle();
    EXPECT_EQ(bar()->value(), 0);
    list.setLines(items);
    settle();
    EXPECT_EQ(bar()->value(), 0);
    items << status(QStringLiteral("sent"), ChatStatus::Kind::success);
    list.setLines(items);
    settle();
    EXPECT_TRUE(atEnd());
}

TEST(TranscriptList, AFreshListStartsAtTheTop)
{
    TranscriptList list(finalLines(30), true);
    list.resize(280, 160);
    list.show();
    settle();
    EXPECT_GT(list.verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(list.verticalScrollBar()->value(), 0);
}

TEST(TranscriptList, DrawsLightTextUnderALightApplicationPalette)
{
    const QPalette saved = QApplication::palette();
    QPalette light;
    light.setColor(QPalette::WindowText, Qt::black);
    light.setColor(QPalette::Text, Qt::black);
    light.setColor(QPalette::Window, Qt::white);
    QApplication::setPalette(light);
    {
        TranscriptList list;
        list.setLines(
            { answer(QStringLiteral("plain words")), line(QStringLiteral("L1"), QStringLiteral("hi")) });
        list.resize(300, 200);
        list.show();
        settle();
        auto* card = qobject_cast<AnswerCard*>(list.rows().at(0));
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->blockLabel(0)->palette().color(QPalette::WindowText), OverlayTheme::textPrimary);
        EXPECT_EQ(list.rows().at(1)->palette().color(QPalette::WindowText), OverlayTheme::textPrimary);
        EXPECT_FALSE(list.viewport()->autoFillBackground());
        EXPECT_FALSE(list.widget()->autoFillBackground());
        // The brightest pixel of the rendered text is white, not the desktop's black.
        const QImage image = card->blockLabel(0)->grab().toImage();
        int brightest = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                brightest = std::max(brightest, qGray(image.pixel(x, y)) * qAlpha(image.pixel(x, y)) / 255);
        EXPECT_GT(brightest, 200);
    }
    QApplication::setPalette(saved);
}

} // namespace
} // namespace tessary
