// Flashes a 1 MiB image into the ROM bootloader simulator with the line paced at
// real UART speed, behind a model of a USB-serial adapter whose every drain costs
// a fixed delay, and prints how close each run comes to the wire's own limit;
// then the host's CPU time per MiB on an unpaced line, and how long a silent
// module takes to be reported.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "adapter_model.h"
#include "flash_run.h"
#include "log.h"
#include "romsim_process.h"

namespace {

using std::chrono::milliseconds;

constexpr int kImageSize = 1024 * 1024;
constexpr uint32_t kImageAddress = 0x10000;
constexpr int kBitsPerByte = 10;  // start bit, eight data bits, stop bit
constexpr uint32_t kDefaultRates[] = { 115200, 921600 };
constexpr milliseconds kAdapterDelays[] = { milliseconds(0), milliseconds(1), milliseconds(2) };

struct RunResult {
    double seconds = 0;
    double cpuSeconds = 0;
    long drains = 0;
    bool failed = false;
    std::string lastMessage;
};

// Keeps the last status text of a run.
struct LastMessage final : QuietObserver {
    void sendmsg(const std::string& text) override { last = text; }
    std::string last;
};

double processCpuSeconds()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// One ESP32 run of the application image through the run the window and the
// command line use, behind an adapter whose drains take drainDelay.
RunResult timeRun(const QString& port, uint32_t baud, milliseconds drainDelay)
{
    RunOptions options;
    options.port_name = port.toStdString();
    options.baud_rate = baud;
    options.family = FirmwareFamily::Esp32;
    options.plan.images = { { "", "app.bin", kImageAddress } };
    auto adapter = std::make_unique<AdapterModel>(serial::make_system_backend(), drainDelay);
    const std::shared_ptr<const long> drains = adapter->drains();
    LastMessage observer;
    loader::StopRequest never;
    QElapsedTimer clock;
    const double cpuBefore = processCpuSeconds();
    clock.start();
    const RunOutcome outcome = run_flash(options, observer, never, std::move(adapter));
    return { clock.elapsed() / 1000.0, processCpuSeconds() - cpuBefore, *drains, outcome != RunOutcome::Succeeded,
        observer.last };
}

qulonglong wireBytes(const QString& simulatorOutput)
{
    const QRegularExpression totals(QStringLiteral("line totals: received (\\d+) bytes, sent (\\d+) bytes"));
    const QRegularExpressionMatch match = totals.match(simulatorOutput);
    return match.hasMatch() ? match.captured(1).toULongLong() + match.captured(2).toULongLong() : 0;
}

// Runs one flash against a fresh simulator started with simArgs.
bool simulatedRun(const QStringList& simArgs, uint32_t baud, milliseconds drainDelay, RunResult& run, qulonglong& bytes)
{
    RomSimProcess sim(RomSimProcess::Chip::Esp32, simArgs);
    if (!sim.start()) {
        std::printf("simulator did not start: %s\n", qPrintable(sim.errorString()));
        return false;
    }
    run = timeRun(sim.linkPath(), baud, drainDelay);
    sim.finish();
    bytes = wireBytes(sim.standardError());
    return true;
}

bool pacedFlashes(uint32_t baud)
{
    double ideal = 0;
    for (milliseconds delay : kAdapterDelays) {
        RunResult run;
        qulonglong bytes = 0;
        if (!simulatedRun({ QStringLiteral("--pace") }, baud, delay, run, bytes)) {
            return false;
        }
        if (delay.count() == 0) {
            ideal = run.seconds;
        }
        const double wireSeconds = static_cast<double>(bytes) * kBitsPerByte / baud;
        std::printf("%7u baud, adapter %lld ms: %6.1f s; wire %6.1f s (%llu bytes); run / wire %.2f; "
                    "run / ideal line %.2f; %ld drains%s\n",
            baud, static_cast<long long>(delay.count()), run.seconds, wireSeconds, bytes,
            wireSeconds > 0 ? run.seconds / wireSeconds : 0.0, ideal > 0 ? run.seconds / ideal : 0.0, run.drains,
            run.failed ? "  FAILED" : "");
        std::fflush(stdout);
    }
    return true;
}

void hostCpu()
{
    RunResult run;
    qulonglong bytes = 0;
    if (!simulatedRun({}, 921600, milliseconds(0), run, bytes)) {
        return;
    }
    const double mebibytes = static_cast<double>(kImageSize) / (1024 * 1024);
    std::printf("host CPU, unpaced line: %.3f s per MiB (%.3f s for %d bytes in %.1f s)%s\n",
        run.cpuSeconds / mebibytes, run.cpuSeconds, kImageSize, run.seconds, run.failed ? "  FAILED" : "");
}

void silentModule()
{
    RunResult run;
    qulonglong bytes = 0;
    if (simulatedRun({ QStringLiteral("--silent") }, 115200, milliseconds(0), run, bytes)) {
        std::printf("silent module: \"%s\" after %.1f s\n", run.lastMessage.c_str(), run.seconds);
    }
}

}  // namespace

// Arguments: the baud rates of the paced runs (default 115200 and 921600).
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    devlog::set_sink([](const std::string&) {});  // the figures only
    qputenv("ORVANTA_ROMSIM", ORVANTA_ROMSIM_PATH);
    std::vector<uint32_t> rates(std::begin(kDefaultRates), std::end(kDefaultRates));
    if (argc > 1) {
        rates.clear();
        for (const QString& argument : app.arguments().mid(1)) {
            rates.push_back(argument.toUInt());
        }
    }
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

    hostCpu();
    for (uint32_t baud : rates) {
        if (!pacedFlashes(baud)) {
            return 1;
        }
    }
    silentModule();
    return 0;
}
