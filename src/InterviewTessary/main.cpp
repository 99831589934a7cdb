#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Interview Tessary"));
    QApplication::setOrganizationName(QStringLiteral("Interview Tessary"));
    return 0;
}
