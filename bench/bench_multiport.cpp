// Flashes the same 1 MiB image with orvanta-flash to one simulated module and to
// four at once, each on a line paced like a real UART at 921600 baud, and
// prints how much longer the four take than the one.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>
#include <vector>

#include "romsim_process.h"

namespace {

constexpr int kImageSize = 1024 * 1024;
constexpr int kRunTimeoutMs = 300000;

// Seconds orvanta-flash takes for the image on `modules` paced simulators, or
// a negative value when a run fails.
double flashModules(int modules, const QString& workDir)
{
    std::vector<std::unique_ptr<RomSimProcess>> sims;
    QStringList args { "--family", "esp32", "--baud", "921600", "--flash-size", "4M" };
    for (int i = 0; i < modules; ++i) {
        sims.push_back(std::make_unique<RomSimProcess>(RomSimProcess::Chip::Esp32, QStringList { "--pace" }));
        if (!sims.back()->start()) {
            std::printf("simulator did not start: %s\n", qPrintable(sims.back()->errorString()));
            return -1;
        }
        args << "--port" << sims.back()->linkPath();
    }
    args << "0x10000:app.bin";

    QProcess flash;
    flash.setWorkingDirectory(workDir);
    QElapsedTimer clock;
    clock.start();
    flash.start(QStringLiteral(ORVANTA_FLASH_PATH), args);
    const bool ended = flash.waitForFinished(kRunTimeoutMs);
    const double seconds = clock.elapsed() / 1000.0;
    for (auto& sim : sims) {
        sim->finish();
    }
    if (!ended || flash.exitCode() != 0) {
        std::printf("%d module(s): orvanta-flash failed: %s\n", modules, flash.readAllStandardError().constData());
        return -1;
    }
    return seconds;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    qputenv("ORVANTA_ROMSIM", ORVANTA_ROMSIM_PATH);
    QTemporaryDir workDir;
    QByteArray image(kImageSize, Qt::Uninitialized);
    QRandomGenerator generator(20261215);
    generator.fillRange(reinterpret_cast<quint32*>(image.data()), kImageSize / 4);
    QFile file(workDir.filePath(QStringLiteral("app.bin")));
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != kImageSize) {
        std::printf("cannot write the test image\n");
        return 1;
    }
    file.close();

    const double one = flashModules(1, workDir.path());
    const double four = flashModules(4, workDir.path());
    if (one <= 0 || four <= 0) {
        return 1;
    }
    std::printf("1 MiB at 921600 baud, paced: one module %.1f s, four at once %.1f s, four / one = %.2f (goal: at "
                "most 1.20)\n",
        one, four, four / one);
    return 0;
}
