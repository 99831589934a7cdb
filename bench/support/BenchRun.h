#pragma once

// The body every benchmark program's main shares: the Qt application object of the given type first, so
// that event loops, timers, sockets (and widgets, with a QApplication) work inside the benchmarks.
#include <benchmark/benchmark.h>

namespace tessary::bench {

template <class Application> int runBenchmarks(int& argc, char** argv)
{
    Application app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace tessary::bench
