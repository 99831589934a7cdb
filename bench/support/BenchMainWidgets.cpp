// The shared main of the benchmark programs that build widgets: offscreen unless the environment names a
// platform, so that views lay out and paint without a display.
#include "BenchRun.h"

#include <QApplication>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return tessary::bench::runBenchmarks<QApplication>(argc, argv);
}
