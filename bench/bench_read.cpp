// orvanta-flash read against a paced simulated ESP32: the rate of the bytes
// read, from the region's start to its end, against what the line carries of
// 64-byte answers at 115200 and 921600 baud (or the rates given as arguments).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "romsim_process.h"
#include "test_image.h"

namespace {

constexpr int kFlashSize = 4 * 1024 * 1024;
constexpr int kRunTimeoutMs = 600000;
// About ten seconds of reading at either rate.
constexpr int kBytesPerBaud = 1;
constexpr int kBitsPerByte = 10;
// An answer of 64 bytes is framed as 78 on the line (delimiters, header,
// status), more where its bytes are escaped; the request goes the other way.
constexpr double kAnswerFraming = 64.0 / 78.0;

struct Measured {
    double seconds = -1;  // reading, from the first region's start to its end
    double wall = -1;  // the whole command
};

Measured timeRead(uint32_t rate, int bytes, const QString& workDir)
{
    RomSimProcess sim(RomSimProcess::Chip::Esp32, { "--pace", "--flash-in", workDir + "/old.bin" });
    if (!sim.start()) {
        std::printf("simulator did not start: %s\n", qPrintable(sim.errorString()));
        return {};
    }
    QProcess read;
    read.setWorkingDirectory(workDir);
    QElapsedTimer clock;
    clock.start();
    read.start(QStringLiteral(ORVANTA_FLASH_PATH),
        { "read", "-p", sim.linkPath(), "--family", "esp32", "--flash-size", "4M", "--baud", QString::number(rate),
            "--json", "0:" + QString::number(bytes), "read.bin" });
    qint64 started = -1;
    qint64 done = -1;
    QByteArray pending;
    while (done < 0 && read.waitForReadyRead(kRunTimeoutMs)) {
        pending += read.readAllStandardOutput();
        for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line.contains("\"event\":\"image_started\"")) {
                started = clock.elapsed();
            } else if (line.contains("\"event\":\"image_done\"")) {
                done = clock.elapsed();
            }
        }
    }
    const bool ended = read.waitForFinished(kRunTimeoutMs);
    Measured measured;
    measured.wall = clock.elapsed() / 1000.0;
    sim.finish();
    if (!ended || read.exitCode() != 0 || started < 0 || done < 0) {
        std::printf("orvanta-flash read failed: %s\n", read.readAllStandardError().constData());
        return {};
    }
    measured.seconds = (done - started) / 1000.0;
    return measured;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    qputenv("ORVANTA_ROMSIM", ORVANTA_ROMSIM_PATH);
    QTemporaryDir workDir;
    const QByteArray old = imageBytes(kFlashSize, 20261218);
    QFile file(workDir.filePath("old.bin"));
    if (!file.open(QIODevice::WriteOnly) || file.write(old) != old.size()) {
        std::printf("cannot write the flash's old contents\n");
        return 1;
    }
    file.close();

    std::vector<uint32_t> rates { 115200, 921600 };
    if (argc > 1) {
        rates.clear();
        for (int i = 1; i < argc; ++i) {
            rates.push_back(static_cast<uint32_t>(QByteArray(argv[i]).toUInt()));
        }
    }
    std::printf("| line | bytes read | reading | whole command | read rate | line payload | read / payload | "
                "read / 64-byte answers |\n|---|---|---|---|---|---|---|---|\n");
    for (const uint32_t rate : rates) {
        const int bytes = static_cast<int>(rate) * kBytesPerBaud / 64 * 64;
        const Measured measured = timeRead(rate, bytes, workDir.path());
        if (measured.seconds <= 0) {
            return 1;
        }
        const double payload = static_cast<double>(rate) / kBitsPerByte;
        const double achieved = bytes / measured.seconds;
        std::printf("| %u baud | %d | %.1f s | %.1f s | %.0f B/s | %.0f B/s | %.0f %% | %.0f %% |\n", rate, bytes,
            measured.seconds, measured.wall, achieved, payload, 100 * achieved / payload,
            100 * achieved / (payload * kAnswerFraming));
        std::fflush(stdout);
    }
    return 0;
}
