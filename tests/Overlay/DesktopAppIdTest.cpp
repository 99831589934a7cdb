/*
 * Checks the program's desktop id and the search for its installed desktop entry. Each test points
 * the XDG data variables at two fresh temporary folders, one as the user's and one as the
 * system's, writes entries into them and compares the path found. The variables and the
 * application's desktop file name belong to the whole process, so the fixture saves them before a
 * test and writes them back after it.
 */
#include "Overlay/DesktopAppId.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tessary {
namespace {

// The folders the entry is looked for in, each a fresh one: nothing of the machine's own is found.
class DesktopAppIdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedHome_ = qgetenv("XDG_DATA_HOME");
        savedDirs_ = qgetenv("XDG_DATA_DIRS");
        savedName_ = QGuiApplication::desktopFileName();
        qputenv("XDG_DATA_HOME", QFile::encodeName(home_.path()));
        qputenv("XDG_DATA_DIRS", QFile::encodeName(system_.path()));
        QGuiApplication::setDesktopFileName(DesktopAppId::programId);
    }
    void TearDown() override
    {
        qputenv("XDG_DATA_HOME", savedHome_);
        qputenv("XDG_DATA_DIRS", savedDirs_);
        QGuiApplication::setDesktopFileName(savedName_);
    }
    static QString writeEntry(const QString& dataDir, const QString& name)
    {
        // The fresh folder has no "applications" subfolder yet, and opening a file does not create
        // one.
        QDir(dataDir).mkpath(QStringLiteral("applications"));
        const QString path = QDir(dataDir).filePath(QStringLiteral("applications/") + name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Desktop Entry]\nType=Application\nName=Parlanta\nExec=interview-tessary\n");
        return path;
    }

    QTemporaryDir home_;
    QTemporaryDir system_;

private:
    QByteArray savedHome_;
    QByteArray savedDirs_;
    QString savedName_;
};

TEST_F(DesktopAppIdTest, TheIdIsTheDesktopEntrysName)
{
    EXPECT_EQ(DesktopAppId::id(), QStringLiteral("org.tessary.InterviewTessary"));
    // TearDown puts the name back.
    QGuiApplication::setDesktopFileName(QString());
    EXPECT_EQ(DesktopAppId::id(), QStringLiteral("org.tessary.InterviewTessary")) << "unset, the installed entry's name";
}

TEST_F(DesktopAppIdTest, TheEntryIsFoundWhereverTheXdgFoldersHaveIt)
{
    EXPECT_TRUE(DesktopAppId::installedEntry().isEmpty()) << "nothing installed";
    writeEntry(system_.path(), QStringLiteral("other-program.desktop"));
    EXPECT_TRUE(DesktopAppId::installedEntry().isEmpty()) << "another program's entry is not ours";

    const QString system = writeEntry(system_.path(), QStringLiteral("org.tessary.InterviewTessary.desktop"));
    EXPECT_EQ(DesktopAppId::installedEntry(), system);
    // The system entry stays in place, so both folders now match and the result shows which is
    // preferred.
    const QString user = writeEntry(home_.path(), QStringLiteral("org.tessary.InterviewTessary.desktop"));
    EXPECT_EQ(DesktopAppId::installedEntry(), user) << "the user's own comes first";
}

} // namespace
} // namespace tessary
