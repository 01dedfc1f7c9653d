// The bare side of bench_startup: a Qt Widgets program and nothing else, one
// QMainWindow of the program's size, shown and left to the event loop.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1400, 850);
    window.show();
    return app.exec();
}
