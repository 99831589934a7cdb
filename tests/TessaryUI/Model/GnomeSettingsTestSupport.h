#pragma once

// GSettings of this test process only: the schemas GNOME's custom shortcuts and the keys they can clash
// with use, written here and compiled into a temporary folder (GSETTINGS_SCHEMA_DIR, no system schemas),
// over a key file of the same folder (GSETTINGS_BACKEND=keyfile). GIO reads that environment once per
// process: the folder stays for the whole process, and a later test of the same process (a test program
// run whole) gets the same schemas with every key written before reset; a test that wants other schemas
// must run in a process of its own, as ctest runs each test.

#include "Localization/UserDefaults.h"
#include "TessaryUI/Model/GnomeCustomShortcuts.h"
#include "TessaryUI/Model/HotkeySettings.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessary::test {

// Which of GNOME's schemas the test's folder has.
enum class GnomeSchemas {
    all,
    noMediaKeys, // neither the list nor the entries
    noEntrySchema, // the list without its relocatable entries
    listKeyMistyped, // the list's key of another type than GNOME's
};

inline QByteArray gnomeSchemaXml(GnomeSchemas which)
{
    QByteArray xml = "<schemalist>\n";
    if (which != GnomeSchemas::noMediaKeys) {
        xml += "<schema id=\"org.gnome.settings-daemon.plugins.media-keys\" "
               "path=\"/org/gnome/settings-daemon/plugins/media-keys/\">\n";
        xml += which == GnomeSchemas::listKeyMistyped
            ? "<key name=\"custom-keybindings\" type=\"s\"><default>''</default></key>\n"
            : "<key name=\"custom-keybindings\" type=\"as\"><default>[]</default></key>\n";
        xml += "<key name=\"screensaver\" type=\"as\"><default>['&lt;Super&gt;l']</default></key>\n"
               "<key name=\"calculator-static\" type=\"s\"><default>'XF86Calculator'</default></key>\n"
               "<key name=\"volume-step\" type=\"i\"><default>6</default></key>\n"
               "</schema>\n";
        if (which != GnomeSchemas::noEntrySchema) {
            xml += "<schema id=\"org.gnome.settings-daemon.plugins.media-keys.custom-keybinding\">\n"
                   "<key name=\"name\" type=\"s\"><default>''</default></key>\n"
                   "<key name=\"binding\" type=\"s\"><default>''</default></key>\n"
                   "<key name=\"command\" type=\"s\"><default>''</default></key>\n"
                   "</schema>\n";
        }
    }
    for (const char* id : { "org.gnome.desktop.wm.keybindings", "org.gnome.shell.keybindings",
             "org.gnome.mutter.keybindings", "org.gnome.mutter.wayland.keybindings" }) {
        QByteArray path = QByteArray("/") + QByteArray(id).replace('.', '/') + "/";
        xml += QByteArray("<schema id=\"") + id + "\" path=\"" + path + "\">\n"
            + "<key name=\"some-action\" type=\"as\"><default>['&lt;Super&gt;Page_Up']</default></key>\n"
            + "</schema>\n";
    }
    xml += "</schemalist>\n";
    return xml;
}

class GnomeSettingsFixture {
protected:
    // Compiles the schemas and points GIO at them and at a key file of their own; false (with a test
    // failure) when that could not be done or GIO was set up already in this process.
    bool useGnomeSettings(GnomeSchemas which = GnomeSchemas::all)
    {
        static std::optional<GnomeSchemas> used;
        if (used) {
            if (*used != which) {
                ADD_FAILURE() << "GIO keeps the first test's schemas for the whole process: run a test that "
                                 "wants others in a process of its own, as ctest does";
                return false;
            }
            resetEverythingWritten();
            return true;
        }
        used = which;
        static QTemporaryDir gnomeDir;
        if (!gnomeDir.isValid())
            return false;
        const QDir root(gnomeDir.path());
        for (const char* folder : { "schemas", "config", "data", "data-dirs" })
            root.mkpath(QString::fromLatin1(folder));
        QFile xml(root.filePath(QStringLiteral("schemas/test.gschema.xml")));
        if (!xml.open(QIODevice::WriteOnly) || xml.write(gnomeSchemaXml(which)) < 0) {
            ADD_FAILURE() << "cannot write the schemas";
            return false;
        }
        xml.close();
        QProcess compile;
        compile.start(QStringLiteral("glib-compile-schemas"), { root.filePath(QStringLiteral("schemas")) });
        if (!compile.waitForFinished(30000) || compile.exitStatus() != QProcess::NormalExit
            || compile.exitCode() != 0) {
            ADD_FAILURE() << "glib-compile-schemas: " << compile.readAllStandardError().toStdString();
            return false;
        }
        qputenv("GSETTINGS_SCHEMA_DIR", QFile::encodeName(root.filePath(QStringLiteral("schemas"))));
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.filePath(QStringLiteral("config"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("data"))));
        // No system schemas: only the ones above.
        qputenv("XDG_DATA_DIRS", QFile::encodeName(root.filePath(QStringLiteral("data-dirs"))));
        return true;
    }

    // GNOME's shortcuts for `settings` as the application attaches them, running an installed program.
    static void attachInstalled(HotkeySettings& settings, UserDefaults& defaults)
    {
        settings.attachGnomeShortcuts(
            std::make_shared<GnomeCustomShortcuts>(QStringLiteral("/usr/bin/interview-tessary")), defaults);
    }

    // Direct access to what GNOME would read, for setting up and checking.
    static GSettings* open(const char* id, const QString& path = {})
    {
        opened().emplace(id, path);
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
        EXPECT_NE(schema, nullptr) << id;
        if (!schema)
            return nullptr;
        const QByteArray where = path.toUtf8();
        GSettings* settings = g_settings_new_full(schema, nullptr, path.isEmpty() ? nullptr : where.constData());
        g_settings_schema_unref(schema);
        return settings;
    }

    static void setStrings(const char* id, const char* key, const QStringList& values, const QString& path = {})
    {
        GSettings* settings = open(id, path);
        ASSERT_NE(settings, nullptr);
        std::vector<QByteArray> bytes;
        std::vector<const gchar*> items;
        for (const QString& value : values)
            bytes.push_back(value.toUtf8());
        for (const QByteArray& b : bytes)
            items.push_back(b.constData());
        items.push_back(nullptr);
        EXPECT_TRUE(g_settings_set_strv(settings, key, items.data()));
        g_settings_sync();
        g_object_unref(settings);
    }

    static void setString(const char* id, const char* key, const QString& value, const QString& path = {})
    {
        GSettings* settings = open(id, path);
        ASSERT_NE(settings, nullptr);
        EXPECT_TRUE(g_settings_set_string(settings, key, value.toUtf8().constData()));
        g_settings_sync();
        g_object_unref(settings);
    }

    // A custom shortcut of someone else's, listed nowhere yet.
    static void writeForeignEntry(const GnomeCustomShortcuts::Entry& entry)
    {
        const char* id = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
        setString(id, "name", entry.name, entry.path);
        setString(id, "command", entry.command, entry.path);
        setString(id, "binding", entry.binding, entry.path);
    }

    static void setList(const QStringList& paths)
    {
        setStrings("org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings", paths);
    }

    // What g_shell_parse_argv, and so GNOME's settings daemon, makes of a command.
    static QStringList parsedCommand(const QString& command)
    {
        gint argc = 0;
        gchar** argv = nullptr;
        QStringList words;
        if (!g_shell_parse_argv(command.toUtf8().constData(), &argc, &argv, nullptr))
            return { QStringLiteral("<unparsable>") };
        for (gint i = 0; i < argc; ++i)
            words << QString::fromUtf8(argv[i]);
        g_strfreev(argv);
        return words;
    }

private:
    // Every schema and path a test opened, and so may have written.
    static std::set<std::pair<std::string, QString>>& opened()
    {
        static std::set<std::pair<std::string, QString>> places;
        return places;
    }

    // Every key of the fixed schemas, of the places opened and of the entries GNOME's list names back to
    // its default: what the program wrote goes too, its entries being listed there or at places opened.
    static void resetEverythingWritten()
    {
        const char* list = "org.gnome.settings-daemon.plugins.media-keys";
        const char* entry = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
        std::set<std::pair<std::string, QString>> places = opened();
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        auto reset = [source](const std::string& id, const QString& path) {
            GSettingsSchema* schema = g_settings_schema_source_lookup(source, id.c_str(), TRUE);
            if (!schema)
                return;
            const QByteArray where = path.toUtf8();
            GSettings* settings = g_settings_new_full(schema, nullptr, path.isEmpty() ? nullptr : where.constData());
            gchar** keys = g_settings_schema_list_keys(schema);
            for (gchar** key = keys; *key; ++key)
                g_settings_reset(settings, *key);
            g_strfreev(keys);
            g_object_unref(settings);
            g_settings_schema_unref(schema);
        };
        if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, list, TRUE)) {
            GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
            if (g_settings_schema_has_key(schema, "custom-keybindings")) {
                GVariant* value = g_settings_get_value(settings, "custom-keybindings");
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
                    const gchar** paths = g_variant_get_strv(value, nullptr);
                    for (const gchar** path = paths; *path; ++path)
                        places.emplace(entry, QString::fromUtf8(*path));
                    g_free(paths);
                }
                g_variant_unref(value);
            }
            g_object_unref(settings);
            g_settings_schema_unref(schema);
        }
        for (const char* id : { list, "org.gnome.desktop.wm.keybindings", "org.gnome.shell.keybindings",
                 "org.gnome.mutter.keybindings", "org.gnome.mutter.wayland.keybindings" })
            places.emplace(id, QString());
        for (const auto& [id, path] : places)
            reset(id, path);
        g_settings_sync();
    }
};

} // namespace tessary::test
