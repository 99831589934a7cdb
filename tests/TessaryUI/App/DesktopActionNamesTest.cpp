#include "TessaryUI/App/ActionCommand.h"
#include "TessaryUI/App/CommandLine.h"
#include "TessaryUI/Model/HotkeyDesktop.h"

#include <QStringList>
#include <gtest/gtest.h>

#include <vector>

namespace tessary::test {
namespace {

// The commands the desktops are given (GNOME's custom shortcuts, the compositors' lines) are the ones the
// program reads back as the same action.
TEST(DesktopActionNames, TheCommandDesktopsRunIsReadBackAsItsAction)
{
    for (const OverlayHotkeyAction action : OverlayHotkeyActions::allCases) {
        SCOPED_TRACE(OverlayHotkeyActions::caseName(action).toStdString());
        EXPECT_EQ(HotkeyDesktop::actionName(action), ActionCommand::name(action));
        const QString command = HotkeyDesktop::actionCommand(QStringLiteral("/usr/bin/interview-tessary"), action);
        std::vector<QByteArray> words;
        for (const QString& word : command.split(QLatin1Char(' ')))
            words.push_back(word.toUtf8());
        std::vector<const char*> argv;
        for (const QByteArray& word : words)
            argv.push_back(word.constData());
        const CommandLine::Request request = CommandLine::parse(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(request.kind, CommandLine::Request::Kind::action) << request.line.toStdString();
        EXPECT_EQ(ActionCommand::named(request.action), action);
    }
}

} // namespace
} // namespace tessary::test
