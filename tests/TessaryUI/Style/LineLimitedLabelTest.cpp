#include "TessaryUI/Style/LineLimitedLabel.h"

#include <QFont>
#include <QTest>
#include <gtest/gtest.h>

namespace tessary {
namespace {

const QString kLong = QStringLiteral(
    "The desktop refused screenshots for this program earlier. To be asked again, run:\ngdbus call -e -d "
    "org.freedesktop.impl.portal.PermissionStore -o /org/freedesktop/impl/portal/PermissionStore -m "
    "org.freedesktop.impl.portal.PermissionStore.DeletePermission screenshot screenshot ''");

// A label of two lines at a panel's width.
struct Fixture {
    LineLimitedLabel label { 2 };

    explicit Fixture(const QString& text)
    {
        QFont font = label.font();
        font.setPixelSize(11);
        label.setFont(font);
        label.setFullText(text);
        label.resize(300, label.heightForWidth(300));
        label.show();
    }
    int lines() const { return int(label.text().count(QLatin1Char('\n'))) + 1; }
    void click() { QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(5, 5)); }
};

TEST(LineLimitedLabel, ACutTextIsWholeInItsTooltipAndAClickShowsEveryLine)
{
    Fixture f(kLong);
    const int cutHeight = f.label.heightForWidth(300);
    ASSERT_TRUE(f.label.isCut());
    EXPECT_EQ(f.lines(), 2);
    EXPECT_TRUE(f.label.text().endsWith(u'…'));
    EXPECT_EQ(f.label.toolTip(), kLong);

    f.click();
    EXPECT_TRUE(f.label.isExpanded());
    EXPECT_GT(f.lines(), 2);
    EXPECT_FALSE(f.label.text().contains(u'…'));
    // Every character of the text is on one of the lines shown.
    EXPECT_EQ(QString(f.label.text()).remove(QLatin1Char('\n')).remove(QLatin1Char(' ')),
        QString(kLong).remove(QLatin1Char(' ')).remove(QLatin1Char('\n')));
    EXPECT_EQ(f.label.heightForWidth(300), f.lines() * f.label.fontMetrics().lineSpacing());
    EXPECT_GT(f.label.heightForWidth(300), cutHeight);
    EXPECT_TRUE(f.label.toolTip().isEmpty()) << "nothing is hidden any more";

    f.click();
    EXPECT_FALSE(f.label.isExpanded());
    EXPECT_EQ(f.lines(), 2);
    EXPECT_EQ(f.label.heightForWidth(300), cutHeight);
    EXPECT_EQ(f.label.toolTip(), kLong);
}

TEST(LineLimitedLabel, ANewTextIsCutAgain)
{
    Fixture f(kLong);
    f.click();
    ASSERT_TRUE(f.label.isExpanded());
    const QString other = kLong + QStringLiteral(" (again)");
    f.label.setFullText(other);
    EXPECT_FALSE(f.label.isExpanded());
    EXPECT_EQ(f.lines(), 2);
    EXPECT_EQ(f.label.toolTip(), other);
}

// "-e -" at a line's end and "d org…" on the next would be another command.
TEST(LineLimitedLabel, AnOptionsDashStaysWithItsLetterAtEveryWidth)
{
    QFont font;
    font.setPixelSize(11);
    for (int width = 120; width <= 420; ++width) {
        const QStringList lines = LineLimitedLabel::lines(kLong, font, width, 100);
        for (const QString& line : lines) {
            ASSERT_FALSE(line == QLatin1String("-") || line.endsWith(QLatin1String(" -")))
                << width << ": " << lines.join(QLatin1Char('|')).toStdString();
            ASSERT_FALSE(line.contains(QChar(0x2060))) << "the joiner is the layout's alone";
        }
        // Nothing is lost: the lines hold every character of the text but its spaces and line breaks.
        ASSERT_EQ(lines.join(QString()).remove(QLatin1Char(' ')),
            QString(kLong).remove(QLatin1Char(' ')).remove(QLatin1Char('\n')))
            << width;
    }
}

TEST(LineLimitedLabel, AFittingTextHasNoTooltipAndIgnoresClicks)
{
    Fixture f(QStringLiteral("Screenshot added (1)."));
    EXPECT_FALSE(f.label.isCut());
    EXPECT_TRUE(f.label.toolTip().isEmpty());
    f.click();
    EXPECT_FALSE(f.label.isExpanded());
    EXPECT_EQ(f.label.text(), QStringLiteral("Screenshot added (1)."));
}

TEST(LineLimitedLabel, ATextCutOnlyAtANarrowerWidthGetsItsTooltipThen)
{
    Fixture f(QStringLiteral("The desktop did not take the screenshot. Try again."));
    EXPECT_TRUE(f.label.toolTip().isEmpty());
    f.label.resize(60, f.label.heightForWidth(60));
    EXPECT_TRUE(f.label.isCut());
    EXPECT_EQ(f.label.toolTip(), QStringLiteral("The desktop did not take the screenshot. Try again."));
    f.label.resize(300, f.label.heightForWidth(300));
    EXPECT_TRUE(f.label.toolTip().isEmpty());
}

} // namespace
} // namespace tessary
