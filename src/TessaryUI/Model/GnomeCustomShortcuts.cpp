/*
 * Mirrors the live hotkeys into GNOME's custom shortcuts through GSettings and takes them out
 * again. write() gathers the accelerators held elsewhere, fills one entry per action and then
 * rewrites GNOME's list of paths; remove() goes the other way, list first and entries after;
 * giveBackKeys() blanks bindings only. The public functions that touch GSettings begin with
 * isAvailable(), since the helpers read keys without checking that they exist. The settings
 * themselves are the only lasting state: an object holds just the executable and an optional
 * problem.
 */
#include "TessaryUI/Model/GnomeCustomShortcuts.h"

#include "Localization/Localizer.h"
#include "TessaryUI/Model/HotkeyDesktop.h"

#include <QByteArray>

// GIO names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace tessary {

namespace {

// unique_ptr skips its deleter when it holds null, so an empty Settings, which open() returns on
// failure, needs no special care.
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Settings = std::unique_ptr<GSettings, ObjectUnref>;

struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using Schema = std::unique_ptr<GSettingsSchema, SchemaUnref>;

// Where GNOME gives keys to its own commands, besides the other custom shortcuts.
constexpr const char* keybindingSchemas[] = {
    "org.gnome.desktop.wm.keybindings",
    "org.gnome.shell.keybindings",
    "org.gnome.mutter.keybindings",
    "org.gnome.mutter.wayland.keybindings",
    "org.gnome.settings-daemon.plugins.media-keys",
};

// The keys of one entry, all of type string. isAvailable() insists on them, and removal resets
// exactly these.
constexpr const char* entryKeys[] = { "name", "command", "binding" };

// Null when the system has no schema source or the schema is not installed. TRUE searches the
// parent sources too. The reference returned belongs to the caller, so Schema releases it.
Schema lookup(const QString& id)
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return {};
    return Schema(g_settings_schema_source_lookup(source, id.toUtf8().constData(), TRUE));
}

bool hasKeyOfType(GSettingsSchema* schema, const char* key, const char* type)
{
    if (!g_settings_schema_has_key(schema, key))
        return false;
    // Reached only once the key is known to exist: GIO aborts when asked for a key the schema
    // lacks.
    GSettingsSchemaKey* found = g_settings_schema_get_key(schema, key);
    const bool matches = g_variant_type_equal(g_settings_schema_key_get_value_type(found), G_VARIANT_TYPE(type));
    g_settings_schema_key_unref(found);
    return matches;
}

// A path GSettings takes for a relocatable schema: it aborts on any other.
bool isValidPath(const QString& path)
{
    return path.startsWith(QLatin1Char('/')) && path.endsWith(QLatin1Char('/'))
        && !path.contains(QLatin1String("//"));
}

// Opens a schema at its fixed path, or a relocatable one at the path given; null when the two do
// not fit. The entry schema without a path gives null, and so does a fixed schema with one. These
// checks come first because GLib aborts on such a mismatch.
Settings open(const QString& id, const QString& path = {})
{
    const Schema schema = lookup(id);
    if (!schema)
        return {};
    const bool relocatable = g_settings_schema_get_path(schema.get()) == nullptr;
    if (relocatable != !path.isEmpty() || (relocatable && !isValidPath(path)))
        return {};
    const QByteArray where = path.toUtf8();
    return Settings(g_settings_new_full(schema.get(), nullptr, relocatable ? where.constData() : nullptr));
}

// Keybinding keys hold either one string or an array of them. A value of another type gives an
// empty list, so callers may pass any key of a schema.
QStringList strings(GVariant* value)
{
    QStringList result;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        result << QString::fromUtf8(g_variant_get_string(value, nullptr));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize count = 0;
        const gchar** items = g_variant_get_strv(value, &count);
        for (gsize i = 0; i < count; ++i)
            result << QString::fromUtf8(items[i]);
        // Only the array is freed: the strings in it belong to the variant, which must therefore
        // outlive the loop above.
        g_free(items);
    }
    return result;
}

QStringList stringList(GSettings* settings, const char* key)
{
    GVariant* value = g_settings_get_value(settings, key);
    const QStringList result = strings(value);
    g_variant_unref(value);
    return result;
}

// For keys of type string only; a key of another type is a programming error to GSettings. The
// returned copy is ours to free.
QString string(GSettings* settings, const char* key)
{
    gchar* value = g_settings_get_string(settings, key);
    const QString result = QString::fromUtf8(value);
    g_free(value);
    return result;
}

// Writes `value` unless the key holds it already; false when GSettings refused it.
bool setString(GSettings* settings, const char* key, const QString& value)
{
    if (string(settings, key) == value)
        return true;
    return g_settings_set_string(settings, key, value.toUtf8().constData());
}

bool setStringList(GSettings* settings, const char* key, const QStringList& value)
{
    if (stringList(settings, key) == value)
        return true;
    // bytes owns the UTF-8 copies and items merely points into them, so bytes has to live until
    // the list is set.
    std::vector<QByteArray> bytes;
    bytes.reserve(static_cast<std::size_t>(value.size()));
    std::vector<const gchar*> items;
    for (const QString& item : value) {
        bytes.push_back(item.toUtf8());
        items.push_back(bytes.back().constData());
    }
    // The array ends with a null pointer instead of carrying a length. An empty list is that null
    // alone, which stores an empty array.
    items.push_back(nullptr);
    return g_settings_set_strv(settings, key, items.data());
}

// Goes by prefix, not by the present actions, so an entry left by an action that is gone still
// counts as ours.
bool isOwn(const QString& path)
{
    return path.startsWith(GnomeCustomShortcuts::ownPrefix);
}

// The accelerators GNOME gives to anything but our own entries.
QStringList takenElsewhere(const QStringList& list)
{
    QStringList taken;
    for (const QString& path : list) {
        if (isOwn(path))
            continue;
        // A listed path that open() refuses, such as one without its closing slash, is passed
        // over.
        if (const Settings entry = open(GnomeCustomShortcuts::entrySchemaId, path))
            taken << string(entry.get(), "binding");
    }
    for (const char* id : keybindingSchemas) {
        const Schema schema = lookup(QString::fromLatin1(id));
        if (!schema)
            continue;
        const Settings settings(g_settings_new_full(schema.get(), nullptr, nullptr));
        gchar** keys = g_settings_schema_list_keys(schema.get());
        for (gchar** key = keys; *key; ++key) {
            // This key holds the paths of the custom shortcuts, not accelerators; their bindings
            // were gathered above.
            if (GnomeCustomShortcuts::listKey == QLatin1String(*key))
                continue;
            taken << stringList(settings.get(), *key);
        }
        g_strfreev(keys);
    }
    return taken;
}

QString lockedError()
{
    return Localizer::string("GNOME's keyboard shortcuts cannot be changed on this computer (they are locked).");
}

QString missingError()
{
    return Localizer::string("GNOME's keyboard shortcuts are not installed here.");
}

// An accelerator as GNOME reads it: the modifiers as flags, the key's name in lower case.
struct Accelerator {
    unsigned modifiers = 0;
    QString key;

    bool operator==(const Accelerator&) const = default;
};

// "<Primary><Shift>B" gives modifiers 1 | 4 = 5 and key "b". Nothing comes back for an unclosed
// bracket, an unknown modifier, a missing key or "disabled".
std::optional<Accelerator> parse(const QString& text)
{
    // Spellings of one modifier share a flag, so "<Ctrl>" equals "<Control>". The numbers only
    // have to be distinct bits, as they are compared with each other and nothing else. Combining
    // them with OR makes order and repetition irrelevant.
    static const std::pair<const char*, unsigned> names[] = {
        { "control", 1 }, { "ctrl", 1 }, { "ctl", 1 }, { "primary", 1 }, { "alt", 2 }, { "mod1", 2 },
        { "shift", 4 }, { "shft", 4 }, { "super", 8 }, { "mod4", 8 }, { "meta", 16 }, { "hyper", 32 },
        { "mod2", 64 }, { "mod3", 128 }, { "mod5", 256 }, { "release", 512 },
    };
    Accelerator result;
    const QString trimmed = text.trimmed();
    qsizetype at = 0;
    while (at < trimmed.size() && trimmed[at] == QLatin1Char('<')) {
        const qsizetype close = trimmed.indexOf(QLatin1Char('>'), at);
        if (close < 0)
            return std::nullopt;
        const QString name = trimmed.mid(at + 1, close - at - 1).toLower();
        bool known = false;
        for (const auto& [modifier, flag] : names) {
            if (name == QLatin1String(modifier)) {
                result.modifiers |= flag;
                known = true;
            }
        }
        if (!known)
            return std::nullopt;
        at = close + 1;
    }
    result.key = trimmed.mid(at).toLower();
    if (result.key.isEmpty() || result.key == QLatin1String("disabled"))
        return std::nullopt;
    return result;
}

} // namespace

// problem_ stays empty here, so write() goes ahead with the path as given.
GnomeCustomShortcuts::GnomeCustomShortcuts(QString executable)
    : executable_(std::move(executable))
{
}

GnomeCustomShortcuts::GnomeCustomShortcuts(CommandProgram program)
    : executable_(std::move(program.path))
    , problem_(std::move(program.problem))
{
}

bool GnomeCustomShortcuts::isAvailable()
{
    const Schema list = lookup(schemaId);
    const Schema entry = lookup(entrySchemaId);
    if (!list || !entry)
        return false;
    // The list schema must have a fixed path and the entry schema must have none. Otherwise open()
    // would return null for them, and callers use the list's settings without a null check.
    if (g_settings_schema_get_path(list.get()) == nullptr || g_settings_schema_get_path(entry.get()) != nullptr)
        return false;
    if (!hasKeyOfType(list.get(), listKey.toUtf8().constData(), "as"))
        return false;
    for (const char* key : entryKeys) {
        if (!hasKeyOfType(entry.get(), key, "s"))
            return false;
    }
    return true;
}

// An empty list means either no custom shortcuts or no usable schemas; isAvailable() tells the two
// apart.
QStringList GnomeCustomShortcuts::paths()
{
    if (!isAvailable())
        return {};
    const Settings media = open(schemaId);
    return stringList(media.get(), listKey.toUtf8().constData());
}

// Nothing for a malformed path. A well-formed path that was never written still gives an Entry,
// filled with the schema's defaults, so a result does not prove that GNOME lists it.
std::optional<GnomeCustomShortcuts::Entry> GnomeCustomShortcuts::entry(const QString& path)
{
    if (!isAvailable())
        return std::nullopt;
    const Settings settings = open(entrySchemaId, path);
    if (!settings)
        return std::nullopt;
    return Entry { path, string(settings.get(), "name"), string(settings.get(), "command"),
        string(settings.get(), "binding") };
}

// The three early returns leave the settings untouched. After them, a key that is taken or has no
// name is noted for its action alone: that entry gets an empty binding and the other actions carry
// on.
GnomeCustomShortcuts::Outcome GnomeCustomShortcuts::write(const HotkeyBindings& live)
{
    if (!isAvailable())
        return { {}, missingError() };
    if (problem_)
        return { {}, problem_ };
    const Settings media = open(schemaId);
    const QByteArray key = listKey.toUtf8();
    if (!g_settings_is_writable(media.get(), key.constData()))
        return { {}, lockedError() };
    const QStringList listed = stringList(media.get(), key.constData());
    // Gathered once, before any entry changes. Our own entries are left out, or each hotkey
    // already in place would conflict with itself on the next write.
    const QStringList taken = takenElsewhere(listed);

    Outcome outcome;
    bool written = true;
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        QString binding;
        if (const std::optional<HotkeyShortcut> shortcut = live.shortcut(action)) {
            const std::optional<QString> wanted = accelerator(*shortcut);
            const bool isTaken = wanted && std::any_of(taken.begin(), taken.end(), [&](const QString& other) {
                return sameAccelerator(*wanted, other);
            });
            if (!wanted)
                outcome.failures.emplace(action, OverlayHotkeyError::registrationFailed(action, -1));
            else if (isTaken)
                outcome.failures.emplace(action, OverlayHotkeyError::systemConflict(action));
            else
                binding = *wanted;
        }
        // The entry is complete before its path is listed, so GNOME never runs half of one.
        const Settings entry = open(entrySchemaId, entryPath(action));
        // written stands last so that an earlier failure does not stop this entry from being
        // written. Within one entry the first refusal skips the rest, and the binding comes after
        // the name and command it will trigger.
        written = entry && setString(entry.get(), "name", entryName(action))
            && setString(entry.get(), "command", command(action)) && setString(entry.get(), "binding", binding)
            && written;
    }

    // Every other path keeps its place; ours keep theirs, listed once; missing ones go to the end.
    QStringList ours;
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases)
        ours << entryPath(action);
    // With actions a and b, a listed X, a, a, old becomes X, a, b: the second a is dropped, old is
    // dropped and its entry reset, and b is appended.
    QStringList list;
    for (const QString& path : listed) {
        if (isOwn(path) && (!ours.contains(path) || list.contains(path))) {
            // A path of ours that no action has any more (or listed twice): its entry goes too.
            if (!ours.contains(path)) {
                // Not done for a mere duplicate, whose entry is still in use and was filled just
                // above.
                if (const Settings stale = open(entrySchemaId, path)) {
                    for (const char* entryKey : entryKeys)
                        g_settings_reset(stale.get(), entryKey);
                }
            }
            continue;
        }
        list << path;
    }
    for (const QString& path : ours) {
        if (!list.contains(path))
            list << path;
    }
    // The call comes before written, so the list is stored even when an entry was refused.
    written = setStringList(media.get(), key.constData(), list) && written;
    // GSettings may still have writes pending; this waits for them, so the result holds even if
    // the process ends right after.
    g_settings_sync();
    if (!written)
        outcome.error = lockedError();
    return outcome;
}

// Without the schemas there is nothing to take out, which counts as success.
std::optional<QString> GnomeCustomShortcuts::remove()
{
    if (!isAvailable())
        return std::nullopt;
    const Settings media = open(schemaId);
    const QByteArray key = listKey.toUtf8();
    if (!g_settings_is_writable(media.get(), key.constData()))
        return lockedError();
    QStringList list;
    QStringList removed;
    for (const QString& path : stringList(media.get(), key.constData())) {
        if (isOwn(path))
            removed << path;
        else
            list << path;
    }
    // Entries can hold values although their paths are missing from the list, so the path of every
    // action is cleared as well.
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        if (!removed.contains(entryPath(action)))
            removed << entryPath(action);
    }
    // The path leaves the list first, so GNOME never runs an entry that is being emptied.
    const bool written = setStringList(media.get(), key.constData(), list);
    // A reset reports no result, so the value returned below depends on the list write alone.
    for (const QString& path : removed) {
        if (const Settings entry = open(entrySchemaId, path)) {
            for (const char* entryKey : entryKeys)
                g_settings_reset(entry.get(), entryKey);
        }
    }
    g_settings_sync();
    if (!written)
        return lockedError();
    return std::nullopt;
}

// Clears the union of our listed paths and the paths of all actions, so neither a leftover entry
// nor an unlisted one keeps a key. A refused write is not reported.
void GnomeCustomShortcuts::giveBackKeys()
{
    if (!isAvailable())
        return;
    const Settings media = open(schemaId);
    QStringList own;
    for (const QString& path : stringList(media.get(), listKey.toUtf8().constData())) {
        if (isOwn(path) && !own.contains(path))
            own << path;
    }
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        if (!own.contains(entryPath(action)))
            own << entryPath(action);
    }
    for (const QString& path : own) {
        if (const Settings entry = open(entrySchemaId, path))
            setString(entry.get(), "binding", QString());
    }
    g_settings_sync();
}

// The closing slash is required: isValidPath() rejects a path without it, and open() would then
// give null.
QString GnomeCustomShortcuts::entryPath(OverlayHotkeyAction action)
{
    return ownPrefix + HotkeyDesktop::actionName(action) + QLatin1Char('/');
}

QString GnomeCustomShortcuts::entryName(OverlayHotkeyAction action)
{
    return QStringLiteral("Interview Tessary: ") + OverlayHotkeyActions::title(action);
}

QString GnomeCustomShortcuts::command(OverlayHotkeyAction action) const
{
    return HotkeyDesktop::gnomeCommand(executable_, action);
}

// The modifiers are translated, not copied by name: command becomes Control and control becomes
// Super. A key named b with command and shift gives "<Control><Shift>b".
std::optional<QString> GnomeCustomShortcuts::accelerator(const HotkeyShortcut& shortcut)
{
    const std::optional<QString> key = HotkeyDesktop::keysymName(shortcut.keyCode);
    if (!key)
        return std::nullopt;
    QString text;
    if (shortcut.modifiers.contains(HotkeyModifiers::command))
        text += QStringLiteral("<Control>");
    if (shortcut.modifiers.contains(HotkeyModifiers::option))
        text += QStringLiteral("<Alt>");
    if (shortcut.modifiers.contains(HotkeyModifiers::shift))
        text += QStringLiteral("<Shift>");
    if (shortcut.modifiers.contains(HotkeyModifiers::control))
        text += QStringLiteral("<Super>");
    return text + *key;
}

bool GnomeCustomShortcuts::sameAccelerator(const QString& first, const QString& second)
{
    // The check on a matters: two unreadable texts both parse to nothing and would otherwise
    // compare equal, so two empty bindings would look like a conflict.
    const std::optional<Accelerator> a = parse(first);
    return a && a == parse(second);
}

} // namespace tessary
