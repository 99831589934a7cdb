#include "TessaryUI/Hints/CommandBlock.h"

#include "ScreenshotOCR/PortalPermissionStore.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtMath>
#include <gtest/gtest.h>

namespace tessary {
namespace {

// The block in a window of the panel's kind, at `width`.
struct Fixture {
    explicit Fixture(int width, const QString& command)
    {
        window.setWindowFlags(Qt::Tool | Qt::WindowDoesNotAcceptFocus | Qt::FramelessWindowHint);
        window.setAttribute(Qt::WA_ShowWithoutActivating);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        block = new CommandBlock(&window);
        column->addWidget(block, 0, Qt::AlignTop);
        column->addStretch(1);
        block->setCommand(command);
        window.resize(width, 400);
        window.show();
        QCoreApplication::processEvents();
    }

    QWidget window;
    CommandBlock* block = nullptr;
};

QString forgetCommand()
{
    return PortalPermissionStore::forgetCommand(QStringLiteral("it's mine"));
}

class CommandBlockWidths : public ::testing::TestWithParam<int> { };

// From the panel's narrowest content to a wide one: every character of the command is on screen, in its
// order, and nothing lies over it.
TEST_P(CommandBlockWidths, ShowsTheWholeCommandBesideItsButton)
{
    Fixture f(GetParam(), forgetCommand());
    QTextEdit* text = f.block->textView();
    QToolButton* copy = f.block->copyButton();
    EXPECT_EQ(f.block->width(), GetParam());
    EXPECT_EQ(f.block->height(), f.block->heightForWidth(GetParam()));
    EXPECT_EQ(text->toPlainText(), forgetCommand());
    EXPECT_GE(text->height(), qCeil(text->document()->size().height())) << "a line is cut off";
    EXPECT_GT(text->document()->size().height(), 0);
    EXPECT_LE(text->geometry().right(), copy->geometry().left()) << "the button lies over the text";
    EXPECT_TRUE(f.block->rect().contains(text->geometry()));
    EXPECT_TRUE(f.block->rect().contains(copy->geometry()));
    // No line runs out of the text's width: a long name breaks rather than leaves the block.
    EXPECT_LE(text->document()->idealWidth(), text->viewport()->width());
}

INSTANTIATE_TEST_SUITE_P(Widths, CommandBlockWidths, ::testing::Values(200, 280, 320, 600, 1400),
    [](const auto& info) { return std::to_string(info.param); });

TEST(CommandBlock, CopyPutsTheExactCommandOnTheClipboardAndSaysSo)
{
    Fixture f(320, forgetCommand());
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QToolButton* copy = f.block->copyButton();
    EXPECT_EQ(copy->text(), QStringLiteral("Copy"));
    const QSize size = copy->size();
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), forgetCommand());
    EXPECT_EQ(copy->text(), QStringLiteral("Copied"));
    EXPECT_EQ(copy->size(), size) << "the text beside it keeps its lines";
    // The same command again keeps what was said; another is to be copied anew.
    f.block->setCommand(forgetCommand());
    EXPECT_EQ(copy->text(), QStringLiteral("Copied"));
    f.block->setCommand(PortalPermissionStore::forgetCommand(QString()));
    EXPECT_EQ(copy->text(), QStringLiteral("Copy"));
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), PortalPermissionStore::forgetCommand(QString()));
}

// The panel never takes the focus, so that the call's window keeps it: the mouse selects the text and
// presses the button, and no part of the block becomes the focus.
TEST(CommandBlock, TheMouseSelectsAndCopiesWithoutTakingTheFocus)
{
    Fixture f(320, forgetCommand());
    QTextEdit* text = f.block->textView();
    EXPECT_EQ(text->textInteractionFlags(), Qt::TextSelectableByMouse);
    for (QWidget* part : { static_cast<QWidget*>(text), text->viewport(),
             static_cast<QWidget*>(f.block->copyButton()), static_cast<QWidget*>(f.block) })
        EXPECT_EQ(part->focusPolicy(), Qt::NoFocus) << part->metaObject()->className();

    QWidget* viewport = text->viewport();
    const QPoint from(1, text->fontMetrics().height() / 2);
    const QPoint to(viewport->width() - 2, text->height() - text->fontMetrics().height() / 2);
    QTest::mousePress(viewport, Qt::LeftButton, {}, from);
    QTest::mouseMove(viewport, to);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, to);
    const QString selected = text->textCursor().selectedText();
    EXPECT_GT(selected.size(), forgetCommand().size() / 2) << selected.toStdString();
    EXPECT_TRUE(forgetCommand().startsWith(selected)) << "soft line breaks are not part of the text";
    QTest::mouseClick(f.block->copyButton(), Qt::LeftButton);
    EXPECT_EQ(f.window.focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
}

} // namespace
} // namespace tessary
