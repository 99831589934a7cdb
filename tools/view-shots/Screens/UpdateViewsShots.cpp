// The update-required screen and the update banner.
#include "ViewShots.h"

#include "TessaryUI/Screens/UpdateRequiredView.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {

using namespace tessary;

// Six shots are registered here at static initialisation, and nothing is built until main() calls
// their lambdas, when the application object exists. Each lambda creates a fresh view on the heap
// and hands it to onBackground, which hosts it in a window, lets events run and returns the
// grabbed image. The shots share no widgets, so they can be rendered in any order or singly.
const QUrl kDownload(QStringLiteral("https://example.com/download"));

// The content on the main window's background.
QImage onBackground(QWidget* content, QSize size, bool atTop = false)
{
    QWidget host;
    host.setAutoFillBackground(true);
    QPalette palette = host.palette();
    palette.setColor(QPalette::Window, OverlayTheme::appBackground);
    host.setPalette(palette);
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    // The host lives on the stack and now owns the content, so the content must come from new and
    // is deleted on return, after the grab has been taken.
    content->setParent(&host);
    layout->addWidget(content);
    if (atTop) {
        // A stand-in for the screen under the banner.
        auto* below = new QLabel(QStringLiteral("(current screen)"), &host);
        below->setAlignment(Qt::AlignCenter);
        ViewStyle::setTextColor(below, OverlayTheme::appSecondaryText);
        // Stretch 1 against the content's 0 gives the label the spare height, which keeps the
        // banner at the top.
        layout->addWidget(below, 1);
    }
    host.resize(size);
    host.show();
    viewshots::settle(std::chrono::milliseconds(30));
    return host.grab().toImage();
}

QImage required(std::optional<QUrl> url, const char* version, QSize size = { 560, 520 })
{
    ViewStyle::useDefaultIconTheme();
    return onBackground(
        new UpdateRequiredView(UpdateRequirement { url }, QString::fromLatin1(version)), size);
}

viewshots::Register requiredWithAddress { "update-required.png",
    [] { return required(kDownload, "1.4.2"); } };
viewshots::Register requiredWithoutAddress { "update-required-no-address.png",
    [] { return required(std::nullopt, "1.4.2"); } };
viewshots::Register requiredNoVersion { "update-required-0.0.0.png",
    [] { return required(kDownload, "0.0.0"); } };
// Same input as the first shot at 320 px wide instead of 560, to show how the text wraps.
viewshots::Register requiredNarrow { "update-required-narrow.png", [] {
                                        return required(kDownload, "1.4.2", { 320, 520 });
                                    } };

viewshots::Register banner { "update-banner.png",
    [] {
        ViewStyle::useDefaultIconTheme();
        return onBackground(new UpdateRecommendedBanner(kDownload), { 560, 120 }, true);
    } };
viewshots::Register bannerWithoutAddress { "update-banner-no-address.png",
    [] {
        ViewStyle::useDefaultIconTheme();
        return onBackground(new UpdateRecommendedBanner(std::nullopt), { 560, 120 }, true);
    } };

} // namespace
