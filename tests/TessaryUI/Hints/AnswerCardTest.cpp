/*
 * Checks how the text of an answer becomes widgets on its card and what a reader can do with them.
 * Inline markup is judged by loading the produced HTML into a QTextDocument and comparing the
 * characters and styles that come out, so the exact tags do not matter. The card tests build
 * entries with entry() and replace them through setEntry(), as a growing answer would, then look
 * at which block widgets survive and what they show. Tests that depend on geometry or the mouse
 * give the card a size, show it and call settle() before they measure.
 */
#include "TessaryUI/Hints/AnswerCard.h"

#include "TessaryUI/Hints/TypingDots.h"
#include "TessaryUI/Style/CopyMenu.h"
#include "TessaryUI/Style/OverlayTheme.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTimer>

#include <gtest/gtest.h>

namespace tessary {
namespace {

// Handling one event can post others, such as a layout request after a show, so the queue is
// worked through several times. It does not wait for time to pass, so a timer with a real delay
// may not have fired afterwards.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// A document that records every resource the rich text asks it to load.
class RecordingDocument : public QTextDocument {
public:
    QStringList requested;

protected:
    QVariant loadResource(int type, const QUrl& name) override
    {
        requested << QString::number(type) + QLatin1Char(' ') + name.toString();
        return QTextDocument::loadResource(type, name);
    }
};

// What a reader sees of rendered rich text: the characters, and which of them carry which style.
struct Seen {
    QString text;
    // A piece of text is listed under every style it carries, so the text of "***both***" is in
    // bold and in italic.
    QStringList bold, italic, struck, code, links;
    QStringList requested;
};

Seen see(const QString& html)
{
    RecordingDocument doc;
    doc.setHtml(html);
    doc.size(); // lays it out, which is when images would be loaded
    Seen seen;
    seen.text = doc.toPlainText();
    seen.requested = doc.requested;
    const QString mono = OverlayTheme::codeFont().family();
    // A fragment is a run of characters that share one format, so a styled word in the middle of a
    // sentence splits it into three fragments.
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            const QTextCharFormat format = f.charFormat();
            // Compared with at least Bold, so heavier weights count too.
            if (format.fontWeight() >= QFont::Bold)
                seen.bold << f.text();
            if (format.fontItalic())
                seen.italic << f.text();
            if (format.fontStrikeOut())
                seen.struck << f.text();
            // Code is recognised by the theme's code font being among the fragment's families.
            if (format.fontFamilies().toStringList().contains(mono))
                seen.code << f.text();
            if (format.isAnchor())
                seen.links << f.text() + QStringLiteral(" -> ") + format.anchorHref();
        }
    }
    return seen;
}

struct InlineCase {
    const char* name;
    QString markdown;
    QString text; // as the reader sees it
    // Lists a row leaves out are empty, and the test compares those as well: the style must then
    // not occur at all.
    QStringList bold {}, italic {}, struck {}, code {}, links {};
};

// One string per list gives a readable mismatch, and the bar keeps one entry "a b" apart from the
// two entries "a" and "b".
std::string joined(const QStringList& list)
{
    return list.join(QStringLiteral(" | ")).toStdString();
}

void PrintTo(const InlineCase& c, std::ostream* out)
{
    *out << c.name;
}

class InlineMarkdownRendering : public ::testing::TestWithParam<InlineCase> { };

TEST_P(InlineMarkdownRendering, ShowsTheStylesAndOnlyOurOwnMarkup)
{
    const auto& c = GetParam();
    const Seen seen = see(InlineMarkdown::toHtml(c.markdown));
    EXPECT_EQ(seen.text.toStdString(), c.text.toStdString());
    EXPECT_EQ(joined(seen.bold), joined(c.bold));
    EXPECT_EQ(joined(seen.italic), joined(c.italic));
    EXPECT_EQ(joined(seen.struck), joined(c.struck));
    EXPECT_EQ(joined(seen.code), joined(c.code));
    EXPECT_EQ(joined(seen.links), joined(c.links));
    // Holds for every row: showing an answer must not make the document ask for an image or
    // another resource.
    EXPECT_TRUE(seen.requested.isEmpty()) << joined(seen.requested);
}

// A tag, a link and an image that point at local files, around one bold word. The tag and the
// image are expected to stay as typed, the link to shrink to its label "x", and "b" to be bold.
const QString hostile
    = QStringLiteral("<img src=file:///etc/passwd> **b** [x](file:///etc) ![i](file:///etc/hosts)");

// In web_link the label changes format halfway, so "the " and "write-up" are two fragments with
// the same address. A script link and an address with a quote in it keep their label but carry no
// link. Unclosed markers, block syntax, tags and entities come out as they were typed.
INSTANTIATE_TEST_SUITE_P(Cases, InlineMarkdownRendering,
    ::testing::Values(
        InlineCase { "hostile", hostile,
            QStringLiteral("<img src=file:///etc/passwd> b x ![i](file:///etc/hosts)"), { "b" } },
        InlineCase { "strong_and_code", QStringLiteral("use **one token** and `rate * t`"),
            QStringLiteral("use one token and rate * t"), { "one token" }, {}, {}, { "rate * t" } },
        InlineCase { "emphasis_both_markers", QStringLiteral("*lazy* and _eager_ and ~~old~~"),
            QStringLiteral("lazy and eager and old"), {}, { "lazy", "eager" }, { "old" } },
        InlineCase { "strong_inside_emphasis", QStringLiteral("***both***"), QStringLiteral("both"),
            { "both" }, { "both" } },
        InlineCase { "no_emphasis_inside_code", QStringLiteral("`**x**`"), QStringLiteral("**x**"), {}, {},
            {}, { "**x**" } },
        InlineCase {
            "unclosed_markers_stay", QStringLiteral("**open and `tick"), QStringLiteral("**open and `tick") },
        InlineCase {
            "intraword_underscores", QStringLiteral("snake_case_name"), QStringLiteral("snake_case_name") },
        InlineCase {
            "escaped_markers", QStringLiteral("\\*not\\* \\`code\\`"), QStringLiteral("*not* `code`") },
        InlineCase { "block_syntax_stays", QStringLiteral("# no heading > no quote 1. no list"),
            QStringLiteral("# no heading > no quote 1. no list") },
        InlineCase { "white_space_kept", QStringLiteral("a   b\tc"), QStringLiteral("a   b\tc") },
        InlineCase { "html_and_entities_as_typed", QStringLiteral("<b>x</b> &amp; &lt;"),
            QStringLiteral("<b>x</b> &amp; &lt;") },
        InlineCase { "web_link", QStringLiteral("see [the **write-up**](https://example.com/a?b=1)"),
            QStringLiteral("see the write-up"), { "write-up" }, {}, {}, {},
            { "the  -> https://example.com/a?b=1", "write-up -> https://example.com/a?b=1" } },
        InlineCase { "autolink", QStringLiteral("<https://example.com>"),
            QStringLiteral("https://example.com"), {}, {}, {}, {},
            { "https://example.com -> https://example.com" } },
        InlineCase { "script_link_is_text", QStringLiteral("[x](javascript:alert(1))"), QStringLiteral("x") },
        InlineCase { "strictly_invalid_address_is_text", QStringLiteral("[q](https://e.com/\"onclick=x)"),
            QStringLiteral("q") }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InlineMarkdown, CachedRenderingIsTheSameAsAFreshOne)
{
    const QString text = QStringLiteral("a **b** c");
    // Asked twice, so that a text met for the first time and one met before both have to match a
    // fresh rendering.
    EXPECT_EQ(InlineMarkdown::cachedHtml(text), InlineMarkdown::toHtml(text));
    EXPECT_EQ(InlineMarkdown::cachedHtml(text), InlineMarkdown::toHtml(text));
}

TEST(InlineMarkdown, OnlyWebAddressesOpen)
{
    EXPECT_TRUE(InlineMarkdown::isOpenable(QUrl(QStringLiteral("https://example.com"))));
    // QUrl turns the scheme into lower case, so an address typed in capitals passes too.
    EXPECT_TRUE(InlineMarkdown::isOpenable(QUrl(QStringLiteral("HTTP://example.com/x"))));
    for (const char* bad : { "file:///etc", "javascript:alert(1)", "ftp://example.com", "http://",
             "data:text/html,x", "relative/path" })
        EXPECT_FALSE(InlineMarkdown::isOpenable(QUrl(QString::fromLatin1(bad)))) << bad;
}

AnswerEntry entry(QString text, AnswerEntry::State state = AnswerEntry::State::streaming(),
    bool truncated = false, QString status = {})
{
    // The identifier is derived from a fixed name, so entries made here share one id, as
    // successive states of the same answer do.
    return AnswerEntry { QUuid::createUuidV5(QUuid(), QStringLiteral("a")), std::move(text), std::move(state),
        std::move(status), truncated, std::nullopt, 1 };
}

struct StateCase {
    const char* name;
    AnswerEntry entry;
    bool spinner;
    QString dotsLabel; // empty: no dots
    QString emptyText; // empty: no empty-state text
    QString error; // empty: no error line
    bool truncatedNote;
    // The number of block widgets. Lines that are blank make none, so "\n\n" gives 0.
    int blocks;
};

void PrintTo(const StateCase& c, std::ostream* out)
{
    *out << c.name;
}

class AnswerCardStates : public ::testing::TestWithParam<StateCase> { };

TEST_P(AnswerCardStates, ShowWhatTheStateCallsFor)
{
    const auto& c = GetParam();
    for (const bool fresh : { true, false }) {
        // The same entry reached from a fresh card and from a card that showed another answer.
        AnswerCard card(fresh
                ? c.entry
                : entry(QStringLiteral("## Old\n- a\n```\nx\n```"), AnswerEntry::State::done(), true));
        // The old answer has a heading, a bullet, a code block and the truncation note, so
        // whatever setEntry() left standing would fail one of the checks below.
        if (!fresh)
            card.setEntry(c.entry);
        SCOPED_TRACE(fresh ? "fresh" : "updated");
        // isHidden() reads the widget's own flag. isVisible() would be false for all of them,
        // because the card itself is not shown in this test.
        EXPECT_EQ(!card.spinner()->isHidden(), c.spinner);
        EXPECT_EQ(!card.typingDots()->isHidden(), !c.dotsLabel.isEmpty());
        if (!c.dotsLabel.isEmpty()) {
            EXPECT_EQ(card.typingDots()->accessibleName(), c.dotsLabel);
        }
        EXPECT_EQ(!card.emptyLabel()->isHidden(), !c.emptyText.isEmpty());
        if (!c.emptyText.isEmpty()) {
            EXPECT_EQ(card.emptyLabel()->text(), c.emptyText);
        }
        EXPECT_EQ(!card.errorLabel()->isHidden(), !c.error.isEmpty());
        if (!c.error.isEmpty()) {
            EXPECT_EQ(card.errorLabel()->text(), c.error);
            // Plain text keeps markup in an error message as characters: "<b>503</b> overloaded"
            // is shown with its tags.
            EXPECT_EQ(card.errorLabel()->textFormat(), Qt::PlainText);
        }
        EXPECT_EQ(!card.truncatedLabel()->isHidden(), c.truncatedNote);
        EXPECT_EQ(card.truncatedLabel()->text(), QStringLiteral("The answer may have been truncated."));
        EXPECT_EQ(card.blockViews().size(), c.blocks);
    }
}

using State = AnswerEntry::State;

// An answer without text shows dots while streaming, labelled with the status if there is one, and
// otherwise "Stopped", "Empty answer" or its error. Two newlines are not an empty text, so
// done_blank_lines has no blocks and no empty-state text either.
INSTANTIATE_TEST_SUITE_P(Cases, AnswerCardStates,
    ::testing::Values(StateCase { "streaming_empty", entry({}), true, QStringLiteral("Generating the answer"),
                          {}, {}, false, 0 },
        StateCase { "streaming_empty_with_status",
            entry({}, State::streaming(), false, QStringLiteral("Getting the answer…")), true,
            QStringLiteral("Getting the answer…"), {}, {}, false, 0 },
        StateCase { "streaming_text", entry(QStringLiteral("one\ntwo")), true, {}, {}, {}, false, 2 },
        StateCase { "stopped_empty", entry({}, State::stopped()), false, {}, QStringLiteral("Stopped"), {},
            false, 0 },
        StateCase {
            "done_empty", entry({}, State::done()), false, {}, QStringLiteral("Empty answer"), {}, false, 0 },
        StateCase { "error_empty", entry({}, State::error(QStringLiteral("<b>503</b> overloaded"))), false,
            {}, {}, QStringLiteral("<b>503</b> overloaded"), false, 0 },
        StateCase { "error_with_text", entry(QStringLiteral("half"), State::error(QStringLiteral("lost"))),
            false, {}, {}, QStringLiteral("lost"), false, 1 },
        StateCase {
            "truncated", entry(QStringLiteral("cut"), State::done(), true), false, {}, {}, {}, true, 1 },
        StateCase {
            "done_blank_lines", entry(QStringLiteral("\n\n"), State::done()), false, {}, {}, {}, false, 0 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnswerCard, ATokenExtendingTheLastParagraphTouchesOnlyThatBlock)
{
    AnswerCard card(entry(QStringLiteral("First para here\n- a bullet\nThe last")));
    card.resize(320, 200);
    card.show();
    settle();
    const QList<QWidget*> views = card.blockViews();
    ASSERT_EQ(views.size(), 3);
    // Taken before the update, so that comparing the pointers afterwards tells widgets that were
    // kept from widgets that were rebuilt to look the same.
    const QList<QWidget*> children = card.findChildren<QWidget*>();
    QLabel* first = card.blockLabel(0);
    // The selection is a probe: a label given new contents would lose it.
    first->setSelection(0, 5);
    ASSERT_EQ(first->selectedText(), QStringLiteral("First"));
    const QString bulletHtml = card.blockLabel(1)->text();

    // The bold marker is first open and then closed, as tokens would bring it. The last block
    // changes its rendering but stays a paragraph, so its label can be reused.
    card.setEntry(entry(QStringLiteral("First para here\n- a bullet\nThe last **word")));
    card.setEntry(entry(QStringLiteral("First para here\n- a bullet\nThe last **word**")));

    EXPECT_EQ(card.blockViews(), views);
    EXPECT_EQ(card.findChildren<QWidget*>(), children) << "no widget created or deleted";
    EXPECT_EQ(first->selectedText(), QStringLiteral("First")) << "the earlier block was not reset";
    EXPECT_EQ(card.blockLabel(1)->text(), bulletHtml);
    EXPECT_EQ(see(card.blockLabel(2)->text()).bold, QStringList { QStringLiteral("word") });
}

// The card's parts stack one spacing apart: an answer without blocks leaves no room for them, and a
// streamed token that wraps the last block onto more lines pushes what follows down at once.
TEST(AnswerCard, ItsPartsStackOneSpacingApartAsTheAnswerGrows)
{
    // Edges are measured in the card's coordinates, because y() is relative to the direct parent
    // and the parts need not share one.
    const auto top = [](QWidget* part, QWidget* card) { return part->mapTo(card, QPoint(0, 0)).y(); };
    const auto bottom
        = [](QWidget* part, QWidget* card) { return part->mapTo(card, QPoint(0, part->height())).y(); };

    AnswerCard withText(entry(QStringLiteral("x"), State::done()));
    AnswerCard stopped(entry({}, State::stopped()));
    for (AnswerCard* card : { &withText, &stopped }) {
        // The card gets the height it asks for at this width, so no spare room is handed out
        // between its parts.
        card->resize(320, card->heightForWidth(320));
        card->show();
    }
    settle();
    ASSERT_EQ(withText.blockViews().size(), 1);
    // Both start at the same height. A spacing left behind by the missing blocks would push the
    // text of the stopped card further down.
    EXPECT_EQ(top(stopped.emptyLabel(), &stopped), top(withText.blockViews().at(0), &withText));

    AnswerCard card(entry(QStringLiteral("The last"), State::streaming(), true));
    card.resize(320, card.heightForWidth(320));
    card.show();
    settle();
    QWidget* block = card.blockViews().at(0);
    const int oneLine = block->height();
    EXPECT_EQ(top(card.truncatedLabel(), &card), bottom(block, &card) + 6);

    QString longer = QStringLiteral("The last");
    for (int i = 0; i < 40; ++i)
        longer += QStringLiteral(" word");
    card.setEntry(entry(longer, State::streaming(), true));
    EXPECT_EQ(card.blockViews().at(0), block);
    // There is no settle() in between: forty more words at a width of 320 need more than two
    // lines, and the block has to be that tall when setEntry() returns.
    EXPECT_GT(block->height(), 2 * oneLine) << "measured in the same turn as the token";
    card.resize(320, card.heightForWidth(320));
    settle();
    // The same gap of 6 as before the text grew, now below a block of several lines.
    EXPECT_EQ(top(card.truncatedLabel(), &card), bottom(block, &card) + 6);
    // The note has to end inside the card; a height that had not followed the longer text would
    // cut it off.
    EXPECT_LE(bottom(card.truncatedLabel(), &card), card.height());
}

// The panel never takes the keyboard focus, so a selection leaves through the label's context menu; with
// nothing selected the menu copies the block's whole text, without its markup.
TEST(AnswerCard, ASelectionIsCopiedThroughTheContextMenu)
{
    AnswerCard card(entry(QStringLiteral("Copy these words\n```\nand this code\n```")));
    card.resize(320, 200);
    card.show();
    settle();
    // Emptied so that text left there earlier cannot pass for the copied selection.
    QGuiApplication::clipboard()->clear();
    // A paragraph and a code block, so both kinds of label are tried.
    for (int block : { 0, 1 }) {
        QLabel* label = card.blockLabel(block);
        ASSERT_NE(label, nullptr) << block;
        label->setSelection(0, 4);
        const QString selected = label->selectedText();
        ASSERT_EQ(selected.size(), 4) << block;
        QString copied;
        // Queued before the menu opens and run by settle() once it is up. It captures locals by
        // reference, which is why it has to run within this pass of the loop.
        QTimer::singleShot(0, [&] {
            QMenu* menu = nullptr;
            // The label does not hand out its menu, so it is looked up as the visible QMenu among
            // the top-level widgets.
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* shown = qobject_cast<QMenu*>(widget); shown && shown->isVisible())
                    menu = shown;
            }
            ASSERT_NE(menu, nullptr);
            for (QAction* action : menu->actions()) {
                // The mnemonic marker is removed first, so that "&Copy" matches as well.
                if (action->text().remove(u'&').startsWith(QStringLiteral("Copy")) && action->isEnabled()) {
                    action->trigger();
                    copied = QGuiApplication::clipboard()->text();
                }
            }
            // Closed so that the next pass cannot find this menu in place of its own.
            menu->close();
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
        // The menu pops up without waiting; the timer then picks from it.
        QCoreApplication::sendEvent(label, &event);
        settle();
        EXPECT_EQ(copied, selected) << block;
    }
    QLabel* first = card.blockLabel(0);
    // A selection of length 0 clears the one made in the loop, which leaves the whole block as the
    // text to copy.
    first->setSelection(0, 0);
    EXPECT_EQ(copyMenuText(first), QStringLiteral("Copy these words"));
}

TEST(AnswerCard, ABlockChangingKindIsReplacedAloneAndShrinkingDropsTheRest)
{
    AnswerCard card(entry(QStringLiteral("Intro\nPlan\nmore")));
    const QList<QWidget*> before = card.blockViews();
    ASSERT_EQ(before.size(), 3);
    // A QPointer becomes null when its widget is deleted, so the test can ask without touching a
    // dead object. No events are processed before the checks, so a deletion put off to the event
    // loop would not satisfy them.
    QPointer<QWidget> third = before[2];
    QPointer<QWidget> second = before[1];

    // The colon turns "Plan" into a heading and "more" is gone: the first widget stays, the second
    // is replaced by one of another kind, and the third is dropped.
    card.setEntry(entry(QStringLiteral("Intro\nPlan:")));
    const QList<QWidget*> after = card.blockViews();
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_TRUE(second.isNull()) << "the paragraph became a heading";
    EXPECT_EQ(card.blockLabel(1)->text(), QStringLiteral("Plan:"));
    EXPECT_TRUE(third.isNull());
}

TEST(AnswerCard, InlineStylesInParagraphsAndBulletsButNotInHeadingsOrCode)
{
    const QString marked = QStringLiteral("**b** `c`");
    // The same marked text as a heading, a paragraph, a bullet and a code block, which become
    // blocks 0 to 3.
    AnswerCard card(entry(QStringLiteral("# H ") + marked + QStringLiteral("\n") + marked
        + QStringLiteral("\n- ") + marked + QStringLiteral("\n```\n") + marked + QStringLiteral("\n```")));
    ASSERT_EQ(card.blockViews().size(), 4);
    for (const int i : { 1, 2 }) {
        const Seen seen = see(card.blockLabel(i)->text());
        EXPECT_EQ(seen.text, QStringLiteral("b c")) << i;
        EXPECT_EQ(seen.bold, QStringList { QStringLiteral("b") }) << i;
        EXPECT_EQ(seen.code, QStringList { QStringLiteral("c") }) << i;
    }
    EXPECT_EQ(card.blockLabel(0)->textFormat(), Qt::PlainText);
    // The heading loses its "# " but keeps the inline markers as plain characters.
    EXPECT_EQ(card.blockLabel(0)->text(), QStringLiteral("H ") + marked);
    EXPECT_EQ(card.blockLabel(0)->font(), OverlayTheme::headingFont());
    EXPECT_EQ(card.blockLabel(3)->textFormat(), Qt::PlainText);
    EXPECT_EQ(card.blockLabel(3)->text(), marked);
    EXPECT_EQ(card.blockLabel(3)->font(), OverlayTheme::codeFont());
}

TEST(AnswerCard, LinksOpenOnlyWebAddressesThroughTheOpener)
{
    QList<QUrl> opened;
    AnswerCard card(entry(QStringLiteral("[site](https://example.com/x)\n") + hostile
        + QStringLiteral(" [js](javascript:alert(1))")));
    // Takes the place of the real opener, so a click is recorded and no browser starts.
    card.setLinkOpener([&](const QUrl& url) { opened << url; });
    card.resize(320, 200);
    card.show();
    settle();
    QLabel* link = card.blockLabel(0);
    // With this on, QLabel would open the address itself and the card would have no say in it.
    EXPECT_FALSE(link->openExternalLinks());
    // A few pixels in and half a line down falls on the word "site", which begins the block.
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(6, link->fontMetrics().height() / 2));
    EXPECT_EQ(opened, QList<QUrl> { QUrl(QStringLiteral("https://example.com/x")) });

    // Whatever reaches the handler, only http and https open.
    opened.clear();
    QLabel* other = card.blockLabel(1);
    // The signal is sent by hand because the rendered text carries no such links to click.
    for (const char* href : { "file:///etc", "file:///etc/hosts", "javascript:alert(1)" })
        emit other->linkActivated(QString::fromLatin1(href));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_FALSE(other->text().contains(QStringLiteral("href=\"file")));
}

TEST(AnswerCard, ALongCodeLineScrollsSidewaysInsteadOfWrapping)
{
    // 200 characters are far wider than the card's 300 pixels, so the line has to wrap, be cut or
    // scroll.
    const QString line = QString(200, u'x');
    AnswerCard card(entry(QStringLiteral("```\n") + line + QStringLiteral("\nshort\n```"), State::done()));
    card.resize(300, 200);
    card.show();
    settle();
    QLabel* code = card.blockLabel(0);
    EXPECT_FALSE(code->wordWrap());
    auto* area = card.blockViews().at(0)->findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_LE(card.blockViews().at(0)->width(), card.width());
    // The bar is hidden, but its range still tells how far the content reaches beyond the visible
    // part.
    EXPECT_GT(area->horizontalScrollBar()->maximum(), 0);
    EXPECT_GE(code->height(), 2 * code->fontMetrics().height()) << "both lines fit, none cut";
    area->horizontalScrollBar()->setValue(area->horizontalScrollBar()->maximum());
    // Scrolling to the end moves the label to the left inside the viewport, so a negative x shows
    // that the rest of the line can be reached.
    EXPECT_LT(code->x(), 0);
}

} // namespace
} // namespace tessary
