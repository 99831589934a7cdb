// core_logchild <home>: redirects standard error if detached, reports the outcome on standard output,
// then writes one log line and one raw line to standard error.
#include "Core/AppLogFile.h"
#include "Core/DiagnosticLog.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const auto path = tessary::AppLogFile::redirectStderrIfDetached(QString::fromLocal8Bit(argv[1]));
    std::printf("%s\n", path ? qPrintable(QStringLiteral("redirected ") + *path) : "not redirected");
    std::fflush(stdout);
    tessary::DiagnosticLog::write(QStringLiteral("[child] hello from the log"));
    std::fputs("raw stderr line\n", stderr);
    return 0;
}
