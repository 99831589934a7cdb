// The shared main of the benchmark programs.
#include "BenchRun.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    return tessary::bench::runBenchmarks<QCoreApplication>(argc, argv);
}
