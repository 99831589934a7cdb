// A restart of a signed-in program, as "Restart the app" does it: the new process waits for the old one to
// end, then takes the single instance and the global hotkeys the old one held, with no conflict. It runs the
// release build of scripts/run (signed in against its stand-in backend, on the stand-in's fixed port) under
// a desktop of its own; without that build the test is skipped.
#include "SignedInX11Test.h"
#include "support/X11Input.h"

#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <xcb/xcb.h>

#include <csignal>
#include <iostream>

using namespace tessary;
using namespace tessary::e2e;

namespace {

// Whether another client holds a grab of Ctrl+`key` on the root window: our own grab of it is refused.
bool ctrlKeyIsTaken(int key)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        ADD_FAILURE() << "no X server";
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const test::Freed<xcb_generic_error_t> error { xcb_request_check(c,
        xcb_grab_key_checked(
            c, 1, root, XCB_MOD_MASK_CONTROL, test::xKey(key), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)) };
    constexpr std::uint8_t badAccess = 10;
    const bool taken = error && error->error_code == badAccess;
    if (!error)
        xcb_ungrab_key(c, test::xKey(key), root, XCB_MOD_MASK_CONTROL);
    xcb_flush(c);
    xcb_disconnect(c);
    return taken;
}

class RestartX11Test : public SignedInX11Test { };

TEST_F(RestartX11Test, TheNewProcessWaitsThenTakesTheSingleInstanceAndTheHotkeys)
{
    ChildProcess old;
    ReportLog oldReport(session.path(QStringLiteral("old.jsonl")));
    ASSERT_TRUE(old.start(releaseExecutable(), {}, reportingTo(QStringLiteral("old.jsonl"))));
    ASSERT_TRUE(
        oldReport.waitFor([](const QJsonObject& l) { return visible(l, "signin-email"); }, startLimit));
    // Signed out, the hotkeys are suspended: the probe sees the key free.
    EXPECT_FALSE(ctrlKeyIsTaken(KEY_B));
    signIn(oldReport);
    if (HasFatalFailure())
        return;
    // Signed in with access, the show-and-hide hotkey (Ctrl+B) is live even with the panel hidden.
    ASSERT_TRUE(waitUntil([] { return ctrlKeyIsTaken(KEY_B); }, stepLimit))
        << "the old process holds no hotkey";

    ChildProcess replacement;
    ReportLog newReport(session.path(QStringLiteral("new.jsonl")));
    ASSERT_TRUE(
        replacement.start(releaseExecutable(), { QStringLiteral("--replace"), QString::number(old.pid()) },
            reportingTo(QStringLiteral("new.jsonl"))));
    // The launch line comes before the wait.
    ASSERT_TRUE(
        replacement.waitForError(QRegularExpression(QStringLiteral(" === Parlanta launch ")), startLimit));
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_TRUE(replacement.isRunning()) << "it handed over to the old process instead of waiting";
    EXPECT_EQ(newReport.size(), 0) << "no window while the old process runs";

    old.terminate();
    ASSERT_TRUE(old.waitForFinished(startLimit));
    EXPECT_TRUE(old.exitedNormally());
    EXPECT_EQ(old.exitCode(), 0);

    // Signed in from the stored tokens, it registers its hotkeys once the old grabs are gone.
    ASSERT_TRUE(
        newReport.waitFor([](const QJsonObject& l) { return visible(l, "start-listening"); }, startLimit))
        << "the new process did not reach home; output:\n"
        << replacement.errorLines().join(u'\n').toStdString();
    EXPECT_TRUE(waitUntil([] { return ctrlKeyIsTaken(KEY_B); }, stepLimit))
        << "the new process holds no hotkey";

    ChildProcess third;
    ASSERT_TRUE(third.start(releaseExecutable(), {}, reportingTo(QStringLiteral("third.jsonl"))));
    ASSERT_TRUE(third.waitForFinished(startLimit)) << "a third start must hand over to the new process";
    EXPECT_TRUE(third.exitedNormally());
    EXPECT_EQ(third.exitCode(), 0);
    EXPECT_TRUE(replacement.isRunning());

    replacement.terminate();
    ASSERT_TRUE(replacement.waitForFinished(startLimit));
    EXPECT_EQ(replacement.exitCode(), 0);
    EXPECT_TRUE(processesNaming(session.marker(), QStringLiteral("interview-tessary")).isEmpty());
}

} // namespace
