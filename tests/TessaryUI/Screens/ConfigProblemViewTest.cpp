/*
 * Builds the configuration problem screen from different errors and checks the texts, their order
 * and the buttons it offers. One constructor form takes an optional site for a faulty build,
 * another takes the path of the user's file together with callbacks. A callback that is set gives
 * a button, and one left empty gives none. The site itself is read from an information list by
 * productSite, which is tested on its own and then against the list of the running build.
 */
#include "TessaryUI/Screens/ConfigProblemView.h"

#include "Config/BundledBackend.h"

#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tessary {
namespace {

// The labels with text, in the order of the screen's stack.
QList<QLabel*> textLines(const ConfigProblemView& view)
{
    QList<QLabel*> lines;
    // A layout of another type gives null here, which ends the loop at once and returns an empty
    // list. The callers' size checks then fail instead of the helper crashing.
    auto* stack = qobject_cast<QVBoxLayout*>(view.layout());
    for (int i = 0; stack && i < stack->count(); ++i) {
        // Stretches have no widget, and qobject_cast passes that null on, so they are skipped like
        // widgets that are not labels.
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
    // Asserted before indexing, because QList does not tolerate an index past its end.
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
    // Searches the children and not the layout, so a label that was created but never laid out
    // would be found too.
    for (QLabel* label : view.findChildren<QLabel*>())
        EXPECT_FALSE(label->text().startsWith(QStringLiteral("Download the app again")));
}

TEST(ConfigProblemViewTest, TheErrorIsPlainSelectableAndWrapsCentred)
{
    // The markup is there on purpose: as plain text the tags stay visible characters, while
    // automatic format detection would turn them into bold type. The length forces wrapping at the
    // width set below.
    const ConfigError error = ConfigError::invalid(QStringLiteral("backend"),
        QStringLiteral("<b>not bold</b> and a reason long enough to need several lines on a narrow window, "
                       "so that the text has to wrap and still stay centred under the title"));
    ConfigProblemView view(error, std::nullopt);
    view.resize(360, 600);
    // Showing the view activates its layout. Until then the label has a default size and the width
    // checks would mean nothing.
    view.show();
    QLabel* message = view.messageLabel();
    EXPECT_EQ(message->text(), error.message());
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_TRUE(message->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(message->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    EXPECT_TRUE(message->wordWrap());
    EXPECT_TRUE(message->alignment() & Qt::AlignHCenter);
    // At most 360 - 64 = 296 pixels, so at least 64 remain for the two sides together. The next
    // check asks for more than two line heights at that width, which proves that the text wraps.
    EXPECT_LE(message->width(), 360 - 64);
    EXPECT_GT(message->heightForWidth(message->width()), 2 * message->fontMetrics().height());
    for (QLabel* label : view.findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

struct SiteCase {
    const char* name;
    QJsonObject info;
    // No value means that there is no usable site, which is different from an empty string.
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
    // Compares the label with what productSite finds, so the test holds for a build with a site as
    // well as for one without.
    EXPECT_EQ(view.siteLabel() != nullptr, site.has_value());
}

// The user's own file: a button for each action given, and each button runs its own action only.
struct ActionsCase {
    const char* name = "";
    bool open = false;
    bool readAgain = false;
    bool builtIn = false;
};

class ConfigProblemFileActionsTest : public ::testing::TestWithParam<ActionsCase> { };

TEST_P(ConfigProblemFileActionsTest, EachButtonRunsItsOwnAction)
{
    const ActionsCase& c = GetParam();
    // Declared before the view because the callbacks hold a reference to it and must not outlive
    // it.
    QStringList ran;
    ConfigProblemView::FileActions actions;
    if (c.open)
        actions.openFile = [&ran] {
            // The return value reports whether something opened the file. True keeps the note
            // hidden, as the last check of this test expects.
            ran << QStringLiteral("open");
            return true;
        };
    if (c.readAgain)
        actions.readAgain = [&ran] { ran << QStringLiteral("readAgain"); };
    if (c.builtIn)
        actions.useBuiltIn = [&ran] { ran << QStringLiteral("builtIn"); };
    const QString file = QStringLiteral("/home/someone/.config/Interview Tessary/config.json");
    ConfigProblemView view(ConfigError::invalid(QStringLiteral("llm.base_url"), QStringLiteral("no scheme")), file,
        std::move(actions));
    ASSERT_NE(view.fileLabel(), nullptr);
    EXPECT_EQ(view.fileLabel()->text(), file);
    EXPECT_TRUE(view.messageLabel()->text().contains(QStringLiteral("llm.base_url")));

    struct Button {
        QPushButton* button;
        bool given;
        QString action;
    };
    const Button buttons[] = { { view.openButton(), c.open, QStringLiteral("open") },
        { view.readAgainButton(), c.readAgain, QStringLiteral("readAgain") },
        { view.builtInButton(), c.builtIn, QStringLiteral("builtIn") } };
    for (const Button& b : buttons) {
        SCOPED_TRACE(b.action.toStdString());
        // Checks both directions: a callback that was given needs its button, and one that was not
        // given must leave a null pointer. The assertion also covers the click below.
        ASSERT_EQ(b.button != nullptr, b.given);
        if (!b.button)
            continue;
        // Emptied before each click, so the comparison shows exactly what this button ran. A
        // second or a wrong action would change the list.
        ran.clear();
        b.button->click();
        EXPECT_EQ(ran, QStringList { b.action });
    }
    // isVisibleTo asks whether the note would show if the view did, which works although this view
    // is never shown. The note label has to exist even in the case without an Open button.
    EXPECT_FALSE(view.noteLabel()->isVisibleTo(&view)) << "the file opened";
}

INSTANTIATE_TEST_SUITE_P(Sets, ConfigProblemFileActionsTest,
    ::testing::Values(ActionsCase { "all", true, true, true }, ActionsCase { "noBuiltIn", true, true, false },
        ActionsCase { "readAgainOnly", false, true, false }, ActionsCase { "none", false, false, false }),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing opened the file: the note says what to do, and goes once a later Open finds a handler.
TEST(ConfigProblemViewTest, TheNoteShowsWhileNothingOpensTheFile)
{
    // One answer per click, taken from the front: two failures, then a success. The list is
    // captured by reference and is therefore declared before the view.
    QList<bool> opens { false, false, true };
    ConfigProblemView::FileActions actions;
    actions.openFile = [&opens] { return opens.takeFirst(); };
    ConfigProblemView view(ConfigError::invalid(QStringLiteral("stt"), QStringLiteral("no provider")),
        QStringLiteral("/tmp/config.json"), std::move(actions));
    QLabel* note = view.noteLabel();
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(note->isVisibleTo(&view));
    // The second failure must leave the note in place, and the success must both hide it and take
    // the advice out of its text.
    for (const bool shownAfter : { true, true, false }) {
        view.openButton()->click();
        EXPECT_EQ(note->isVisibleTo(&view), shownAfter);
        EXPECT_EQ(note->text().contains(QStringLiteral("open it in a text editor")), shownAfter)
            << note->text().toStdString();
    }
    // An empty list proves that three clicks asked three times, with no click swallowed.
    EXPECT_TRUE(opens.isEmpty());
}

} // namespace
} // namespace tessary
