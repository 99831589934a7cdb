#include "TessaryUI/Hints/HintsLayout.h"

#include "Localization/Localizer.h"
#include "ScreenshotOCR/ScreenshotError.h"

namespace tessary::HintsLayout {

namespace {

QString suffix(const std::optional<QString>& shortcut)
{
    return shortcut ? QStringLiteral(" (") + *shortcut + QStringLiteral(")") : QString();
}

} // namespace

ActionButton actionButton(Action action, const std::optional<QString>& captureFullShortcut)
{
    switch (action) {
    case Action::capture:
        return { Localizer::string("Capture area"), QStringLiteral("camera.viewfinder"),
            QStringLiteral("capture-region"),
            Localizer::string(
                "Captures an area (mouse selection) and adds the screenshot to the queue; send with "
                "\"Answer\"") };
    case Action::captureFull:
        break;
    }
    return { Localizer::string("Capture full screen"), QStringLiteral("display"),
        QStringLiteral("capture-full-screen"),
        Localizer::tr(
            QStringLiteral("Captures the full screen without choosing an area and adds the screenshot "
                           "to the queue; send with \"Answer\" (%1$@)"),
            captureFullShortcut.value_or(QStringLiteral("—"))) };
}

QString actionSeparator()
{
    return QStringLiteral("·");
}

QString screenshotCaption(qsizetype count, qsizetype attached)
{
    if (attached <= 0)
        return Localizer::tr(QStringLiteral("Screenshots: %1$@, not sent to the model"), count);
    return Localizer::tr(QStringLiteral("Screenshots: %1$@, will be sent: %2$@"), count, attached);
}

QString listenButtonHelp(const Listening& listening, const std::optional<QString>& toggleListeningShortcut)
{
    if (listening.phase == ListeningPhase::stopping)
        return Localizer::string("Stopping…");
    if (listening.isListening)
        return Localizer::string("Pause") + suffix(toggleListeningShortcut);
    if (listening.unavailableReason)
        return Localizer::tr(QStringLiteral("Start unavailable: %1$@"), *listening.unavailableReason);
    return Localizer::string("Start") + suffix(toggleListeningShortcut);
}

QString listenIcon(ListeningPhase phase)
{
    return phase == ListeningPhase::idle ? QStringLiteral("play.fill") : QStringLiteral("pause.fill");
}

bool listenEnabled(const Listening& listening)
{
    if (listening.phase == ListeningPhase::stopping)
        return false;
    return listening.isListening || listening.canStartListening;
}

QString collapseTitle(bool collapsed)
{
    return collapsed ? Localizer::string("Show") : Localizer::string("Hide");
}

QString collapseIcon(bool collapsed)
{
    return collapsed ? QStringLiteral("chevron.down") : QStringLiteral("chevron.up");
}

QString collapseHelp(bool collapsed)
{
    // Names the default binding whatever the current one: the texts are fixed.
    return collapsed ? Localizer::string("Expand the window (Ctrl+B)")
                     : Localizer::string("Collapse to a pill (Ctrl+B)");
}

QString closeHelp(const std::optional<QString>& toggleVisibilityShortcut)
{
    return Localizer::tr(
        QStringLiteral(
            "Close the hints window. If recording is active it will STOP. To hide without stopping: "
            "\"Hide\" (to a pill) or %1$@. To bring it back: \"Start\", the \"Hints window\" menu"),
        toggleVisibilityShortcut.value_or(QStringLiteral("Ctrl+B")));
}

QString clickThroughBadge()
{
    return Localizer::string("click-through · off: the \"Hints window\" menu");
}

QString clickThroughRowTitle(bool clickThroughEnabled)
{
    return clickThroughEnabled ? Localizer::string("Do not click through")
                               : Localizer::string("Click-through");
}

QString desktopQuestionNotice()
{
    return Localizer::string("The desktop asks in a window of its own to add Parlanta's hotkeys: choose Add "
                             "there, and they work whatever window has focus. The panel waits beside it.");
}

QList<Notice> notices(const NoticeInputs& inputs)
{
    QList<Notice> lines;
    if (inputs.unavailableReason)
        lines.append(
            { Notice::Kind::unavailable, *inputs.unavailableReason, QStringLiteral("info.circle"), false });
    if (!inputs.notice.isEmpty())
        lines.append(
            { Notice::Kind::notice, inputs.notice, QStringLiteral("exclamationmark.triangle.fill"), false });
    Notice status { Notice::Kind::status, inputs.status, QString(), inputs.isGenerating,
        inputs.statusIsFailure };
    if (inputs.statusIsFailure) {
        if (auto split = commandInText(inputs.status)) {
            status.text = std::move(split->lead);
            status.command = std::move(split->command);
        }
    }
    lines.append(status);
    if (inputs.errorMessage)
        lines.append({ Notice::Kind::error, *inputs.errorMessage, QString(), false });
    return lines;
}

std::optional<QString> questionLine(const QList<DetectedQuestion>& questions)
{
    if (questions.isEmpty())
        return std::nullopt;
    const QString& last = questions.last().text;
    if (last.trimmed().isEmpty())
        return std::nullopt;
    return last;
}

Parts parts(bool collapsed, bool clickThrough, bool hotkeysHintVisible)
{
    return { !collapsed, !collapsed, hotkeysHintVisible && !collapsed && !clickThrough, clickThrough };
}

} // namespace tessary::HintsLayout
