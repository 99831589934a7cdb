/*
 * Checks that text cut short in a narrow label comes up whole and literal in its tooltip, even
 * when it looks like markup. Each text is tried in two places that cut it: a label with a line
 * limit and a status row of the transcript. The test builds the place, makes sure the text was
 * really cut, sends a tooltip event, and reads the tip's text as Qt would display it.
 */
#include "TessaryUI/Style/PlainToolTip.h"

#include "TessaryUI/Hints/TranscriptList.h"
#include "TessaryUI/Style/LineLimitedLabel.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QTextDocument>
#include <QToolTip>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace tessary {
namespace {

// The tooltip up on the screen: its text as Qt reads it, and its size.
struct Shown {
    QString text;
    QSize size;
};

// Asks for the tooltip without a real pointer or the usual delay. The widget must already be shown
// and laid out; without a visible tip the result is empty.
std::optional<Shown> hover(QWidget& widget)
{
    const QPoint at(2, 2);
    QHelpEvent event(QEvent::ToolTip, at, widget.mapToGlobal(at));
    QApplication::sendEvent(&widget, &event);
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // Qt's tooltip class is private, so it is recognised by its class name. A tip that was
        // hidden earlier can still exist, hence the test for visibility.
        auto* tip = qobject_cast<QLabel*>(window);
        if (!tip || !window->inherits("QTipLabel") || !window->isVisible())
            continue;
        // The tooltip's own rule for its text.
        QTextDocument document;
        if (Qt::mightBeRichText(tip->text()))
            document.setHtml(tip->text());
        else
            document.setPlainText(tip->text());
        // Reading the text back through a document is what exposes markup: a tip that took
        // <b>x</b> as bold would give just x.
        QString text = document.toPlainText();
        text.replace(QChar::LineSeparator, u'\n');
        return Shown { text, tip->size() };
    }
    return std::nullopt;
}

// A place where a cut text keeps its whole in the tooltip; `host` owns what it makes.
struct Sink {
    const char* name;
    std::function<QWidget*(QWidget& host, const QString& text)> show;
    // False where the place turns a line break into a space before it shows the text.
    bool keepsLineBreaks;
};

const Sink cutLabel { "lineLimitedLabel",
    [](QWidget& host, const QString& text) -> QWidget* {
        auto* label = new LineLimitedLabel(2, &host);
        // The text has to be set before the height is asked for, as the height depends on how it
        // wraps at 160.
        label->setFullText(text);
        label->resize(160, label->heightForWidth(160));
        return label;
    },
    true };

const Sink statusRow { "transcriptStatusRow",
    [](QWidget& host, const QString& text) -> QWidget* {
        const ChatItem item { ChatStatus {
            QUuid::createUuid(), text, ChatStatus::Kind::error, std::nullopt, 1 } };
        auto* list = new TranscriptList({ item }, false, &host);
        list->resize(220, 200);
        list->show();
        // The row's label is cut only once the list has been laid out at its real width.
        QCoreApplication::processEvents();
        return list->findChild<QLabel*>(QStringLiteral("chat-status-text"));
    },
    false };

struct TipCase {
    const char* name;
    QString text;
};

class PlainToolTipShown : public ::testing::TestWithParam<std::tuple<TipCase, Sink>> {
protected:
    void TearDown() override
    {
        // The tooltip belongs to the whole application and not to the host, so it would not go
        // away with it.
        QToolTip::hideText();
        QCoreApplication::processEvents();
    }
};

// Makes even the shortest case too long for its label; a text that fits would get no tooltip.
const QString kRest
    = QStringLiteral(" and the rest of a question far too long for the few lines a narrow label has");

// Markup from outside stays the characters it is: no picture at the size it names, no bold, no line
// break it did not have.
TEST_P(PlainToolTipShown, asTheLiteralText)
{
    const auto& [tip, sink] = GetParam();
    ViewStyle::useDefaultIconTheme();
    QWidget host;
    host.resize(400, 300);
    QWidget* shown = sink.show(host, tip.text + kRest);
    ASSERT_NE(shown, nullptr);
    host.show();
    QCoreApplication::processEvents();
    ASSERT_FALSE(shown->toolTip().isEmpty()) << "the text is cut";
    // Both sides are compared: for a text on two lines in the status row the property must not
    // start with the original, because its break has become a space.
    EXPECT_EQ(shown->toolTip().startsWith(tip.text), sink.keepsLineBreaks || !tip.text.contains(u'\n'))
        << "the tooltip property keeps the plain text";

    const std::optional<Shown> up = hover(*shown);
    ASSERT_TRUE(up.has_value()) << "no tooltip came up";
    QString expected = tip.text + kRest;
    if (!sink.keepsLineBreaks)
        expected.replace(u'\n', u' ');
    EXPECT_EQ(up->text, expected);
    // The image case names a size of 2000 by 1500, so a tip that took it as a picture would break
    // both limits.
    EXPECT_LT(up->size.width(), 800) << up->size.width() << "x" << up->size.height();
    EXPECT_LT(up->size.height(), 300) << up->size.width() << "x" << up->size.height();
}

// Four texts in two places make eight tests, with names such as bold_transcriptStatusRow.
INSTANTIATE_TEST_SUITE_P(Markup, PlainToolTipShown,
    ::testing::Combine(
        ::testing::Values(
            TipCase { "image", QStringLiteral("<img src=\"qrc:/missing.png\" width=2000 height=1500>") },
            TipCase { "bold", QStringLiteral("<b>x</b>") },
            TipCase { "tagsOnTwoLines", QStringLiteral("<i>first</i> &amp;\n<font size=7>second</font>") },
            TipCase { "plainTwoLines", QStringLiteral("What is a mutex?\nAnd a semaphore?") }),
        ::testing::Values(cutLabel, statusRow)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

} // namespace
} // namespace tessary
