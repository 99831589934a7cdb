// The shared GoogleTest main: every test runs with a Qt application object on the main thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/XvfbServer.h"

#ifdef TESSARY_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv)
{
    tessary::test::leaveDesktopSession();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TestApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
