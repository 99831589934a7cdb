// tessaryui_launchchild <home> [<information list as JSON>]: sets up logging the way the application does
// at launch (the compiled-in information list unless one is given), reports the log path on standard
// output, then writes one verbose line.
#include "Config/BundledBackend.h"
#include "Core/DiagnosticLog.h"
#include "TessaryUI/App/TessaryApp.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    const QJsonObject info = argc == 3 ? QJsonDocument::fromJson(QByteArray(argv[2])).object()
                                       : tessary::BundledBackend::mainInfo();
    const auto path = tessary::TessaryApp::setUpLogging(info, QString::fromLocal8Bit(argv[1]));
    std::printf("%s\n", path ? qPrintable(*path) : "not redirected");
    std::fflush(stdout);
    tessary::DiagnosticLog::writeVerbose(QStringLiteral("[child] verbose is on"));
    return 0;
}
