// The hints window's feed: transcript rows, status and screenshot rows, answer cards in every state and a
// code block scrolled sideways. The application palette is light here, as on a light desktop; the feed
// must still draw white on the panel's dark fill.
#include "ViewShots.h"

#include "TessaryUI/Hints/AnswerCard.h"
#include "TessaryUI/Hints/TranscriptList.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

using namespace tessary;

// The panel's translucent fill over a light desktop.
class PanelBackdrop : public QWidget {
protected:
    // The opaque grey has to go first: it stands for the desktop, and the panel colour blends over
    // it. In the other order the grey would cover the panel.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(246, 246, 246));
        p.fillRect(rect(), OverlayTheme::panel);
    }
};

// A light application palette for the time of one shot.
class LightPalette {
public:
    // The current palette is saved in the initialiser, before the new one replaces it. Create the
    // object before the widgets of a shot, so that they start out with the light colours.
    LightPalette()
        : saved_(QApplication::palette())
    {
        QPalette light;
        // `setColor` without a colour group sets the active, inactive and disabled groups
        // together, so the window looks the same whether or not it has focus.
        light.setColor(QPalette::Window, QColor(239, 239, 239));
        light.setColor(QPalette::WindowText, Qt::black);
        light.setColor(QPalette::Base, Qt::white);
        light.setColor(QPalette::Text, Qt::black);
        light.setColor(QPalette::Button, QColor(239, 239, 239));
        light.setColor(QPalette::ButtonText, Qt::black);
        QApplication::setPalette(light);
    }
    ~LightPalette() { QApplication::setPalette(saved_); }

private:
    QPalette saved_;
};

// Showing and laying out widgets can post further events while earlier ones are handled, so
// several passes are made. It does not sleep, so it is no way to wait for a timer with a real
// delay.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// A name-based id: the same `n` gives the same id in each run, so rows are stable between runs.
// Numbers must differ within one feed, which is why the shots use separate ranges such as 1 to 3,
// 10 to 12 and 20 to 27.
QUuid uuid(int n)
{
    return QUuid::createUuidV5(QUuid(), QString::number(n));
}

// `isFinal` false makes a line that is still being transcribed. The id is given by the caller and
// must be unique within the feed, since the last field is 0 for each line.
ChatItem lineItem(
    const char* id, const QString& text, bool isFinal, AudioSourceKind source = AudioSourceKind::system)
{
    return ChatItem { TranscriptLine { QString::fromLatin1(id), text, source, isFinal, 0 } };
}

// `n` is used twice, for the row's id and as its last field, so rows numbered upwards also carry
// rising values there.
ChatItem statusItem(int n, const QString& text, ChatStatus::Kind kind)
{
    return ChatItem { ChatStatus { uuid(n), text, kind, std::nullopt, n } };
}

// The helper takes `truncated` before `status`, but the struct has them the other way round; keep
// the two orders apart when adding an argument.
AnswerEntry entry(
    int n, const QString& text, AnswerEntry::State state, bool truncated = false, const QString& status = {})
{
    return AnswerEntry { uuid(n), text, std::move(state), status, truncated, std::nullopt, n };
}

// Draws a gradient with a white block and encodes it in memory. The block scales with the size:
// for 96 x 60 it starts at (12, 10) and measures 48 x 12, so cropping or stretching of a thumbnail
// is easy to see.
QByteArray jpeg(const QSize& size)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, QColor(40, 90, 200));
    g.setColorAt(1, QColor(230, 160, 40));
    p.fillRect(image.rect(), g);
    p.fillRect(QRect(size.width() / 8, size.height() / 6, size.width() / 2, size.height() / 5), Qt::white);
    // The painter must be finished before the image it draws on is encoded.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// Renders the items in a list 360 wide with its margins, and returns the picture. `after` may
// change the laid-out list, for example scroll it, before the grab.
QImage renderFeed(
    const QList<ChatItem>& items, int height, const std::function<void(TranscriptList&)>& after = {})
{
    // Declared first, so it is in force before any widget exists and is undone only after `host`
    // has been destroyed.
    LightPalette light;
    ViewStyle::useDefaultIconTheme();
    PanelBackdrop host;
    host.resize(360, height);
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(10, 10, 10, 10);
    // The host is the parent, so the list and the layout are deleted with it at the end of the
    // function. With margins of 10 the list is 340 wide and 20 less than `height` high.
    auto* list = new TranscriptList({}, true, &host);
    layout->addWidget(list);
    host.show();
    list->setLines(items);
    settle();
    // The first settle has given the widgets their sizes and the scroll bars their ranges, which
    // `after` may rely on. The second lets its changes take effect before the grab.
    if (after) {
        after(*list);
        settle();
    }
    return host.grab().toImage();
}

// Mixes an HTML image tag, Markdown emphasis, links and an image naming local files, and one web
// link. It appears both as a transcript line and at the end of an answer, so the pictures show how
// each kind of row treats the same text.
const QString hostile = QStringLiteral("<img src=file:///etc/passwd> **b** [x](file:///etc) "
                                       "![i](file:///etc/hosts) and [a site](https://example.com)");

// No items at all: what the list shows while the feed is empty.
viewshots::Register placeholder { "feed-placeholder.png", [] { return renderFeed({}, 120); } };

// Covers a line long enough to wrap, a microphone line among system ones, text full of markup, and
// a last line that is not final yet.
viewshots::Register transcriptLines { "feed-transcript-lines.png",
    [] {
        return renderFeed(
            {
                lineItem("L1",
                    QStringLiteral(
                        "Tell me about a time you had to make a trade-off between speed and quality."),
                    true),
                lineItem("L2", QStringLiteral("Sure — in my last project we shipped a cache that…"), true,
                    AudioSourceKind::microphone),
                lineItem("L3", hostile, true),
                lineItem("L4", QStringLiteral("And how would you design the rate limiter for"), false),
            },
            260);
    } };

// One row for each of the kinds info, success and error; the error text is long, to show how a row
// grows over several lines.
viewshots::Register statusRows { "feed-status-rows.png",
    [] {
        return renderFeed(
            {
                statusItem(
                    1, QStringLiteral("Sending 2 screenshots with the question…"), ChatStatus::Kind::info),
                statusItem(2, QStringLiteral("Screenshots sent"), ChatStatus::Kind::success),
                statusItem(3,
                    QStringLiteral(
                        "Could not send the screenshots: the model does not accept images, so they stay "
                        "queued until the next answer"),
                    ChatStatus::Kind::error),
            },
            120);
    } };

// A wide picture, a tall one and bytes that are not an image, so the row is seen with both shapes
// and with a thumbnail that cannot be decoded.
viewshots::Register screenshotRows { "feed-screenshot-rows.png",
    [] {
        return renderFeed(
            {
                ChatItem { ScreenshotNote {
                    uuid(10), QStringLiteral("Screen 1"), jpeg(QSize(96, 60)), std::nullopt, 1 } },
                ChatItem { ScreenshotNote {
                    uuid(11), QStringLiteral("Screen 2"), jpeg(QSize(40, 96)), std::nullopt, 2 } },
                ChatItem { ScreenshotNote {
                    uuid(12), QStringLiteral("Broken"), QByteArray("not a jpeg"), std::nullopt, 3 } },
            },
            140);
    } };

// States appear with and without text, since an empty answer has to show something else: 20 is
// streaming before its first token and 21 after some, 25 failed with nothing written and 26
// halfway. 27 is done but marked as truncated.
viewshots::Register answerStates { "feed-answer-states.png",
    [] {
        using State = AnswerEntry::State;
        return renderFeed(
            {
                ChatItem { entry(20, {}, State::streaming()) },
                ChatItem { entry(
                    21, QStringLiteral("I would start by measuring where the time"), State::streaming()) },
                ChatItem { entry(
                    22, QStringLiteral("I chose the simpler design and measured it first."), State::done()) },
                ChatItem { entry(23, {}, State::stopped()) },
                ChatItem { entry(24, {}, State::done()) },
                ChatItem { entry(
                    25, {}, State::error(QStringLiteral("The model server answered 503: overloaded."))) },
                ChatItem { entry(26, QStringLiteral("The first half of an answer"),
                    State::error(QStringLiteral("The connection was lost."))) },
                ChatItem { entry(
                    27, QStringLiteral("A long answer that the model cut short"), State::done(), true) },
            },
            700);
    } };

// Blocks follow each other without blank lines, and emphasis marks also stand inside a heading and
// inside the fenced code. The closing fence ends with a line break, so the appended text starts
// outside the code block.
viewshots::Register answerMarkdown { "feed-answer-markdown.png",
    [] {
        const QString text
            = QStringLiteral("## Approach\n"
                             "I would use a **token bucket** per client, kept in `Redis`, with _lazy_ refill "
                             "and ~~cron~~.\n"
                             "- Each request takes **one token**; refill is `rate * elapsed`.\n"
                             "- Burst size is the bucket's `capacity`.\n"
                             "**Complexity:**\n"
                             "O(1) per request; see [the write-up](https://example.com/limiter).\n"
                             "# Heading with **stars** and `ticks`\n"
                             "```python\n"
                             "def take(bucket):  # **not bold** here\n"
                             "    return bucket.tokens > 0\n"
                             "```\n")
            + hostile;
        return renderFeed({ ChatItem { entry(30, text, AnswerEntry::State::done()) } }, 420);
    } };

viewshots::Register codeScrolled { "feed-code-scrolled.png",
    [] {
        const QString text = QStringLiteral("A long line does not wrap:\n"
                                            "```\n"
                                            "for (auto it = buckets.begin(); it != buckets.end(); ++it) "
                                            "refill(*it, clock.now() - it->lastRefill, rate);\n"
                                            "return 0;\n"
                                            "```\n");
        // The search goes through all descendants, so the code block's own scroll area is picked
        // by its parent's object name and by having no name itself. Half of the maximum leaves
        // text cut off on both sides: a range of 200 is set to 100, and a range of 0 does not
        // move.
        const auto scroll = [](TranscriptList& list) {
            for (auto* area : list.findChildren<QScrollArea*>()) {
                if (area->objectName().isEmpty() && area->parentWidget()
                    && area->parentWidget()->objectName() == QLatin1String("answer-code-block"))
                    area->horizontalScrollBar()->setValue(area->horizontalScrollBar()->maximum() / 2);
            }
        };
        return renderFeed({ ChatItem { entry(40, text, AnswerEntry::State::done()) } }, 170, scroll);
    } };

} // namespace
