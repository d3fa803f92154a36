// orvanta-flash as a station, against paced simulated ESP32s at 921600 baud:
// the three-image plan flashed a second time with --skip-unchanged against the
// first time, and against a run where every image changed; then 1, 4 and 16
// modules flashed at once by --watch, with the time and the host CPU per module.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <vector>

#include "romsim_process.h"

namespace {

constexpr int kRunTimeoutMs = 600000;
constexpr int kAppSize = 1024 * 1024;
const QStringList kPlan { "--family", "esp32", "--baud", "921600", "--flash-size", "4M", "app.bin" };
const QStringList kRealChip { "--pace", "--real-pace" };

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    bytes[0] = static_cast<char>(0xE9);
    return bytes;
}

// The plan's three files: bootloader and partition table random (by seed), the
// application the first MiB of a program (machine code, which deflates as
// firmware does) with its last KiB varied by seed.
bool writePlan(const QString& dir, quint32 seed)
{
    QFile program(QStringLiteral(ORVANTA_FLASH_PATH));
    if (!program.open(QIODevice::ReadOnly)) {
        return false;
    }
    QByteArray app = program.read(kAppSize);
    app.replace(app.size() - 1024, 1024, randomBytes(1024, seed));
    return writeFile(dir + "/esp32_bootloader.bin", randomBytes(24 * 1024, seed + 1))
        && writeFile(dir + "/esp32_partitions_4MB.bin", randomBytes(3072, seed + 2))
        && writeFile(dir + "/app.bin", app);
}

double childCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Seconds of one plain run on a module whose flash starts as flashIn (empty:
// erased); the flash it ends with goes to flashOut. Negative on a failure.
double timeRun(const QString& dir, const QStringList& extra, const QString& flashIn, QByteArray* flashOut)
{
    QStringList simArgs = kRealChip;
    if (!flashIn.isEmpty()) {
        simArgs << "--flash-in" << flashIn;
    }
    RomSimProcess sim(RomSimProcess::Chip::Esp32, simArgs);
    if (!sim.start()) {
        std::printf("simulator did not start: %s\n", qPrintable(sim.errorString()));
        return -1;
    }
    QProcess flash;
    flash.setWorkingDirectory(dir);
    QElapsedTimer clock;
    clock.start();
    flash.start(QStringLiteral(ORVANTA_FLASH_PATH), QStringList { "--port", sim.linkPath() } + extra + kPlan);
    const bool ended = flash.waitForFinished(kRunTimeoutMs);
    const double seconds = clock.elapsed() / 1000.0;
    sim.finish();
    if (!ended || flash.exitCode() != 0) {
        std::printf("orvanta-flash failed: %s\n", flash.readAllStandardError().constData());
        return -1;
    }
    if (flashOut != nullptr) {
        *flashOut = sim.flashImage();
    }
    return seconds;
}

struct ScaleFigures {
    double seconds = -1;  // from the ports' appearing to the last record
    double cpuSeconds = 0;  // the station's, all of its run
};

int linesIn(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
}

// modules simulators plugged at once into a watching station.
ScaleFigures timeStation(const QString& dir, int modules)
{
    const QString watched = dir + QStringLiteral("/ports%1").arg(modules);
    const QString report = dir + QStringLiteral("/units%1.jsonl").arg(modules);
    QDir().mkpath(watched);
    std::vector<std::unique_ptr<RomSimProcess>> sims;
    for (int i = 0; i < modules; ++i) {
        sims.push_back(std::make_unique<RomSimProcess>(RomSimProcess::Chip::Esp32, QStringList { "--pace" }));
        if (!sims.back()->start()) {
            std::printf("simulator did not start: %s\n", qPrintable(sims.back()->errorString()));
            return {};
        }
    }
    const double cpuBefore = childCpuSeconds();
    QProcess station;
    station.setWorkingDirectory(dir);
    station.start(
        QStringLiteral(ORVANTA_FLASH_PATH), QStringList { "--watch=" + watched + "/tty*", "--report", report } + kPlan);
    station.waitForStarted();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < modules; ++i) {
        QFile::link(sims[static_cast<size_t>(i)]->linkPath(), watched + QStringLiteral("/tty%1").arg(i));
    }
    while (linesIn(report) < modules && clock.elapsed() < kRunTimeoutMs) {
        QThread::msleep(20);
    }
    ScaleFigures figures;
    figures.seconds = clock.elapsed() / 1000.0;
    ::kill(static_cast<pid_t>(station.processId()), SIGINT);
    station.waitForFinished(kRunTimeoutMs);
    figures.cpuSeconds = childCpuSeconds() - cpuBefore;
    for (auto& sim : sims) {
        sim->finish();
    }
    if (linesIn(report) < modules || QFile(report).open(QIODevice::ReadOnly) == false) {
        std::printf("the station did not flash %d modules: %s\n", modules, station.readAllStandardError().constData());
        return {};
    }
    QFile records(report);
    records.open(QIODevice::ReadOnly);
    if (records.readAll().count("\"result\":\"written\"") != modules) {
        std::printf("not every module was written; see %s\n", qPrintable(report));
        return {};
    }
    return figures;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    qputenv("ORVANTA_ROMSIM", ORVANTA_ROMSIM_PATH);
    QTemporaryDir workDir;
    const QString dir = workDir.path();
    if (!writePlan(dir, 1)) {
        std::printf("cannot write the test images\n");
        return 1;
    }

    QByteArray flashed;
    const double first = timeRun(dir, {}, {}, &flashed);
    const QString flashedPath = dir + "/flashed.bin";
    if (first <= 0 || !writeFile(flashedPath, flashed)) {
        return 1;
    }
    const double unchanged = timeRun(dir, { "--skip-unchanged" }, flashedPath, nullptr);
    if (!writePlan(dir, 2)) {
        return 1;
    }
    const double changedSkipping = timeRun(dir, { "--skip-unchanged" }, flashedPath, nullptr);
    const double changedPlain = timeRun(dir, {}, flashedPath, nullptr);
    if (unchanged <= 0 || changedSkipping <= 0 || changedPlain <= 0) {
        return 1;
    }
    std::printf("three-image ESP32 plan (24 KiB, 3 KiB, firmware-like MiB) at 921600 baud, a real chip's flash:\n"
                "  first %.1f s; again with --skip-unchanged %.1f s: %.1f times faster (goal: at least 3)\n"
                "  every image changed: --skip-unchanged %.1f s, without %.1f s: %.3f times (goal: at most 1.02)\n",
        first, unchanged, first / unchanged, changedSkipping, changedPlain, changedSkipping / changedPlain);

    std::printf("modules plugged at once into --watch, compressed plan, paced at 921600 baud:\n");
    double one = 0;
    for (int modules : { 1, 4, 16 }) {
        const ScaleFigures figures = timeStation(dir, modules);
        if (figures.seconds <= 0) {
            return 1;
        }
        one = modules == 1 ? figures.seconds : one;
        const double cpuPerModule = figures.cpuSeconds / modules;
        std::printf("  %2d: %.1f s for all (%.2f times one), %.2f s a module; station CPU %.2f s a module, %.1f %% "
                    "of a core per module while they ran\n",
            modules, figures.seconds, figures.seconds / one, figures.seconds / modules, cpuPerModule,
            100.0 * cpuPerModule / figures.seconds);
    }
    return 0;
}
