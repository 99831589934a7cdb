// The main of the tests that need a real X server (files named *X11*.cpp): each test process starts an
// Xvfb server of its own on a free display (Xvfb picks it and reports it through -displayfd), runs the
// tests on it with the xcb platform, and stops it at the end. Listing the tests needs no server.
#include "support/XvfbServer.h"

#include <QApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool listingOnly(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    if (listingOnly(argc, argv)) {
        ::testing::InitGoogleMock(&argc, argv);
        return RUN_ALL_TESTS();
    }
    const tessary::test::XvfbServer server
        = tessary::test::startXvfb({ "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-br", "-noreset" });
    if (!server.isRunning()) {
        std::fprintf(stderr, "could not start Xvfb\n");
        tessary::test::stopXvfb(server);
        return 1;
    }
    // The grab path is chosen by the session type; these tests are about the X11 one.
    tessary::test::useAsDesktop(server);
    int result = 1;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleMock(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    tessary::test::stopXvfb(server);
    return result;
}
