// tessaryui_programchild: writes "ready", waits for a line on standard input (the test renames or removes
// this file meanwhile), then writes the file the desktop's commands would run for it and why none can, a
// line each (the second empty when one can).
#include "TessaryUI/Model/HotkeyDesktop.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return 2;
    const tessary::CommandProgram program = tessary::HotkeyDesktop::currentProgram();
    std::printf("%s\n%s\n", program.path.toUtf8().constData(),
        program.problem.value_or(QString()).toUtf8().constData());
    return 0;
}
