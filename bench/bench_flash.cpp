// Flashes a 1 MiB image into the ROM bootloader simulator with the line paced at
// real UART speed and prints how close the run comes to the wire's own limit;
// then times how long a silent module takes to be reported.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>

#include "flash_run.h"
#include "log.h"
#include "romsim_process.h"

namespace {

constexpr int kImageSize = 1024 * 1024;
constexpr int kBitsPerByte = 10;  // start bit, eight data bits, stop bit

struct RunResult {
    double seconds = 0;
    std::string lastMessage;
};

// Keeps the last status text of a run.
struct LastMessage final : RunObserver {
    void sendst(int) override { }
    void sendmsg(const std::string& text) override { last = text; }
    std::string last;
};

// Runs one flash through the same run the window and the command line use, and times it.
RunResult timeRun(const QString& port, uint32_t baud)
{
    RunOptions options;
    options.port_name = port.toStdString();
    options.baud_rate = baud;
    options.images = image_plan(FirmwareFamily::Esp8266, "app.bin", "4M");
    LastMessage observer;
    loader::StopRequest never;
    QElapsedTimer clock;
    clock.start();
    run_flash(options, observer, never);
    return { clock.elapsed() / 1000.0, observer.last };
}

qulonglong wireBytes(const QString& simulatorOutput)
{
    const QRegularExpression totals(QStringLiteral("line totals: received (\\d+) bytes, sent (\\d+) bytes"));
    const QRegularExpressionMatch match = totals.match(simulatorOutput);
    return match.hasMatch() ? match.captured(1).toULongLong() + match.captured(2).toULongLong() : 0;
}

bool pacedFlash(uint32_t baud)
{
    RomSimProcess sim(RomSimProcess::Chip::Esp8266, { QStringLiteral("--pace") });
    if (!sim.start()) {
        std::printf("simulator did not start: %s\n", qPrintable(sim.errorString()));
        return false;
    }
    const RunResult run = timeRun(sim.linkPath(), baud);
    sim.finish();
    const qulonglong bytes = wireBytes(sim.standardError());
    const double wireSeconds = static_cast<double>(bytes) * kBitsPerByte / baud;
    std::printf("%7u baud: %d-byte image flashed in %6.1f s; %llu bytes on the wire need %6.1f s; "
                "run / wire = %.2f  (%s)\n",
        baud, kImageSize, run.seconds, bytes, wireSeconds, wireSeconds > 0 ? run.seconds / wireSeconds : 0.0,
        run.lastMessage == "Ошибка прошивки" ? "FAILED" : "ok");
    return true;
}

void silentModule()
{
    RomSimProcess sim(RomSimProcess::Chip::Esp8266, { QStringLiteral("--silent") });
    if (!sim.start()) {
        std::printf("simulator did not start: %s\n", qPrintable(sim.errorString()));
        return;
    }
    const RunResult run = timeRun(sim.linkPath(), 115200);
    sim.finish();
    std::printf("silent module: \"%s\" after %.1f s\n", run.lastMessage.c_str(), run.seconds);
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    devlog::set_sink([](const std::string&) {});  // the figures only
    qputenv("ORVANTA_ROMSIM", ORVANTA_ROMSIM_PATH);
    QTemporaryDir workDir;
    QDir::setCurrent(workDir.path());

    QByteArray image(kImageSize, Qt::Uninitialized);
    QRandomGenerator generator(20261215);
    generator.fillRange(reinterpret_cast<quint32*>(image.data()), kImageSize / 4);
    QFile file(QStringLiteral("app.bin"));
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != kImageSize) {
        std::printf("cannot write the test image\n");
        return 1;
    }
    file.close();

    for (uint32_t baud : { 115200u, 921600u }) {
        if (!pacedFlash(baud)) {
            return 1;
        }
    }
    silentModule();
    return 0;
}
