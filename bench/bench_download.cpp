// Downloads firmware of 16 MiB and 64 MiB from the stand-in service on 127.0.0.1
// through the window's service client and prints the program's peak resident
// memory against its idle figure. Each download is measured in a process of its
// own (this program with --download), and the service runs in another (with
// --serve), so neither an earlier download nor the service's copy of the body counts.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "fake_orvanta_service.h"
#include "service_client.h"

namespace {

constexpr qint64 kMiB = 1024 * 1024;
const QString kServeOption = QStringLiteral("--serve");
const QString kDownloadOption = QStringLiteral("--download");

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when unknown.
qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

// Lets the peak start again from the memory in use now.
bool resetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

// The child: serves a body of the given size as the default firmware and prints
// its address, until it is killed.
int serve(qint64 bytes)
{
    FakeOrvantaService service;
    service.setAnswer("/p/main/download/2/", FakeOrvantaService::Answer::ok(QByteArray(bytes, '\x5a')));
    std::printf("%s\n", qPrintable(service.baseUrl().toString()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}

struct Figures {
    qint64 idleKiB = -1;
    qint64 peakKiB = -1;
    qint64 fileBytes = 0;
    bool launched = false;
};

// Downloads through a service client on widgets like the window's.
Figures download(qint64 bytes, const QString& program)
{
    Figures figures;
    QProcess server;
    server.start(program, { kServeOption, QString::number(bytes) });
    if (!server.waitForReadyRead(30000)) {
        return figures;
    }
    const QUrl base(QString::fromLatin1(server.readLine().trimmed()));

    QWidget window;
    auto* family = new QComboBox(&window);
    family->addItem(QStringLiteral("esp8266"));
    auto* profiles = new QComboBox(&window);
    auto* status = new QLabel(&window);
    auto* flashButton = new QPushButton(&window);
    auto* firmwareFile = new QLineEdit(&window);
    flashButton->setEnabled(false);
    ServiceClient client(
        ServiceView { &window, family, profiles, status, flashButton, firmwareFile }, base, [] { return QString(); },
        [&figures](FirmwareFamily) {
            figures.launched = true;
            QCoreApplication::quit();
        });
    // A download that fails gives the button back.
    QTimer failed;
    QObject::connect(&failed, &QTimer::timeout, [flashButton] {
        if (flashButton->isEnabled()) {
            QCoreApplication::quit();
        }
    });
    failed.start(50);

    QCoreApplication::processEvents();
    resetPeak();
    figures.idleKiB = statusKiB("VmRSS");
    client.downloadFirmware();
    QCoreApplication::exec();
    figures.peakKiB = statusKiB("VmHWM");
    figures.fileBytes = QFile(QStringLiteral("esp8266_temp.bin")).size();

    server.kill();
    server.waitForFinished();
    return figures;
}

// The measuring process: one download of this many MiB, its figures on stdout.
int measure(qint64 mib)
{
    QTemporaryDir workDir;
    QDir::setCurrent(workDir.path());
    const Figures figures = download(mib * kMiB, QCoreApplication::applicationFilePath());
    if (!figures.launched || figures.fileBytes != mib * kMiB) {
        std::printf("%3lld MiB download failed (%lld bytes arrived)\n", mib, figures.fileBytes);
        return 1;
    }
    std::printf("%3lld MiB download: peak resident memory %6.1f MiB, idle %6.1f MiB, growth %5.1f MiB\n", mib,
        figures.peakKiB / 1024.0, figures.idleKiB / 1024.0, (figures.peakKiB - figures.idleKiB) / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("offscreen")).toUtf8());
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.value(1) == kServeOption) {
        return serve(arguments.value(2).toLongLong());
    }
    if (arguments.value(1) == kDownloadOption) {
        return measure(arguments.value(2).toLongLong());
    }
    for (int mib : { 16, 64 }) {
        QProcess measuring;
        measuring.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        measuring.start(QCoreApplication::applicationFilePath(), { kDownloadOption, QString::number(mib) });
        if (!measuring.waitForFinished(-1) || measuring.exitCode() != 0) {
            return 1;
        }
    }
    return 0;
}
