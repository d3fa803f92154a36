// The real POSIX backend on a pseudo-terminal: opening, line settings read back
// from the tty, time-outs, exclusivity and the bytes on both sides.
#include <QtTest>
#include <algorithm>

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <numeric>
#include <thread>

#include "forwarding_backend.h"
#include "log_capture.h"
#include "pty_pair.h"
#include "serial_port.h"

using serial::SerialPort;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

milliseconds since(steady_clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

std::vector<uint8_t> everyByteValue()
{
    std::vector<uint8_t> bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

// Bytes that reached the program's end of the line and wait there to be read,
// seen through the port's own descriptor among the process's open files; -1
// while no descriptor of the process is open on path.
int bytesWaitingAt(const std::string& path)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != path) {
            continue;
        }
        int waiting = 0;
        if (::ioctl(std::stoi(entry.path().filename().string()), FIONREAD, &waiting) == 0) {
            return waiting;
        }
    }
    return -1;
}

// The system's back-end with a record of the limit of each read, and a hook
// run right after a purge.
class WatchedBackend final : public serial::ForwardingBackend {
public:
    int read_some(uint8_t* buffer, int n, int limit_ms) override
    {
        readLimits.push_back(limit_ms);
        return inner().read_some(buffer, n, limit_ms);
    }

    void purge() override
    {
        inner().purge();
        if (afterPurge) {
            afterPurge();
        }
    }

    std::vector<int> readLimits;
    std::function<void()> afterPurge;
};

}  // namespace

class TestSerialPosix : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        pty_ = std::make_unique<PtyPair>();
        QVERIFY(pty_->isValid());
        auto backend = std::make_unique<WatchedBackend>();
        backend_ = backend.get();
        port_ = std::make_unique<SerialPort>(std::move(backend));
    }

    void cleanup()
    {
        port_.reset();
        pty_.reset();
    }

    void openFailures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QFile file(plainFile_);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a terminal\n");
        QTest::newRow("missing path") << "/dev/h1-no-such-port"
                                      << "No such file or directory";
        QTest::newRow("bare name missing under /dev") << "ttyNoSuchPort"
                                                      << "No such file or directory";
        QTest::newRow("directory") << "/tmp"
                                   << "Is a directory";
        QTest::newRow("regular file") << plainFile_ << "Inappropriate ioctl for device";
        QTest::newRow("empty name") << ""
                                    << "No such file or directory";
    }

    void openFailures()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        LogCapture log;
        QCOMPARE(port_->serial_open(name.toStdString(), 115200), 1);
        QVERIFY(!port_->is_open());
        QCOMPARE(port_->last_error(), reason.toStdString());
        QCOMPARE(log.lines(), std::vector<std::string>({ "Failed to open " + (name + ": " + reason).toStdString() }));
    }

    void bareNameIsLookedUpUnderDev()
    {
        // /dev/ptmx is a terminal every Linux system has.
        QCOMPARE(port_->serial_open("ptmx", 115200), 0);
    }

    void symlinkToThePortOpens()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath("ttyLink");
        QVERIFY(QFile::link(QString::fromStdString(pty_->slavePath()), link));
        QCOMPARE(port_->serial_open(link.toStdString(), 115200), 0);
    }

    void openSetsRawLineAndPortTimeout()
    {
        LogCapture log;
        QCOMPARE(port_->serial_open(pty_->slavePath(), 115200), 0);
        QVERIFY(log.contains("setting serial port timeouts to 2000 ms"));
        const PtyPair::SlaveSettings s = pty_->slaveSettings();
        QVERIFY(s.eight_bits);
        QVERIFY(!s.parity);
        QVERIFY(!s.two_stop_bits);
        QVERIFY(!s.hardware_flow);
        QVERIFY(!s.software_flow);
        QVERIFY(s.local);
        QVERIFY(!s.hang_up_on_close);
        QVERIFY(!s.canonical_or_echo);
        QVERIFY(!s.output_processing);
    }

    void rates_data()
    {
        QTest::addColumn<uint>("requested");
        QTest::addColumn<uint>("applied");
        for (uint rate : { 9600u, 14400u, 19200u, 38400u, 56000u, 57600u, 115200u, 128000u, 230400u, 256000u, 460800u,
                 512000u, 921600u }) {
            QTest::addRow("supported %u", rate) << rate << rate;
        }
        QTest::newRow("unsupported 300") << 300u << 115200u;
        QTest::newRow("unsupported 74880, the ESP8266 boot rate") << 74880u << 115200u;
        QTest::newRow("unsupported 1000000") << 1000000u << 115200u;
    }

    void rates()
    {
        QFETCH(uint, requested);
        QFETCH(uint, applied);
        LogCapture log;
        // Opened at another rate first, so the read-back cannot be a leftover.
        QCOMPARE(port_->serial_open(pty_->slavePath(), requested == 9600 ? 19200 : 9600), 0);
        port_->serial_set_baud(requested);
        const PtyPair::SlaveSettings s = pty_->slaveSettings();
        QCOMPARE(s.output_rate, applied);
        QCOMPARE(s.input_rate, applied);
        QCOMPARE(port_->applied_rate(), applied);
        const std::string fallback = "unsupported baud rate: " + std::to_string(requested) + ", using 115200";
        QCOMPARE(log.contains(fallback), requested != applied);
        const std::vector<std::string> lines = log.lines();
        QVERIFY(std::none_of(lines.begin(), lines.end(),
            [](const std::string& line) { return line.rfind("SetCommState call failed", 0) == 0; }));
    }

    void heldPortCannotBeOpenedAgain()
    {
        QCOMPARE(port_->serial_open(pty_->slavePath(), 115200), 0);
        SerialPort second;
        LogCapture log;
        QCOMPARE(second.serial_open(pty_->slavePath(), 115200), 1);
        QVERIFY(log.contains("Failed to open " + pty_->slavePath() + ": Device or resource busy"));
        QVERIFY(port_->serial_close());
        QCOMPARE(second.serial_open(pty_->slavePath(), 115200), 0);
    }

    void bytesPassUnchangedBothWays()
    {
        QCOMPARE(port_->serial_open(pty_->slavePath(), 115200), 0);
        const std::vector<uint8_t> bytes = everyByteValue();
        QCOMPARE(port_->serial_write(bytes.data(), 256), 256);
        port_->serial_drain_output();
        QCOMPARE(pty_->readMaster(256, milliseconds(2000)), bytes);

        QVERIFY(pty_->writeMaster(bytes));
        std::vector<uint8_t> received(256);
        QCOMPARE(port_->serial_read(received.data(), 256), 256);
        QCOMPARE(received, bytes);
    }

    void silentReadTriesThreeTimes()
    {
        QCOMPARE(port_->serial_open(pty_->slavePath(), 115200), 0);
        port_->serial_set_timeouts(100);
        LogCapture log;
        uint8_t byte = 0;
        const auto start = steady_clock::now();
        QCOMPARE(port_->serial_read(&byte, 1), 0);
        QVERIFY2(since(start) >= milliseconds(290), qPrintable(QString::number(since(start).count())));
        QCOMPARE(backend_->readLimits, std::vector<int>({ -1, -1, -1 }));
        QCOMPARE(log.lines(), std::vector<std::string>({ "read 0, requested 1" }));
    }

    void partialReadIsNotRetried()
    {
        QCOMPARE(port_->serial_open(pty_->slavePath(), 115200), 0);
        port_->serial_set_timeouts(500);
        QVERIFY(pty_->writeMaster({ 0x11, 0x22, 0x33 }));
        LogCapture log;
        std::vector<uint8_t> buffer(10);
        QCOMPARE(port_->serial_read(buffer.data(), 10), 3);
        QCOMPARE(backend_->readLimits.size(), size_t { 1 });
        QCOMPARE(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3), std::vector<uint8_t>({ 0x11, 0x22, 0x33 }));
        QCOMPARE(log.lines(), std::vector<std::string>({ "read 3, requested 10" }));
    }

    void limitCutsASilentReadShort()
    {
        QCOMPARE(port_->serial_open(pty_->slavePath(), 115200), 0);
        uint8_t byte = 0;
        QCOMPARE(port_->serial_read(&byte, 1, milliseconds(150)), 0);
        // One read within the limit, where three at the port time-out would take six seconds.
        const std::vector<int> limits = backend_->readLimits;
        QCOMPARE(limits.size(), size_t { 1 });
        QVERIFY2(limits[0] > 0 && limits[0] <= 150, qPrintable(QString::number(limits[0])));
    }

    void flushDiscardsOldBytesAndCountsNewOnes()
    {
        QCOMPARE(port_->serial_open(pty_->slavePath(), 115200), 0);
        QVERIFY(pty_->writeMaster({ 1, 2, 3, 4, 5, 6, 7 }));
        QTRY_COMPARE_WITH_TIMEOUT(bytesWaitingAt(pty_->slavePath()), 7, 10000);
        // The module speaks again only once the old bytes are gone.
        backend_->afterPurge = [this] { pty_->writeMaster(std::vector<uint8_t>(20, 0xAA)); };
        LogCapture log;
        port_->serial_flush();
        QCOMPARE(log.lines(),
            std::vector<std::string>({ "flush start", "setting serial port timeouts to 1000 ms", "flushed 20 bytes",
                "setting serial port timeouts to 2000 ms", "flush complete" }));
    }

    void writeGivesUpAfterItsTimeout()
    {
        QCOMPARE(port_->serial_open(pty_->slavePath(), 115200), 0);
        port_->serial_set_timeouts(200);
        // Nobody reads the master: the pseudo-terminal fills up and the write must stop.
        const std::vector<uint8_t> bytes(1 << 20, 0x55);
        LogCapture log;
        const int written = port_->serial_write(bytes.data(), static_cast<int>(bytes.size()));
        QVERIFY(written > 0 && written < static_cast<int>(bytes.size()));
        QCOMPARE(log.lines(),
            std::vector<std::string>(
                { "wrote " + std::to_string(written) + ", requested " + std::to_string(bytes.size()) }));
    }

    void resetSequencesRunOnATerminalWithoutModemLines()
    {
        QCOMPARE(port_->serial_open(pty_->slavePath(), 115200), 0);
        serial::serial_enter_bootloader(*port_, serial::ResetSequence::Esp32);
        serial::serial_reset_run(*port_);
        QVERIFY(pty_->writeMaster({ 0x42 }));
        uint8_t byte = 0;
        QCOMPARE(port_->serial_read(&byte, 1), 1);
        QCOMPARE(byte, uint8_t(0x42));
    }

private:
    QTemporaryDir scratch_;
    // A regular file of the test's own, for a port name that is no terminal.
    const QString plainFile_ = scratch_.filePath("plain-file");
    std::unique_ptr<PtyPair> pty_;
    WatchedBackend* backend_ = nullptr;  // owned by port_
    std::unique_ptr<SerialPort> port_;
};

QTEST_GUILESS_MAIN(TestSerialPosix)
#include "tst_serial_posix.moc"
