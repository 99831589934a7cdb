#include "TessaryUI/Model/HotkeyDesktop.h"

#include "Localization/Localizer.h"
#include "Overlay/DesktopShortcutKeys.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

#include <algorithm>
#include <climits>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

std::optional<HotkeyDesktopKind>& sessionKind()
{
    static std::optional<HotkeyDesktopKind> kind;
    return kind;
}

bool isSway(const HotkeyDesktopKind& kind)
{
    return kind.isSway || kind.compositorName.compare(QLatin1String("sway"), Qt::CaseInsensitive) == 0;
}

bool isHyprland(const HotkeyDesktopKind& kind)
{
    return kind.compositorName.contains(QLatin1String("hyprland"), Qt::CaseInsensitive);
}

// The modifiers in the Linux display order (Ctrl, Alt, Shift, Super) under the names `names` gives them.
QStringList modifierNames(HotkeyModifiers modifiers, const std::array<const char*, 4>& names)
{
    QStringList parts;
    if (modifiers.contains(HotkeyModifiers::command))
        parts << QLatin1String(names[0]);
    if (modifiers.contains(HotkeyModifiers::option))
        parts << QLatin1String(names[1]);
    if (modifiers.contains(HotkeyModifiers::shift))
        parts << QLatin1String(names[2]);
    if (modifiers.contains(HotkeyModifiers::control))
        parts << QLatin1String(names[3]);
    return parts;
}

// Whether `path` lies under `folder` (never the root itself).
bool isInside(const QString& path, const QString& folder)
{
    const QString root = QDir::cleanPath(folder);
    return !folder.isEmpty() && root != QLatin1String("/")
        && QDir::cleanPath(path).startsWith(root + QLatin1Char('/'));
}

bool isTemporary(const QString& path)
{
    const QString temp = QDir::tempPath();
    const QString canonical = QFileInfo(path).canonicalFilePath();
    for (const QString& folder : { temp, QFileInfo(temp).canonicalFilePath(), QStringLiteral("/tmp") }) {
        if (isInside(path, folder) || (!canonical.isEmpty() && isInside(canonical, folder)))
            return true;
    }
    return false;
}

// Whether `path`'s folder names, all but its last part, are UTF-8 text.
bool folderIsText(const QByteArray& path)
{
    const QByteArray folder = path.left(path.lastIndexOf('/') + 1);
    return QFile::encodeName(QFile::decodeName(folder)) == folder;
}

bool hasControlCharacter(const QString& text)
{
    return std::any_of(
        text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
}

// The command for `exec` in a `bindsym` line. sway reads the line's arguments, substitutes its $variables
// in the whole line, unescapes each argument (\\ \" \' \n \x..) and keeps the rest after the key as the
// binding; at the key it splits that again (at , and ; outside quotes too), substitutes the variables once
// more and hands the arguments after `exec`, joined by spaces, to `sh -c`. So the path goes in the shell's
// double quotes (the line stays readable, a space stays inside one argument for sway as for the shell),
// each backslash the shell must see is doubled for the unescaping, and a $ is the shell's '$', written $$
// for each of the two substitutions.
QString swayExec(const QString& executable, OverlayHotkeyAction action)
{
    QString text = QStringLiteral("\"");
    for (const QChar c : executable) {
        switch (c.unicode()) {
        case '\\':
            text += QLatin1String(R"(\\\\)"); // the shell's two backslashes
            break;
        case '"':
            text += QLatin1String(R"(\\\")"); // the shell's \" with its quote escaped for sway's reading too
            break;
        case '`':
            text += QLatin1String(R"(\\`)"); // the shell's \` as well
            break;
        case '$':
            text += QLatin1String(R"("'$$$$'")");
            break;
        default:
            text += c;
        }
    }
    return text + QStringLiteral("\" --action ") + HotkeyDesktop::actionName(action);
}

// The command for `exec` in a Hyprland `bind` line. Hyprland cuts a line at # (## is one #, but the
// character after it is taken as it is), joins a line that ends in \ with the next, substitutes $variables
// anywhere (a $ cannot be escaped: configurationProblem() refuses it), reads {{ as an expression and, in
// newer versions, drops the backslash of \\, \{ and \}. So the path goes in the shell's single quotes,
// where a backslash is always followed by a quote, and two { or two # side by side are parted by ''.
QString hyprlandExec(const QString& executable, OverlayHotkeyAction action)
{
    QString text = QStringLiteral("'");
    for (qsizetype i = 0; i < executable.size(); ++i) {
        const QChar c = executable[i];
        switch (c.unicode()) {
        case '\'':
            text += QLatin1String(R"('\'')");
            break;
        case '\\':
            text += QLatin1String(R"(\'')");
            break;
        case '#':
            text += QLatin1String("##");
            break;
        default:
            text += c;
        }
        if ((c == QLatin1Char('{') || c == QLatin1Char('#')) && i + 1 < executable.size()
            && executable[i + 1] == c)
            text += QLatin1String("''");
    }
    return text + QStringLiteral("' --action ") + HotkeyDesktop::actionName(action);
}

} // namespace

GnomeShortcutsState& GnomeShortcutsState::shared()
{
    static GnomeShortcutsState state;
    return state;
}

void GnomeShortcutsState::setAdded(bool added)
{
    if (added == added_)
        return;
    added_ = added;
    emit addedChanged(added);
}

HotkeyGrabsState& HotkeyGrabsState::shared()
{
    static HotkeyGrabsState state;
    return state;
}

void HotkeyGrabsState::setGrabOnly(GrabOnlyHotkeys grabOnly)
{
    if (grabOnly == grabOnly_)
        return;
    grabOnly_ = grabOnly;
    emit grabOnlyChanged(grabOnly);
}

QByteArray HotkeyDesktop::runningFile(const QByteArray& link)
{
    char target[PATH_MAX];
    const ssize_t size = ::readlink(link.constData(), target, sizeof target);
    if (size < 0 || size >= static_cast<ssize_t>(sizeof target)) {
        // No /proc: Qt finds the file by other means, or gives nothing.
        return QFile::encodeName(QCoreApplication::applicationFilePath());
    }
    const QByteArray path(target, static_cast<qsizetype>(size));
    // The link leads to the running file even when its name is gone ("FILE (deleted)", which may then be
    // another file's name): only a name that leads there too is its path.
    struct stat running {};
    struct stat named {};
    if (path.isEmpty() || ::stat(link.constData(), &running) != 0 || ::stat(path.constData(), &named) != 0
        || running.st_dev != named.st_dev || running.st_ino != named.st_ino)
        return {};
    return path;
}

QByteArray HotkeyDesktop::commandFile(const QByteArray& appImage, const QByteArray& runningFile)
{
    if (appImage.startsWith('/') && QFileInfo(QFile::decodeName(appImage)).isFile())
        return appImage;
    return runningFile;
}

CommandProgram HotkeyDesktop::commandProgram(const QByteArray& file)
{
    if (file.isEmpty()) {
        return { {},
            Localizer::string("This program's file was replaced or removed while it runs, so no command can "
                              "start it: start the program again.") };
    }
    const QString path = QFile::decodeName(file);
    if (QFile::encodeName(path) != file) {
        if (!folderIsText(file)) {
            return { {},
                Localizer::string("The name of this program's folder is not UTF-8 text, and these commands "
                                  "need a folder whose name is: move the program to such a folder.") };
        }
        return { {},
            Localizer::string("The name of this program's file is not UTF-8 text, and these commands need a "
                              "file whose name is: rename the program's file.") };
    }
    if (isTemporary(path)) {
        return { {},
            Localizer::string("This copy runs from the temporary folder, which does not last: start an "
                              "installed copy to get these commands.") };
    }
    return { path, std::nullopt };
}

CommandProgram HotkeyDesktop::currentProgram()
{
    return commandProgram(commandFile(qgetenv("APPIMAGE"), runningFile("/proc/self/exe")));
}

HotkeyDesktop HotkeyDesktop::current()
{
    HotkeyDesktop desktop;
    desktop.hasXServer = QGuiApplication::platformName() == QLatin1String("xcb");
    if (sessionKind()) {
        desktop.kind = *sessionKind();
    } else {
        desktop.kind.service = desktop.hasXServer ? HotkeyService::x11Grabs : HotkeyService::none;
        desktop.kind.isWayland = qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
            || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    }
    CommandProgram program = currentProgram();
    desktop.executable = std::move(program.path);
    desktop.executableProblem = std::move(program.problem);
    return desktop;
}

void HotkeyDesktop::setSessionKind(const HotkeyDesktopKind& kind)
{
    sessionKind() = kind;
}

HotkeyDesktop::Reach HotkeyDesktop::reach() const
{
    switch (kind.service) {
    case HotkeyService::globalShortcutsPortal:
    case HotkeyService::kGlobalAccel:
        return Reach::desktopService;
    case HotkeyService::none:
        return Reach::unavailable;
    case HotkeyService::x11Grabs:
        break;
    }
    if (!hasXServer)
        return Reach::unavailable;
    if (!kind.isWayland)
        return Reach::x11Session;
    return kind.isGnome ? Reach::gnomeWayland : Reach::otherWayland;
}

QString HotkeyDesktop::x11FocusNote()
{
    return Localizer::string(
        "On this Wayland desktop these hotkeys work only while a window of an X11 program has focus.");
}

std::optional<QString> HotkeyDesktop::configurationProblem() const
{
    if (executableProblem)
        return executableProblem;
    if (hasControlCharacter(executable)) {
        return Localizer::string("This program's path holds a line break or another control character, which "
                                 "a configuration line cannot hold: move the program to another folder.");
    }
    if (!isSway(kind) && isHyprland(kind) && executable.contains(QLatin1Char('$'))) {
        return Localizer::string(
            "Hyprland's configuration cannot hold the \"$\" in this program's path: move "
            "the program to another folder.");
    }
    return std::nullopt;
}

QStringList HotkeyDesktop::configurationLines(const HotkeyBindings& bindings) const
{
    if (configurationProblem())
        return {};
    QStringList lines;
    for (const auto& [action, shortcut] : bindings.shortcuts()) {
        const QString command = actionCommand(executable, action);
        const std::optional<QString> key = keysymName(shortcut.keyCode);
        if (key && isSway(kind)) {
            QStringList parts = modifierNames(shortcut.modifiers, { "Ctrl", "Alt", "Shift", "Mod4" });
            parts << *key;
            lines << QStringLiteral("bindsym ") + parts.join(QLatin1Char('+')) + QStringLiteral(" exec ")
                    + swayExec(executable, action);
        } else if (key && isHyprland(kind)) {
            const QStringList parts = modifierNames(shortcut.modifiers, { "CTRL", "ALT", "SHIFT", "SUPER" });
            lines << QStringLiteral("bind = ") + parts.join(QLatin1Char(' ')) + QStringLiteral(", ") + *key
                    + QStringLiteral(", exec, ") + hyprlandExec(executable, action);
        } else if (key) {
            // The names people read, with the key as layouts name it ("F5", not its number).
            QStringList parts = modifierNames(shortcut.modifiers, { "Ctrl", "Alt", "Shift", "Super" });
            parts << (key->size() == 1 ? key->toUpper() : *key);
            lines << parts.join(QLatin1Char('+')) + QStringLiteral(": ") + command;
        } else {
            lines << shortcut.displayString() + QStringLiteral(": ") + command;
        }
    }
    return lines;
}

QString HotkeyDesktop::actionCommand(const QString& executable, OverlayHotkeyAction action)
{
    return shellQuoted(executable) + QStringLiteral(" --action ") + actionName(action);
}

QString HotkeyDesktop::gnomeCommand(const QString& executable, OverlayHotkeyAction action)
{
    return actionCommand(executable, action).replace(QLatin1Char('%'), QLatin1String("%%"));
}

QString HotkeyDesktop::actionName(OverlayHotkeyAction action)
{
    return DesktopShortcutKeys::shortcutID(action);
}

QString HotkeyDesktop::shellQuoted(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

std::optional<QString> HotkeyDesktop::keysymName(std::uint16_t keyCode)
{
    return DesktopShortcutKeys::keysymName(keyCode);
}

} // namespace tessary
