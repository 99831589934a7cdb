/*
 * Checks the preference store against real JSON files in a temporary folder, from both sides: what
 * the store writes is read back by another store or by plain JSON parsing, and files written by
 * hand are opened by the store. Because one process may cache a file it has already opened, some
 * tests also read a copy under another name. Typed reads give an empty optional for a missing key
 * or a value of another kind. The last test covers only the path of the standard file.
 */
#include "Localization/UserDefaults.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace tessary {
namespace {

class UserDefaultsTest : public test::TempDirTest {
protected:
    QString file() const { return path("config/Interview Tessary/preferences.json"); }

    // Goes past the store to the bytes on disk. It returns a value, so it can only use EXPECT:
    // after a failed open or parse it gives an empty object, and the caller's comparisons fail in
    // turn.
    QJsonObject readFileAsJson() const
    {
        QFile f(file());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        return doc.object();
    }

    // The ASSERT macros need a void function, and a failure leaves only this helper, not the
    // calling test. The file is closed on return, so the contents are flushed before a store opens
    // it.
    void writeFile(const QByteArray& contents) const
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file()).absolutePath()));
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(contents), contents.size());
    }
};

TEST_F(UserDefaultsTest, ValuesKeepTheirTypesInANewStoreOnTheSameFile)
{
    {
        UserDefaults defaults(file());
        defaults.setValue("overlay.always_on_top", true);
        defaults.setValue("overlay.bordered", false);
        defaults.setValue("count", 42);
        defaults.setValue("negative", -7);
        // Widened before the shift, because shifting a plain int by 60 bits is undefined.
        defaults.setValue("big", qint64(1) << 60);
        defaults.setValue("overlay.opacity", 0.75);
        defaults.setValue("whole", 1.0);
        defaults.setValue("interviewLanguage", "ru");
        defaults.setValue("text", QString::fromUtf8("quote \" slash \\ line\nend, Ελληνικά, \u0001"));
        // Looks like a number but is stored as text; after reopening it must read as the string
        // "12" and not as an integer.
        defaults.setValue("numeric.text", "12");
        defaults.setValue("overlay.hotkeys.overrides", QVariantMap{{"toggleVisibility", "cmd+shift+h"}});
        defaults.setValue("list", QVariantList{1, "two", true});
    }

    // The same file again, and a copy of it (which this process has never cached, so it
    // shows what the file itself holds).
    ASSERT_TRUE(QFile::copy(file(), path("copy.json")));
    for (const QString& where : {file(), path("copy.json")}) {
        SCOPED_TRACE(where.toStdString());
        UserDefaults reopened(where);
        EXPECT_EQ(reopened.status(), QSettings::NoError);
        EXPECT_EQ(reopened.value("overlay.always_on_top").typeId(), QMetaType::Bool);
        EXPECT_EQ(reopened.boolValue("overlay.always_on_top"), true);
        EXPECT_EQ(reopened.boolValue("overlay.bordered"), false);
        EXPECT_EQ(reopened.integerValue("count"), 42);
        // Only a fractional type is ruled out; which integer type comes back is left open.
        EXPECT_NE(reopened.value("count").typeId(), QMetaType::Double);
        EXPECT_EQ(reopened.integerValue("negative"), -7);
        EXPECT_EQ(reopened.integerValue("big"), qint64(1) << 60);
        EXPECT_EQ(reopened.value("overlay.opacity").typeId(), QMetaType::Double);
        EXPECT_EQ(reopened.doubleValue("overlay.opacity"), 0.75);
        // A whole fractional number is still a number.
        EXPECT_EQ(reopened.doubleValue("whole"), 1.0);
        // No type is fixed for 1.0 after reloading, so both reads have to give it.
        EXPECT_EQ(reopened.integerValue("whole"), 1);
        EXPECT_EQ(reopened.stringValue("interviewLanguage"), "ru");
        EXPECT_EQ(reopened.stringValue("text"), QString::fromUtf8("quote \" slash \\ line\nend, Ελληνικά, \u0001"));
        EXPECT_EQ(reopened.stringValue("numeric.text"), "12");
        EXPECT_EQ(reopened.integerValue("numeric.text"), std::nullopt);
        EXPECT_EQ(reopened.dictionaryValue("overlay.hotkeys.overrides"),
            (QVariantMap{{"toggleVisibility", "cmd+shift+h"}}));
        const QVariantList list = reopened.value("list").toList();
        // Fatal on a mismatch, because at() below would go out of range on a shorter list.
        ASSERT_EQ(list.size(), 3);
        EXPECT_EQ(list.at(0).toLongLong(), 1);
        EXPECT_EQ(list.at(1).toString(), "two");
        EXPECT_EQ(list.at(2).typeId(), QMetaType::Bool);
    }
}

TEST_F(UserDefaultsTest, DottedKeysAreTopLevelKeysInThePlainJsonFile)
{
    UserDefaults defaults(file());
    defaults.setValue("overlay.opacity", 0.5);
    defaults.setValue("overlay.hotkeys.enabled", true);
    defaults.setValue("interviewLanguage", "de");

    // The store is still alive here, so each setValue must have reached the disk without waiting
    // for its destruction.
    const QJsonObject json = readFileAsJson();
    // QJsonObject gives its keys sorted, hence not the order of writing. Had the dots made nested
    // objects, a single "overlay" key would stand in place of two.
    EXPECT_EQ(json.keys(), (QStringList{"interviewLanguage", "overlay.hotkeys.enabled", "overlay.opacity"}));
    EXPECT_EQ(json.value("overlay.opacity").toDouble(), 0.5);
    EXPECT_TRUE(json.value("overlay.hotkeys.enabled").isBool());
    EXPECT_EQ(json.value("interviewLanguage").toString(), "de");
    EXPECT_EQ(defaults.keys(), json.keys());
}

TEST_F(UserDefaultsTest, ReadsAFileWrittenByHandAndKeepsItsOtherKeysOnWrite)
{
    writeFile(R"({"overlay.bordered": true, "overlay.opacity": 0.9, "tessary.hotkeysHint.hidden": false,
                  "overlay.frame": "{{10, 20}, {300, 400}}"})");
    UserDefaults defaults(file());
    EXPECT_EQ(defaults.boolValue("overlay.bordered"), true);
    EXPECT_EQ(defaults.doubleValue("overlay.opacity"), 0.9);

    // One write must carry over the keys this store was never asked for: four from the file and
    // the new one make five.
    defaults.setValue("interviewLanguage", "fr");

    const QJsonObject json = readFileAsJson();
    EXPECT_EQ(json.size(), 5);
    EXPECT_EQ(json.value("overlay.frame").toString(), "{{10, 20}, {300, 400}}");
    EXPECT_TRUE(json.value("tessary.hotkeysHint.hidden").isBool());
    EXPECT_EQ(json.value("interviewLanguage").toString(), "fr");
}

TEST_F(UserDefaultsTest, RemoveAndInvalidValueDeleteTheKeyOnDisk)
{
    {
        UserDefaults defaults(file());
        defaults.setValue("a", 1);
        defaults.setValue("b", 2);
        defaults.setValue("c", 3);
        defaults.remove("a");
        // An invalid QVariant acts as a removal, so "b" disappears from the file just as "a" does
        // and only "c" is left.
        defaults.setValue("b", QVariant());
        EXPECT_FALSE(defaults.contains("a"));
        EXPECT_FALSE(defaults.contains("b"));
    }
    UserDefaults reopened(file());
    EXPECT_EQ(reopened.keys(), QStringList{"c"});
    EXPECT_EQ(reopened.value("a"), QVariant());
}

TEST_F(UserDefaultsTest, TypedReadsRejectOtherKinds)
{
    UserDefaults defaults(file());
    defaults.setValue("flag", true);
    defaults.setValue("flagText", "true");
    defaults.setValue("half", 2.5);
    defaults.setValue("two", 2.0);
    defaults.setValue("three", 3);

    EXPECT_EQ(defaults.boolValue("flagText"), std::nullopt);
    EXPECT_EQ(defaults.boolValue("three"), std::nullopt);
    EXPECT_EQ(defaults.stringValue("flag"), std::nullopt);
    // A plain QVariant would turn true into 1; the typed reads do not let a flag pass as a number.
    EXPECT_EQ(defaults.integerValue("flag"), std::nullopt);
    EXPECT_EQ(defaults.doubleValue("flag"), std::nullopt);
    // 2.5 is neither rounded nor cut, while 2.0 below loses nothing as an integer and is accepted.
    // The other way round, the integer 3 is accepted as 3.0.
    EXPECT_EQ(defaults.integerValue("half"), std::nullopt);
    EXPECT_EQ(defaults.integerValue("two"), 2);
    EXPECT_EQ(defaults.doubleValue("three"), 3.0);
    EXPECT_EQ(defaults.dictionaryValue("flag"), std::nullopt);
    EXPECT_EQ(defaults.boolValue("missing"), std::nullopt);
    EXPECT_FALSE(defaults.value("missing").isValid());
}

// Reading a missing key must not create the file. The folder is listed with hidden files, so a
// leftover whose name starts with a dot would show up too.
TEST_F(UserDefaultsTest, NoFileUntilTheFirstWrite)
{
    UserDefaults defaults(file());
    EXPECT_EQ(defaults.value("interviewLanguage"), QVariant());
    EXPECT_FALSE(QFile::exists(file()));
    defaults.setValue("interviewLanguage", "ja");
    EXPECT_TRUE(QFile::exists(file()));
    // The save goes through a temporary file and a rename: nothing else is left in the folder.
    EXPECT_EQ(QDir(QFileInfo(file()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
        QStringList{"preferences.json"});
}

// A damaged file must not block saving: it reads as empty and the next write replaces it.
TEST_F(UserDefaultsTest, UnreadableFileReadsAsEmptyAndCanBeWrittenAgain)
{
    // The first is not JSON at all; the other two are valid JSON whose top level is an array or a
    // string, which cannot hold keys.
    for (const QByteArray& damaged : {QByteArray("{ this is not json"), QByteArray("[1, 2]"), QByteArray("\"ru\"")}) {
        SCOPED_TRACE(damaged.toStdString());
        writeFile(damaged);
        {
            UserDefaults defaults(file());
            EXPECT_EQ(defaults.value("interviewLanguage"), QVariant());
            // The error is reported, yet the write that follows on the same object must still
            // succeed.
            EXPECT_EQ(defaults.status(), QSettings::FormatError);
            defaults.setValue("interviewLanguage", "ja");
        }
        EXPECT_EQ(readFileAsJson().value("interviewLanguage").toString(), "ja");
        // QFile::copy refuses to overwrite, so the copy from the previous round goes first. In the
        // first round there is none, and the result is ignored.
        QFile::remove(path("copy.json"));
        ASSERT_TRUE(QFile::copy(file(), path("copy.json")));
        EXPECT_EQ(UserDefaults(path("copy.json")).stringValue("interviewLanguage"), "ja");
    }
}

TEST_F(UserDefaultsTest, StandardFileIsUnderTheConfigHome)
{
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    // qgetenv gives an empty array both for an unset variable and for an empty one, so this flag
    // decides between restoring and unsetting.
    const bool hadValue = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", path().toUtf8());
    // Asked for while the variable is changed, which is put back before the check so that a
    // failure cannot leave it behind.
    const QString standard = UserDefaults::standardFilePath();
    if (hadValue)
        qputenv("XDG_CONFIG_HOME", saved);
    else
        qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(standard, path("Interview Tessary/preferences.json"));
}

} // namespace
} // namespace tessary
