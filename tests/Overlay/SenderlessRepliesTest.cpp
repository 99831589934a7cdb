// The relay that gives the program's connection its replies as Qt 6.8 reads them: without a sender, while
// signals keep theirs. The backends' tests on it mean something only while this holds.
#include "DesktopHotkeysBus.h"

#include <QDBusMessage>
#include <QtGlobal>
#include <gtest/gtest.h>

namespace tessary::test {
namespace {

class SenderlessRepliesTest : public DesktopHotkeysBus { };

TEST_F(SenderlessRepliesTest, aReplyThroughTheRelayHasNoSenderAndItsArgumentsStay)
{
    // Each its own: a copy of a message shares its arguments.
    const auto ask = [](const QString& name) {
        QDBusMessage question = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
            QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
            QStringLiteral("GetNameOwner"));
        question << name;
        return question;
    };
    const QDBusMessage question = ask(QStringLiteral("org.freedesktop.DBus"));
    const QDBusMessage direct = client(Replies::withSender).call(question, QDBus::Block, 5000);
    const QDBusMessage relayed = client(Replies::withoutSender).call(question, QDBus::Block, 5000);
    ASSERT_EQ(direct.type(), QDBusMessage::ReplyMessage) << direct.errorMessage().toStdString();
    ASSERT_EQ(relayed.type(), QDBusMessage::ReplyMessage) << relayed.errorMessage().toStdString();
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    // Before 6.8 Qt names a reply's sender; 6.8 leaves it empty, as the relay does on every Qt.
    EXPECT_EQ(direct.service().toStdString(), "org.freedesktop.DBus");
#endif
    EXPECT_EQ(relayed.service().toStdString(), "");
    EXPECT_EQ(relayed.arguments(), direct.arguments());

    // An error reply too.
    const QDBusMessage error
        = client(Replies::withoutSender).call(ask(QStringLiteral("org.example.NobodyHere")), QDBus::Block, 5000);
    EXPECT_EQ(error.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(error.errorName().toStdString(), "org.freedesktop.DBus.Error.NameHasNoOwner");
    EXPECT_EQ(error.service().toStdString(), "");
}

} // namespace
} // namespace tessary::test
