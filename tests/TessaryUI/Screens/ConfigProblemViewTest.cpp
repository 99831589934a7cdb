#include "TessaryUI/Screens/ConfigProblemView.h"

#include "Config/BundledBackend.h"

#include <QJsonObject>
#include <QLabel>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tessary {
namespace {

// The labels with text, in the order of the screen's stack.
QList<QLabel*> textLines(const ConfigProblemView& view)
{
    QList<QLabel*> lines;
    auto* stack = qobject_cast<QVBoxLayout*>(view.layout());
    for (int i = 0; stack && i < stack->count(); ++i) {
        auto* label = qobject_cast<QLabel*>(stack->itemAt(i)->widget());
        if (label && !label->text().isEmpty())
            lines << label;
    }
    return lines;
}

TEST(ConfigProblemViewTest, NoAddressShowsItsTextAndTheSiteLine)
{
    ConfigProblemView view(ConfigError::noBackendURL(), QStringLiteral("https://parlanta.example"));
    const QList<QLabel*> lines = textLines(view);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], view.titleLabel());
    EXPECT_EQ(lines[0]->text(), QStringLiteral("The app is installed incorrectly"));
    EXPECT_EQ(lines[1], view.messageLabel());
    EXPECT_EQ(lines[1]->text(),
        QStringLiteral("The app is installed incorrectly: this build has no server address."));
    EXPECT_EQ(lines[2], view.siteLabel());
    EXPECT_EQ(lines[2]->text(), QStringLiteral("Download the app again from https://parlanta.example."));
    // Above the texts: the symbol and the mark, so the error is the fourth item.
    auto* stack = qobject_cast<QVBoxLayout*>(view.layout());
    EXPECT_EQ(stack->indexOf(view.messageLabel()), stack->indexOf(view.titleLabel()) + 1);
    EXPECT_EQ(stack->indexOf(view.titleLabel()), 3); // after the stretch, the symbol and the mark
}

TEST(ConfigProblemViewTest, WithoutASiteThereIsNoFifthLine)
{
    ConfigProblemView view(ConfigError::noBackendURL(), std::nullopt);
    EXPECT_EQ(view.siteLabel(), nullptr);
    EXPECT_EQ(textLines(view).size(), 2);
    for (QLabel* label : view.findChildren<QLabel*>())
        EXPECT_FALSE(label->text().startsWith(QStringLiteral("Download the app again")));
}

TEST(ConfigProblemViewTest, TheErrorIsPlainSelectableAndWrapsCentred)
{
    const ConfigError error = ConfigError::invalid(QStringLiteral("backend"),
        QStringLiteral("<b>not bold</b> and a reason long enough to need several lines on a narrow window, "
                       "so that the text has to wrap and still stay centred under the title"));
    ConfigProblemView view(error, std::nullopt);
    view.resize(360, 600);
    view.show();
    QLabel* message = view.messageLabel();
    EXPECT_EQ(message->text(), error.message());
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_TRUE(message->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(message->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    EXPECT_TRUE(message->wordWrap());
    EXPECT_TRUE(message->alignment() & Qt::AlignHCenter);
    EXPECT_LE(message->width(), 360 - 64);
    EXPECT_GT(message->heightForWidth(message->width()), 2 * message->fontMetrics().height());
    for (QLabel* label : view.findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

struct SiteCase {
    const char* name;
    QJsonObject info;
    std::optional<QString> expected;
};

class ConfigProblemSiteTest : public ::testing::TestWithParam<SiteCase> { };

TEST_P(ConfigProblemSiteTest, ReadsTheSiteFromTheInformationList)
{
    EXPECT_EQ(ConfigProblemView::productSite(GetParam().info), GetParam().expected);
}

const QString key = ConfigProblemView::productSiteKey;

INSTANTIATE_TEST_SUITE_P(Values, ConfigProblemSiteTest,
    ::testing::Values(SiteCase { "missing", QJsonObject {}, std::nullopt },
        SiteCase { "blank", QJsonObject { { key, QStringLiteral("  ") } }, std::nullopt },
        SiteCase {
            "unexpanded", QJsonObject { { key, QStringLiteral("$(TESSARY_PRODUCT_SITE)") } }, std::nullopt },
        SiteCase { "notText", QJsonObject { { key, 42 } }, std::nullopt },
        SiteCase { "trimmed", QJsonObject { { key, QStringLiteral(" https://parlanta.example ") } },
            QStringLiteral("https://parlanta.example") }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigProblemViewTest, TheBuildsOwnListDecidesTheLine)
{
    ConfigProblemView view(ConfigError::noBackendURL());
    const std::optional<QString> site = ConfigProblemView::productSite(BundledBackend::mainInfo());
    EXPECT_EQ(view.siteLabel() != nullptr, site.has_value());
}

} // namespace
} // namespace tessary
