#include <QApplication>
#include <QDebug>

#include "log.h"
#include "mainwindow.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The device side's diagnostics join the rest of the program's debug output.
    devlog::set_sink([](const std::string& line) { qDebug().noquote() << QString::fromStdString(line); });
    MainWindow window;
    window.show();
    return app.exec();
}
