#include "TessaryUI/App/ActionCommand.h"

#include "Localization/Localizer.h"
#include "TessaryUI/App/SingleInstance.h"

#include <QStringList>

#include <cstring>

namespace tessary {

QString ActionCommand::name(OverlayHotkeyAction action)
{
    switch (action) {
    case OverlayHotkeyAction::toggleVisibility:
        return QStringLiteral("toggle-visibility");
    case OverlayHotkeyAction::captureFullScreen:
        return QStringLiteral("capture-full-screen");
    case OverlayHotkeyAction::removeLastScreenshot:
        return QStringLiteral("remove-last-screenshot");
    case OverlayHotkeyAction::toggleListening:
        return QStringLiteral("toggle-listening");
    }
    return {};
}

std::optional<OverlayHotkeyAction> ActionCommand::named(QStringView text)
{
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        if (text == name(action))
            return action;
    }
    return std::nullopt;
}

std::optional<QString> ActionCommand::requested(int argc, const char* const* argv)
{
    const QByteArray flag = option.toLatin1();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], flag.constData()) != 0)
            continue;
        return i + 1 < argc ? QString::fromLocal8Bit(argv[i + 1]) : QString();
    }
    return std::nullopt;
}

ActionCommand::Outcome ActionCommand::run(const QString& text, const SingleInstance& instance)
{
    const std::optional<OverlayHotkeyAction> action = named(text);
    if (!action) {
        QStringList names;
        for (const OverlayHotkeyAction known : OverlayHotkeyActions::allCases)
            names << name(known);
        return { 1,
            Localizer::string(
                QStringLiteral("interview-tessary: unknown action \"%1$@\"; the actions are %2$@."),
                { text, names.join(QStringLiteral(", ")) }) };
    }
    if (!instance.requestAction(*action)) {
        return { 1,
            Localizer::string(
                QStringLiteral(
                    "interview-tessary is not running: start it first, then ask for \"%1$@\" again."),
                { text }) };
    }
    return {};
}

} // namespace tessary
