#include "TessaryUI/Hints/FeedBlock.h"

#include "TessaryUI/Hints/AnswerCard.h"

#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

namespace tessary {
namespace {

void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

WrappedLabel* wrapped(const QString& text)
{
    auto* label = new WrappedLabel;
    label->setWordWrap(true);
    label->setText(text);
    return label;
}

const QString longText = QStringLiteral(
    "a paragraph long enough to wrap onto several lines at any of the widths this test gives the block, "
    "so that its height depends on the width it is measured at");

class FeedBlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 3; ++i) {
            rows << wrapped(longText);
            block.insert(i, rows.back());
        }
        block.resize(300, block.heightForWidth(300));
        block.show();
        settle();
    }

    FeedBlock block { 4 };
    QList<QPointer<QWidget>> rows;
};

TEST_F(FeedBlockTest, StacksItsRowsAtItsWidthWithTheSpacing)
{
    int y = 0;
    for (const auto& row : rows) {
        EXPECT_EQ(row->geometry(), QRect(0, y, 300, row->heightForWidth(300)));
        y += row->height() + 4;
    }
    EXPECT_EQ(block.heightForWidth(300), y - 4);
    // Narrower wraps taller.
    EXPECT_GT(block.heightForWidth(150), block.heightForWidth(300));
}

TEST_F(FeedBlockTest, FrozenItEstimatesAndLeavesItsRowsUntilItWakes)
{
    const int at300 = block.heightForWidth(300);
    block.setFrozen(true);
    // The estimate: the measured height scaled by the change of width, not a fresh measurement.
    EXPECT_EQ(block.heightForWidth(150), at300 * 2);
    EXPECT_EQ(block.heightForWidth(300), at300);
    block.resize(150, block.heightForWidth(150));
    settle();
    for (const auto& row : rows)
        EXPECT_EQ(row->width(), 300);

    block.setFrozen(false);
    EXPECT_EQ(block.heightForWidth(150), block.measuredHeight(150));
    for (const auto& row : rows)
        EXPECT_EQ(row->width(), 150);
}

TEST_F(FeedBlockTest, ARowThatChangesWakesAFrozenBlock)
{
    block.setFrozen(true);
    static_cast<QLabel*>(rows[1].data())->setText(QStringLiteral("short"));
    settle();
    EXPECT_FALSE(block.isFrozen());
    EXPECT_EQ(block.heightForWidth(300), block.measuredHeight(300));
    EXPECT_EQ(rows[2]->y(), rows[1]->geometry().bottom() + 1 + 4);
}

TEST_F(FeedBlockTest, RowsThatLeaveOrAreDeletedAreNoLongerPlaced)
{
    delete rows[0].data();
    EXPECT_EQ(block.count(), 2);
    EXPECT_EQ(rows[1]->y(), 0);

    FeedBlock other { 4 };
    other.insert(0, rows[1]);
    EXPECT_EQ(block.count(), 1);
    EXPECT_EQ(block.at(0), rows[2].data());
    EXPECT_EQ(rows[2]->y(), 0);
    EXPECT_EQ(rows[1]->parentWidget(), &other);
}

TEST_F(FeedBlockTest, AHiddenRowTakesNoSpace)
{
    rows[1]->hide();
    settle();
    EXPECT_EQ(rows[2]->y(), rows[0]->height() + 4);
    EXPECT_EQ(block.heightForWidth(300), rows[0]->height() + 4 + rows[2]->height());
}

} // namespace
} // namespace tessary
