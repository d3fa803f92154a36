#include <QApplication>
#include <QLoggingCategory>

#include "app_icon.h"
#include "log.h"
#include "mainwindow.h"
#include "service_address.h"

#ifdef Q_OS_WIN
#include "dll_search_win32.h"
#endif

namespace {

// What the device side says of each run.
Q_LOGGING_CATEGORY(lcDevice, "orvanta.device")

}  // namespace

int main(int argc, char* argv[])
{
#ifdef Q_OS_WIN
    restrictDllSearch();
#endif
    // The window's fixed geometry is in device-independent pixels, scaled as a
    // whole by the display's factor. Unrounded: at 125 % and 150 % the window
    // grows by exactly that, where rounding would leave it at 100 % or double it.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(argc, argv);
    QApplication::setWindowIcon(applicationIcon());
    // Lets the desktop match the window to the menu entry, whose icon it shows.
    QGuiApplication::setDesktopFileName(QStringLiteral("ru.orvanta.Flasher"));
    // The device side's diagnostics join the rest of the program's debug output, under a category of their own.
    devlog::set_sink([](const std::string& line) { qCDebug(lcDevice).noquote() << QString::fromStdString(line); });
    MainWindow window(serviceBaseUrl());
    window.show();
    return app.exec();
}
