// The anchor of the footprint bench: the least a Qt 6 Widgets program shows, a main window with one label,
// at the size of the program's main window.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setCentralWidget(new QLabel(QStringLiteral("Interview Tessary"), &window));
    window.resize(440, 720);
    window.show();
    return QApplication::exec();
}
