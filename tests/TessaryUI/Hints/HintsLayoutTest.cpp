#include "TessaryUI/Hints/HintsLayout.h"

#include "ScreenshotOCR/PortalPermissionStore.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessary {
namespace {

using HintsLayout::Listening;
using HintsLayout::Notice;

const QString kReason = QStringLiteral("All audio sources are off: enable audio.system in the config.");

// MARK: - The listening toggle

struct ToggleCase {
    const char* name;
    Listening listening;
    std::optional<QString> shortcut;
    const char* help;
    const char* icon;
    bool enabled;
};

class HintsLayoutToggleTest : public ::testing::TestWithParam<ToggleCase> { };

TEST_P(HintsLayoutToggleTest, HelpIconAndEnablementFollowThePhase)
{
    const ToggleCase& c = GetParam();
    EXPECT_EQ(HintsLayout::listenButtonHelp(c.listening, c.shortcut), QString::fromUtf8(c.help));
    EXPECT_EQ(HintsLayout::listenIcon(c.listening.phase), QString::fromUtf8(c.icon));
    EXPECT_EQ(HintsLayout::listenEnabled(c.listening), c.enabled);
}

const std::optional<QString> kCtrlL = QStringLiteral("Ctrl+L");

INSTANTIATE_TEST_SUITE_P(HintsLayout, HintsLayoutToggleTest,
    ::testing::Values(ToggleCase { "IdleCanStart", { ListeningPhase::idle, false, true, {} }, kCtrlL,
                          "Start (Ctrl+L)", "play.fill", true },
        ToggleCase { "IdleCanStartUnbound", { ListeningPhase::idle, false, true, {} }, std::nullopt, "Start",
            "play.fill", true },
        // Idle with a reason: disabled, the reason in the help, no suffix even when bound.
        ToggleCase { "Unavailable", { ListeningPhase::idle, false, false, kReason }, kCtrlL,
            "Start unavailable: All audio sources are off: enable audio.system in the config.", "play.fill",
            false },
        // Idle, no reason, still not startable (a start gate closing between reads): disabled, plain help.
        ToggleCase { "IdleCannotStart", { ListeningPhase::idle, false, false, {} }, std::nullopt, "Start",
            "play.fill", false },
        ToggleCase { "Starting", { ListeningPhase::starting, true, false, {} }, kCtrlL, "Pause (Ctrl+L)",
            "pause.fill", true },
        ToggleCase { "Listening", { ListeningPhase::listening, true, false, {} }, kCtrlL, "Pause (Ctrl+L)",
            "pause.fill", true },
        ToggleCase { "ListeningUnbound", { ListeningPhase::listening, true, false, {} }, std::nullopt,
            "Pause", "pause.fill", true },
        // Listening with a reason that appeared later (signed out): still "Pause", still enabled.
        ToggleCase { "ListeningWithAReason", { ListeningPhase::listening, true, false, kReason }, kCtrlL,
            "Pause (Ctrl+L)", "pause.fill", true },
        ToggleCase { "Stopping", { ListeningPhase::stopping, false, false, {} }, kCtrlL, "Stopping…",
            "pause.fill", false },
        ToggleCase { "StoppingWithAReason", { ListeningPhase::stopping, false, false, kReason }, std::nullopt,
            "Stopping…", "pause.fill", false }),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: - The screenshot caption

struct CaptionCase {
    qsizetype count;
    qsizetype attached;
    const char* caption;
};

class HintsLayoutCaptionTest : public ::testing::TestWithParam<CaptionCase> { };

TEST_P(HintsLayoutCaptionTest, SaysHowManyAreQueuedAndSent)
{
    const CaptionCase& c = GetParam();
    EXPECT_EQ(HintsLayout::screenshotCaption(c.count, c.attached), QString::fromUtf8(c.caption));
}

INSTANTIATE_TEST_SUITE_P(HintsLayout, HintsLayoutCaptionTest,
    ::testing::Values(CaptionCase { 3, 0, "Screenshots: 3, not sent to the model" },
        CaptionCase { 3, -1, "Screenshots: 3, not sent to the model" },
        CaptionCase { 3, 2, "Screenshots: 3, will be sent: 2" },
        CaptionCase { 1, 1, "Screenshots: 1, will be sent: 1" },
        CaptionCase { 12, 8, "Screenshots: 12, will be sent: 8" }));

// MARK: - The notices

struct NoticesCase {
    const char* name;
    HintsLayout::NoticeInputs inputs;
    QList<Notice> expected;
};

class HintsLayoutNoticesTest : public ::testing::TestWithParam<NoticesCase> { };

TEST_P(HintsLayoutNoticesTest, ShowThePresentLinesInTheirOrder)
{
    const NoticesCase& c = GetParam();
    EXPECT_EQ(HintsLayout::notices(c.inputs), c.expected);
}

const QString kNotice
    = QStringLiteral("No utterances or screenshots: start listening or capture a screen area.");
// Made when asked: the command is built from another file's constants.
QString forgetHost()
{
    return PortalPermissionStore::forgetCommand(QString());
}

const Notice kIdleStatus { Notice::Kind::status, QStringLiteral("Done"), QString(), false };

INSTANTIATE_TEST_SUITE_P(HintsLayout, HintsLayoutNoticesTest,
    ::testing::Values(
        // The status line is always there, even empty.
        NoticesCase { "StatusAlone", { {}, {}, QString(), false, {} },
            { { Notice::Kind::status, QString(), QString(), false } } },
        NoticesCase { "AFailedCaptureIsMarked",
            { {}, {}, QStringLiteral("Could not read the screen."), false, {}, true },
            { { Notice::Kind::status, QStringLiteral("Could not read the screen."), QString(), false,
                true } } },
        // A failure's command goes apart from its sentence, to be shown whole; other lines keep theirs.
        NoticesCase { "AFailuresCommandGoesApart",
            { {}, {}, QStringLiteral("Refused earlier. To be asked again, run:\n") + forgetHost(), false, {},
                true },
            { { Notice::Kind::status, QStringLiteral("Refused earlier. To be asked again, run:"), QString(),
                false, true, forgetHost() } } },
        NoticesCase { "AStatusThatIsNoFailureKeepsItsCommand",
            { {}, {}, QStringLiteral("run:\n") + forgetHost(), false, {}, false },
            { { Notice::Kind::status, QStringLiteral("run:\n") + forgetHost(), QString(), false, false } } },
        NoticesCase { "GeneratingStatusHasASpinner",
            { {}, {}, QStringLiteral("Getting the answer…"), true, {} },
            { { Notice::Kind::status, QStringLiteral("Getting the answer…"), QString(), true } } },
        NoticesCase { "All", { kReason, kNotice, QStringLiteral("Done"), false, QStringLiteral("HTTP 500") },
            { { Notice::Kind::unavailable, kReason, QStringLiteral("info.circle"), false },
                { Notice::Kind::notice, kNotice, QStringLiteral("exclamationmark.triangle.fill"), false },
                kIdleStatus, { Notice::Kind::error, QStringLiteral("HTTP 500"), QString(), false } } },
        NoticesCase { "ReasonOnly", { kReason, {}, QStringLiteral("Done"), false, {} },
            { { Notice::Kind::unavailable, kReason, QStringLiteral("info.circle"), false }, kIdleStatus } },
        // An empty error message is still a message: it is present.
        NoticesCase { "NoticeAndEmptyError", { {}, kNotice, QStringLiteral("Done"), false, QString() },
            { { Notice::Kind::notice, kNotice, QStringLiteral("exclamationmark.triangle.fill"), false },
                kIdleStatus, { Notice::Kind::error, QString(), QString(), false } } }),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: - The question line

struct QuestionCase {
    const char* name;
    QList<QString> texts;
    std::optional<QString> expected;
};

class HintsLayoutQuestionTest : public ::testing::TestWithParam<QuestionCase> { };

TEST_P(HintsLayoutQuestionTest, ShowsTheLastQuestionAsStoredUnlessBlank)
{
    const QuestionCase& c = GetParam();
    QList<DetectedQuestion> questions;
    for (const QString& t : c.texts) {
        DetectedQuestion q;
        q.text = t;
        questions.append(q);
    }
    EXPECT_EQ(HintsLayout::questionLine(questions), c.expected);
}

INSTANTIATE_TEST_SUITE_P(HintsLayout, HintsLayoutQuestionTest,
    ::testing::Values(QuestionCase { "None", {}, std::nullopt },
        QuestionCase { "Spaces", { QStringLiteral("   ") }, std::nullopt },
        QuestionCase { "LineBreaksAndTabs", { QStringLiteral(" \n\t\r\n ") }, std::nullopt },
        // Only the last one counts: an earlier real question does not stand in for a blank last one.
        QuestionCase {
            "BlankAfterAReal", { QStringLiteral("Why Rust?"), QStringLiteral("  ") }, std::nullopt },
        QuestionCase { "LeadingSpacesKept", { QStringLiteral("  How would you shard it?\n") },
            QStringLiteral("  How would you shard it?\n") },
        QuestionCase { "LastOfSeveral", { QStringLiteral("First?"), QStringLiteral("Second?") },
            QStringLiteral("Second?") }),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: - Parts present

struct PartsCase {
    const char* name;
    bool collapsed;
    bool clickThrough;
    bool hintVisible;
    HintsLayout::Parts expected;
};

class HintsLayoutPartsTest : public ::testing::TestWithParam<PartsCase> { };

TEST_P(HintsLayoutPartsTest, CollapseAndClickThroughDecideWhatShows)
{
    const PartsCase& c = GetParam();
    EXPECT_EQ(HintsLayout::parts(c.collapsed, c.clickThrough, c.hintVisible), c.expected);
}

INSTANTIATE_TEST_SUITE_P(HintsLayout, HintsLayoutPartsTest,
    ::testing::Values(PartsCase { "Expanded", false, false, false, { true, true, false, false } },
        PartsCase { "ExpandedWithCard", false, false, true, { true, true, true, false } },
        PartsCase { "ClickThroughHidesTheCard", false, true, true, { true, true, false, true } },
        // Collapsed: the pill alone, even with the card due; the badge stays in the pill.
        PartsCase { "CollapsedWithCardDue", true, false, true, { false, false, false, false } },
        PartsCase { "CollapsedClickThrough", true, true, true, { false, false, false, true } }),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: - Pill texts and the action row

TEST(HintsLayout, TheCollapseButtonNamesCtrlBWhateverTheBinding)
{
    EXPECT_EQ(HintsLayout::collapseTitle(false), QStringLiteral("Hide"));
    EXPECT_EQ(HintsLayout::collapseIcon(false), QStringLiteral("chevron.up"));
    EXPECT_EQ(HintsLayout::collapseHelp(false), QStringLiteral("Collapse to a pill (Ctrl+B)"));
    EXPECT_EQ(HintsLayout::collapseTitle(true), QStringLiteral("Show"));
    EXPECT_EQ(HintsLayout::collapseIcon(true), QStringLiteral("chevron.down"));
    EXPECT_EQ(HintsLayout::collapseHelp(true), QStringLiteral("Expand the window (Ctrl+B)"));
}

TEST(HintsLayout, TheCloseHelpNamesTheBindingElseCtrlB)
{
    const QString prefix
        = QStringLiteral("Close the hints window. If recording is active it will STOP. To hide "
                         "without stopping: \"Hide\" (to a pill) or ");
    const QString rest = QStringLiteral(". To bring it back: \"Start\", the \"Hints window\" menu");
    EXPECT_EQ(
        HintsLayout::closeHelp(QStringLiteral("Ctrl+Alt+H")), prefix + QStringLiteral("Ctrl+Alt+H") + rest);
    EXPECT_EQ(HintsLayout::closeHelp(std::nullopt), prefix + QStringLiteral("Ctrl+B") + rest);
}

TEST(HintsLayout, TheActionRowIsAreaThenFullScreenAndFallsBackToADash)
{
    ASSERT_EQ(HintsLayout::actions.size(), 2u);
    EXPECT_EQ(HintsLayout::actions[0], HintsLayout::Action::capture);
    EXPECT_EQ(HintsLayout::actions[1], HintsLayout::Action::captureFull);
    EXPECT_EQ(HintsLayout::actionSeparator(), QStringLiteral("·"));

    const HintsLayout::ActionButton area = HintsLayout::actionButton(HintsLayout::Action::capture, {});
    EXPECT_EQ(area,
        (HintsLayout::ActionButton { QStringLiteral("Capture area"), QStringLiteral("camera.viewfinder"),
            QStringLiteral("capture-region"),
            QStringLiteral("Captures an area (mouse selection) and adds the screenshot to the queue; "
                           "send with \"Answer\"") }));
    const QString fullHelp = QStringLiteral("Captures the full screen without choosing an area and adds the "
                                            "screenshot to the queue; send with \"Answer\" (%1)");
    const auto bound = HintsLayout::actionButton(HintsLayout::Action::captureFull, QStringLiteral("Ctrl+H"));
    EXPECT_EQ(bound.title, QStringLiteral("Capture full screen"));
    EXPECT_EQ(bound.icon, QStringLiteral("display"));
    EXPECT_EQ(bound.objectName, QStringLiteral("capture-full-screen"));
    EXPECT_EQ(bound.help, fullHelp.arg(QStringLiteral("Ctrl+H")));
    EXPECT_EQ(HintsLayout::actionButton(HintsLayout::Action::captureFull, std::nullopt).help,
        fullHelp.arg(QStringLiteral("—")));
}

TEST(HintsLayout, BadgeAndPopoverRowTexts)
{
    EXPECT_EQ(
        HintsLayout::clickThroughBadge(), QStringLiteral("click-through · off: the \"Hints window\" menu"));
    EXPECT_EQ(HintsLayout::clickThroughRowTitle(true), QStringLiteral("Do not click through"));
    EXPECT_EQ(HintsLayout::clickThroughRowTitle(false), QStringLiteral("Click-through"));
}

} // namespace
} // namespace tessary
