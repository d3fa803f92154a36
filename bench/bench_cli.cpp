// orvanta-flash against paced simulators: the same 1 MiB image to one module and
// to four at once at 921600 baud; then a firmware-like MiB (machine code) to an
// ESP32 whose flash erases and writes at a real chip's pace, deflated and plain,
// both verified.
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
// The reference browser tool on the same kind of image and line (ROM mode,
// compressed, with MD5), measured on the team's rig.
constexpr double kReferenceCompressedSeconds = 15.0;
constexpr double kReferencePlainSeconds = 23.0;

// Seconds orvanta-flash takes for `args` on `modules` simulators started with
// `simArgs`, or a negative value when a run fails.
double timeFlash(int modules, const QStringList& simArgs, QStringList args, const QString& workDir)
{
    std::vector<std::unique_ptr<RomSimProcess>> sims;
    for (int i = 0; i < modules; ++i) {
        sims.push_back(std::make_unique<RomSimProcess>(RomSimProcess::Chip::Esp32, simArgs));
        if (!sims.back()->start()) {
            std::printf("simulator did not start: %s\n", qPrintable(sims.back()->errorString()));
            return -1;
        }
        args << "--port" << sims.back()->linkPath();
    }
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
        std::printf("orvanta-flash failed: %s\n", flash.readAllStandardError().constData());
        return -1;
    }
    return seconds;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    qputenv("ORVANTA_ROMSIM", ORVANTA_ROMSIM_PATH);
    QTemporaryDir workDir;

    QByteArray random(kImageSize, Qt::Uninitialized);
    QRandomGenerator generator(20261215);
    generator.fillRange(reinterpret_cast<quint32*>(random.data()), kImageSize / 4);
    QFile program(QStringLiteral(ORVANTA_FLASH_PATH));
    if (!writeFile(workDir.filePath("random.bin"), random) || !program.open(QIODevice::ReadOnly)
        || !writeFile(workDir.filePath("firmware.bin"), program.read(kImageSize))) {
        std::printf("cannot write the test images\n");
        return 1;
    }

    const QStringList line { "--pace" };
    const QStringList esp32 { "--family", "esp32", "--baud", "921600", "--flash-size", "4M" };
    const double one = timeFlash(1, line, esp32 + QStringList { "0x10000:random.bin" }, workDir.path());
    const double four = timeFlash(4, line, esp32 + QStringList { "0x10000:random.bin" }, workDir.path());
    if (one <= 0 || four <= 0) {
        return 1;
    }
    std::printf("1 MiB at 921600 baud, paced: one module %.1f s, four at once %.1f s, four / one = %.2f (goal: at "
                "most 1.20)\n",
        one, four, four / one);

    const QStringList realChip { "--pace", "--real-pace" };
    const QStringList verified = esp32 + QStringList { "--verify", "0x10000:firmware.bin" };
    const double deflated = timeFlash(1, realChip, verified, workDir.path());
    const double plain = timeFlash(1, realChip, verified + QStringList { "--no-compress" }, workDir.path());
    if (deflated <= 0 || plain <= 0) {
        return 1;
    }
    std::printf("firmware-like MiB at 921600 baud, a real chip's flash, verified: compressed %.1f s, plain %.1f s; "
                "plain / compressed = %.2f (goal: at least 1.30); compressed / reference tool's %.1f s = %.2f "
                "(goal: at most 0.90; its plain: %.1f s)\n",
        deflated, plain, plain / deflated, kReferenceCompressedSeconds, deflated / kReferenceCompressedSeconds,
        kReferencePlainSeconds);
    return 0;
}
