#include "TessaryUI/App/ActionCommand.h"

#include "Localization/Localizer.h"
#include "Overlay/DesktopShortcutKeys.h"
#include "TessaryUI/App/SingleInstance.h"
#include "TessaryUI/Model/GnomeCustomShortcuts.h"

#include <QStringList>

#include <cstring>

namespace tessary {

QString ActionCommand::name(OverlayHotkeyAction action)
{
    return DesktopShortcutKeys::shortcutID(action);
}

std::optional<OverlayHotkeyAction> ActionCommand::named(QStringView text)
{
    return DesktopShortcutKeys::action(text.toString());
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
    switch (instance.requestAction(*action)) {
    case SingleInstance::Delivery::taken:
        return {};
    case SingleInstance::Delivery::nobody:
        GnomeCustomShortcuts::giveBackKeys();
        return { 1,
            Localizer::string(
                QStringLiteral(
                    "interview-tessary is not running: start it first, then ask for \"%1$@\" again."),
                { text }) };
    case SingleInstance::Delivery::refused:
        return { 1,
            Localizer::string(QStringLiteral("interview-tessary: the running program did not take \"%1$@\" "
                                             "(too many requests at once); ask again in a moment."),
                { text }) };
    case SingleInstance::Delivery::unanswered:
        break;
    }
    return { 1,
        Localizer::string(QStringLiteral("interview-tessary: the running program did not answer \"%1$@\" in "
                                         "time (it is busy); ask again in a moment."),
            { text }) };
}

} // namespace tessary
