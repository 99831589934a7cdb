#include "TessaryUI/Screens/UpdateRequiredView.h"

#include <QDesktopServices>
#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

namespace tessary::test {

// Stands in for the desktop's browser: every address handed to it is kept, nothing is launched.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    static constexpr const char* schemes[]
        = { "http", "https", "ftp", "file", "javascript", "mailto", "data" };

    UrlRecorder()
    {
        for (const char* scheme : schemes)
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~UrlRecorder() override
    {
        for (const char* scheme : schemes)
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }

    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.append(url); }
};

namespace {

const QUrl kDownload(QStringLiteral("https://example.com/download?os=linux"));

QString requiredText(const QString& version)
{
    return QStringLiteral(
        "This version of the app (%1) is no longer supported. Download and install the latest "
        "version to continue.")
        .arg(version);
}

// --- the required view's message ------------------------------------------------------------------------

class UpdateRequiredVersion : public ::testing::TestWithParam<const char*> { };

TEST_P(UpdateRequiredVersion, MessageNamesTheVersion)
{
    const QString version = QString::fromLatin1(GetParam());
    UpdateRequiredView view(UpdateRequirement { kDownload }, version);
    EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("Update required"));
    EXPECT_EQ(view.messageLabel()->text(), requiredText(version));
    EXPECT_EQ(view.messageLabel()->textFormat(), Qt::PlainText);
}

INSTANTIATE_TEST_SUITE_P(Versions, UpdateRequiredVersion, ::testing::Values("1.4.2", "0.0.0"));

TEST(UpdateRequiredViewTest, DefaultVersionIsTheRunningOne)
{
    UpdateRequiredView view(UpdateRequirement {});
    EXPECT_EQ(view.messageLabel()->text(), requiredText(AppVersion::current()));
}

// --- opening the address --------------------------------------------------------------------------------

TEST(UpdateRequiredViewTest, WithoutAddressNoButtonAndReturnIsInert)
{
    UrlRecorder browser;
    UpdateRequiredView view(UpdateRequirement {}, QStringLiteral("1.4.2"));
    view.show();
    EXPECT_TRUE(view.updateButton()->isHidden());
    QTest::keyClick(&view, Qt::Key_Return);
    QTest::keyClick(&view, Qt::Key_Enter);
    view.openUpdate();
    EXPECT_TRUE(browser.opened.isEmpty());
}

TEST(UpdateRequiredViewTest, ReturnOpensTheAddressLikeUpdate)
{
    UrlRecorder browser;
    UpdateRequiredView view(UpdateRequirement { kDownload }, QStringLiteral("1.4.2"));
    view.show();
    ASSERT_FALSE(view.updateButton()->isHidden());
    EXPECT_EQ(view.updateButton()->text(), QStringLiteral("Update"));

    QTest::mouseClick(view.updateButton(), Qt::LeftButton);
    QTest::keyClick(&view, Qt::Key_Return);
    // Return on the focused button reaches the screen's default action too.
    QTest::keyClick(view.updateButton(), Qt::Key_Return);
    EXPECT_EQ(browser.opened, (QList<QUrl> { kDownload, kDownload, kDownload }));
}

TEST(UpdateRequiredViewTest, ARequirementChangeUpdatesTheButton)
{
    UrlRecorder browser;
    UpdateRequiredView view(UpdateRequirement {}, QStringLiteral("1.4.2"));
    view.show();
    view.setRequirement(UpdateRequirement { kDownload });
    EXPECT_FALSE(view.updateButton()->isHidden());
    QTest::keyClick(&view, Qt::Key_Return);
    view.setRequirement(UpdateRequirement {});
    EXPECT_TRUE(view.updateButton()->isHidden());
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(browser.opened, (QList<QUrl> { kDownload }));
}

// Only web addresses reach the browser, whatever the backend sent.
class UpdateAddressSchemes : public ::testing::TestWithParam<std::pair<const char*, bool>> { };

TEST_P(UpdateAddressSchemes, OnlyWebAddressesAreOpened)
{
    const auto [text, opens] = GetParam();
    const QUrl url(QString::fromLatin1(text));
    UrlRecorder browser;

    EXPECT_EQ(openWebAddress(url), opens);
    UpdateRequiredView view(UpdateRequirement { url }, QStringLiteral("1.4.2"));
    view.openUpdate();
    UpdateRecommendedBanner banner(url);
    banner.openUpdate();

    const QList<QUrl> expected = opens ? QList<QUrl> { url, url, url } : QList<QUrl> {};
    EXPECT_EQ(browser.opened, expected);
}

INSTANTIATE_TEST_SUITE_P(Schemes, UpdateAddressSchemes,
    ::testing::Values(std::pair { "https://example.com/get", true },
        std::pair { "http://example.com/get", true }, std::pair { "HTTPS://Example.com/get", true },
        std::pair { "ftp://example.com/get", false }, std::pair { "file:///etc/passwd", false },
        std::pair { "javascript:alert(1)", false }, std::pair { "mailto:someone@example.com", false },
        std::pair { "data:text/html,hi", false }, std::pair { "https:///no-host", false },
        std::pair { "example.com/get", false }));

// --- the banner -----------------------------------------------------------------------------------------

TEST(UpdateRecommendedBannerTest, TextAlwaysButtonOnlyWithAddress)
{
    UrlRecorder browser;
    UpdateRecommendedBanner banner(std::nullopt);
    banner.show();
    EXPECT_EQ(banner.textLabel()->text(), QStringLiteral("A new version of the app is available."));
    EXPECT_TRUE(banner.updateButton()->isHidden());
    banner.openUpdate();
    EXPECT_TRUE(browser.opened.isEmpty());

    banner.setUrl(kDownload);
    ASSERT_FALSE(banner.updateButton()->isHidden());
    EXPECT_EQ(banner.updateButton()->text(), QStringLiteral("Update"));
    QTest::mouseClick(banner.updateButton(), Qt::LeftButton);
    EXPECT_EQ(browser.opened, (QList<QUrl> { kDownload }));

    banner.setUrl(std::nullopt);
    EXPECT_TRUE(banner.updateButton()->isHidden());
    EXPECT_FALSE(banner.textLabel()->isHidden());
}

TEST(UpdateRecommendedBannerTest, ItsButtonOpensTheCurrentAddress)
{
    UrlRecorder browser;
    const QUrl newer(QStringLiteral("https://example.com/newer"));
    UpdateRecommendedBanner banner(kDownload);
    banner.show();
    banner.setUrl(newer);
    QTest::mouseClick(banner.updateButton(), Qt::LeftButton);
    EXPECT_EQ(browser.opened, (QList<QUrl> { newer }));
}

} // namespace
} // namespace tessary::test

#include "UpdateViewsTest.moc"
