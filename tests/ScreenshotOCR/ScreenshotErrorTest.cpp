#include "ScreenshotOCR/FullScreenCapture.h"
#include "ScreenshotOCR/PortalPermissionStore.h"
#include "ScreenshotOCR/ScreenshotError.h"
#include "ScreenshotOCR/ScreenshotPortal.h"

#include <QSet>
#include <gtest/gtest.h>

namespace tessary {

void PrintTo(const CommandInText& c, std::ostream* out)
{
    *out << "lead \"" << c.lead.toStdString() << "\", command \"" << c.command.toStdString() << '"';
}

namespace {

TEST(ScreenshotErrorTest, EqualityAndHashFollowTheKindAndTheAppID)
{
    EXPECT_EQ(ScreenshotError::unreadable(), ScreenshotError(ScreenshotError::Kind::unreadable));
    EXPECT_NE(ScreenshotError::unreadable(), ScreenshotError::captureFailed());
    EXPECT_NE(ScreenshotError::refusedEarlier(QString()), ScreenshotError::refusedEarlier(QStringLiteral("a")));
    QSet<ScreenshotError> set {ScreenshotError::permissionDenied(), ScreenshotError::permissionDenied(),
                               ScreenshotError::selfExclusionUnavailable(), ScreenshotError::refusedEarlier(QString()),
                               ScreenshotError::refusedEarlier(QString()), ScreenshotError::refusedEarlier(QStringLiteral("a"))};
    EXPECT_EQ(set.size(), 4);
}

TEST(ScreenshotErrorTest, MessagesPointAtThisDesktopsSettings)
{
    EXPECT_EQ(ScreenshotError::unreadable().message(), QStringLiteral("Could not read the image."));
    EXPECT_EQ(ScreenshotError::selfExclusionUnavailable().message(),
              QStringLiteral("Could not capture the screen without the app windows."));
    EXPECT_EQ(ScreenshotError::captureFailed().message(), QStringLiteral("Could not read the screen. Try again."));
    EXPECT_EQ(ScreenshotError::permissionDenied().message(),
              QStringLiteral("No screen recording permission. Allow Parlanta to take screenshots in the desktop's "
                             "privacy settings (on Wayland, the screenshot permission of the desktop portal), then "
                             "try again."));
    EXPECT_EQ(QString::fromUtf8(ScreenshotError::permissionDenied().what()), ScreenshotError::permissionDenied().message());
}

using FullScreenCapture::Display;

struct DisplayCase {
    const char* label;
    std::optional<QPoint> cursor;
    QList<Display> displays;
    std::uint32_t mainID;
    std::optional<std::uint32_t> expected;
};

class DisplayChoice : public ::testing::TestWithParam<DisplayCase> { };

TEST_P(DisplayChoice, PicksTheDisplayUnderThePointerElseTheMainOne)
{
    const auto& c = GetParam();
    EXPECT_EQ(FullScreenCapture::displayID(c.cursor, c.displays, c.mainID), c.expected);
}

const QList<Display> sideBySide {{7, QRect(0, 0, 1440, 900)}, {9, QRect(1440, 0, 1920, 1080)}};
const QList<Display> mirrored {{3, QRect(0, 0, 1920, 1080)}, {4, QRect(0, 0, 1920, 1080)}};

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayChoice,
    ::testing::Values(DisplayCase {"pointerOnSecond", QPoint(2000, 500), sideBySide, 7, 9},
                      DisplayCase {"pointerOnFirst", QPoint(10, 10), sideBySide, 9, 7},
                      DisplayCase {"noPointerGivesMain", std::nullopt, sideBySide, 9, 9},
                      DisplayCase {"pointerOffEveryDisplay", QPoint(-50, -50), sideBySide, 9, 9},
                      DisplayCase {"unknownMainGivesFirst", std::nullopt, sideBySide, 42, 7},
                      DisplayCase {"mirrorsNotCollapsed", QPoint(5, 5), mirrored, 4, 3},
                      DisplayCase {"noDisplays", QPoint(5, 5), {}, 1, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ScreenshotPortalTest, ResponseCodesAreToldAsTheyAre)
{
    using Kind = ScreenshotPortal::Result::Kind;
    const QVariantMap withUri {{QStringLiteral("uri"), QStringLiteral("file:///tmp/Screenshot.png")}};
    for (const bool interactive : {false, true}) {
        EXPECT_EQ(ScreenshotPortal::resultOf(0, withUri, interactive),
                  (ScreenshotPortal::Result {Kind::taken, QStringLiteral("file:///tmp/Screenshot.png"), {}}));
        EXPECT_EQ(ScreenshotPortal::resultOf(0, {}, interactive).kind, Kind::notTaken);
        // 2 is "ended in some other way", never a refusal by itself.
        EXPECT_EQ(ScreenshotPortal::resultOf(2, {}, interactive).kind, Kind::notTaken);
        EXPECT_EQ(ScreenshotPortal::resultOf(3, {}, interactive).kind, Kind::notTaken);
    }
    // 1 is the user's cancel only where the portal could show a dialog to cancel.
    EXPECT_EQ(ScreenshotPortal::resultOf(1, withUri, true).kind, Kind::cancelled);
    EXPECT_EQ(ScreenshotPortal::resultOf(1, withUri, false).kind, Kind::failedWithoutDialog);
}

TEST(ScreenshotErrorTest, AFailureWithoutADialogNamesTheMissingFolderWhenThereIsOne)
{
    const ScreenshotError missing = ScreenshotError::failedWithoutDialog(QStringLiteral("~/Pictures"));
    EXPECT_EQ(missing.message(), QStringLiteral("The desktop did not take the screenshot, perhaps because the folder "
                                                "~/Pictures does not exist."));
    EXPECT_EQ(ScreenshotError::failedWithoutDialog(QString()).message(),
              QStringLiteral("The desktop did not take the screenshot: its screenshot service reported a failure."));
    EXPECT_NE(missing, ScreenshotError::failedWithoutDialog(QString()));
    EXPECT_NE(qHash(missing), qHash(ScreenshotError::failedWithoutDialog(QStringLiteral("/srv/shots"))));
}

struct CommandCase {
    const char* name;
    QString text;
    std::optional<CommandInText> expected;
};

void PrintTo(const CommandCase& c, std::ostream* out)
{
    *out << c.name;
}

class CommandInTexts : public ::testing::TestWithParam<CommandCase> { };

TEST_P(CommandInTexts, OnlyThisProgramsOwnCommandOnTheLastLineIsOne)
{
    EXPECT_EQ(commandInText(GetParam().text), GetParam().expected);
}

// Made when asked: the command is built from another file's constants.
QString forgetHost()
{
    return PortalPermissionStore::forgetCommand(QString());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CommandInTexts,
    ::testing::Values(
        CommandCase {"storedRefusal", ScreenshotError::refusedEarlier(QString()).message(),
                     CommandInText {QStringLiteral("The desktop refused screenshots for this program earlier. To be "
                                                   "asked again, run:"),
                                    forgetHost()}},
        CommandCase {"quotedID", ScreenshotError::refusedInDialog(QStringLiteral("it's mine")).message(),
                     CommandInText {ScreenshotError::refusedInDialog(QString()).message().section(u'\n', 0, 0),
                                    PortalPermissionStore::forgetCommand(QStringLiteral("it's mine"))}},
        CommandCase {"commandAlone", forgetHost(), CommandInText {QString(), forgetHost()}},
        CommandCase {"notTheLastLine", forgetHost() + QStringLiteral("\nthen try again"), std::nullopt},
        // Texts that only look like it: another command after it, an id quoted otherwise, a cut one.
        CommandCase {"somethingAppended", QStringLiteral("run:\n") + forgetHost() + QStringLiteral("; rm -rf ~"),
                     std::nullopt},
        CommandCase {"unquotedSpace",
                     QStringLiteral("run:\n") + forgetHost().chopped(2) + QStringLiteral("it s"), std::nullopt},
        CommandCase {"cut", QStringLiteral("run:\n") + forgetHost().chopped(3), std::nullopt},
        CommandCase {"plainText", ScreenshotError::notTaken().message(), std::nullopt},
        CommandCase {"empty", QString(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScreenshotPortalTest, ErrorRepliesTellAMissingServiceFromARefusalAndAFailure)
{
    using Kind = ScreenshotPortal::Result::Kind;
    const std::pair<const char*, Kind> cases[] = {
        {"org.freedesktop.DBus.Error.ServiceUnknown", Kind::unavailable},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", Kind::unavailable},
        {"org.freedesktop.DBus.Error.UnknownMethod", Kind::unavailable},
        {"org.freedesktop.DBus.Error.UnknownInterface", Kind::unavailable},
        {"org.freedesktop.DBus.Error.UnknownObject", Kind::unavailable},
        {"org.freedesktop.portal.Error.NotAllowed", Kind::notAllowed},
        {"org.freedesktop.DBus.Error.AccessDenied", Kind::notAllowed},
        {"org.freedesktop.DBus.Error.NoReply", Kind::noAnswer},
        {"org.freedesktop.DBus.Error.LimitsExceeded", Kind::failed},
        {"org.freedesktop.portal.Error.Failed", Kind::failed},
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(ScreenshotPortal::kindOfError(QString::fromLatin1(name)), kind) << name;
}

} // namespace
} // namespace tessary
