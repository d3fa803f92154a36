// The port algorithms and reset sequences over a recording backend: call order,
// attempt counts and the debug lines, where a pseudo-terminal cannot show them.
#include <QtTest>

#include <memory>

#include "fake_backend.h"
#include "log_capture.h"
#include "serial_port.h"

using serial::SerialPort;
using std::chrono::milliseconds;

namespace {

QStringList toList(const std::vector<std::string>& items)
{
    QStringList list;
    for (const std::string& item : items) {
        list << QString::fromStdString(item);
    }
    return list;
}

struct FakePort {
    std::shared_ptr<FakeBackendState> state = std::make_shared<FakeBackendState>();
    std::unique_ptr<SerialPort> port = std::make_unique<SerialPort>(std::make_unique<FakeBackend>(state));

    // Opens COM3 at 115200 and forgets what the open did.
    void open()
    {
        QCOMPARE(port->serial_open("COM3", 115200), 0);
        state->events.clear();
    }
};

}  // namespace

class TestSerialPort : public QObject {
    Q_OBJECT

private slots:
    void openAppliesRateThenPortTimeout()
    {
        LogCapture log;
        FakePort fake;
        QCOMPARE(fake.port->serial_open("COM3", 921600), 0);
        QVERIFY(fake.port->is_open());
        QCOMPARE(toList(fake.state->events), QStringList({ "open COM3", "baud 921600", "timeouts 2000" }));
        QCOMPARE(toList(log.lines()), QStringList({ "setting serial port timeouts to 2000 ms" }));
        QCOMPARE(fake.port->applied_rate(), 921600u);
    }

    void failedOpenAppliesNothing()
    {
        LogCapture log;
        FakePort fake;
        fake.state->open_fails = true;
        QCOMPARE(fake.port->serial_open("COM9", 115200), 1);
        QVERIFY(!fake.port->is_open());
        QCOMPARE(toList(fake.state->events), QStringList({ "open COM9" }));
        QCOMPARE(toList(log.lines()), QStringList({ "Failed to open COM9: Device or resource busy" }));
    }

    void refusedSettingsAreLoggedAndTheOpenStands()
    {
        LogCapture log;
        FakePort fake;
        QCOMPARE(fake.port->serial_open("COM3", 230400), 0);
        fake.state->line_settings_fail = true;
        fake.state->timeouts_fail = true;
        fake.port->serial_set_baud(460800);
        fake.port->serial_set_timeouts(500);
        QVERIFY(fake.port->is_open());
        QCOMPARE(fake.port->applied_rate(), 230400u);  // the previous settings stay
        QVERIFY(log.contains("SetCommState call failed: Device or resource busy"));
        QVERIFY(log.indexOf("SetCommTimeouts call failed: Device or resource busy",
                    log.indexOf("setting serial port timeouts to 500 ms"))
            >= 0);
    }

    void reopenClosesThePreviousDevice()
    {
        FakePort fake;
        fake.open();
        QCOMPARE(fake.port->serial_open("COM4", 115200), 0);
        QCOMPARE(toList(fake.state->eventsStartingWith("open")), QStringList({ "open COM4" }));
        QCOMPARE(fake.state->events.front(), std::string("close"));
    }

    void destroyingAnOpenPortClosesIt()
    {
        FakePort fake;
        fake.open();
        fake.port.reset();
        QCOMPARE(toList(fake.state->events), QStringList({ "close" }));
    }

    void readAttempts_data()
    {
        QTest::addColumn<int>("available");
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("reads");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("nothing arrives: three reads") << 0 << 1 << 0 << 3 << QStringList({ "read 0, requested 1" });
        QTest::newRow("some bytes: not repeated") << 3 << 10 << 3 << 1 << QStringList({ "read 3, requested 10" });
        QTest::newRow("every byte: silent") << 4 << 4 << 4 << 1 << QStringList();
    }

    void readAttempts()
    {
        QFETCH(int, available);
        QFETCH(int, requested);
        FakePort fake;
        fake.open();
        fake.state->feed(std::vector<uint8_t>(static_cast<size_t>(available), 0x5A));
        LogCapture log;
        std::vector<uint8_t> buffer(static_cast<size_t>(requested));
        QTEST(fake.port->serial_read(buffer.data(), requested), "expected");
        QTEST(static_cast<int>(fake.state->read_limits.size()), "reads");
        QTEST(toList(log.lines()), "lines");
        QCOMPARE(fake.state->read_limits.front(), -1);
    }

    void spentLimitStartsNoFurtherRead()
    {
        FakePort fake;
        fake.open();
        uint8_t byte = 0;
        QCOMPARE(fake.port->serial_read(&byte, 1, milliseconds(0)), 0);
        QCOMPARE(fake.state->read_limits, std::vector<int>({ 0 }));
    }

    // A stop asked for while a port that went away is awaited ends the wait.
    void waitForAGonePortEndsWhenGivenUp()
    {
        FakePort fake;
        fake.open();
        fake.state->gone = true;
        fake.state->open_fails = true;
        int polls = 0;
        QVERIFY(!fake.port->serial_reopen_if_gone(milliseconds(60000), [&] { return ++polls == 3; }));
        QCOMPARE(fake.state->eventsStartingWith("sleep").size(), size_t(2));
        QVERIFY(!fake.port->is_open());
    }

    void limitCapsEveryRead()
    {
        FakePort fake;
        fake.open();
        uint8_t byte = 0;
        QCOMPARE(fake.port->serial_read(&byte, 1, milliseconds(10000)), 0);
        QCOMPARE(fake.state->read_limits.size(), size_t(3));
        for (int limit : fake.state->read_limits) {
            QVERIFY2(limit >= 0 && limit <= 10000, qPrintable(QString::number(limit)));
        }
    }

    void flushDiscardsAndRestoresTheCurrentTimeout()
    {
        FakePort fake;
        fake.open();
        fake.port->serial_set_timeouts(300);
        fake.state->events.clear();
        fake.state->feed({ 1, 2, 3, 4, 5 });
        LogCapture log;
        fake.port->serial_flush();
        QCOMPARE(toList(log.lines()),
            QStringList({ "flush start", "setting serial port timeouts to 1000 ms", "flushed 5 bytes",
                "setting serial port timeouts to 300 ms", "flush complete" }));
        QCOMPARE(toList(fake.state->events), QStringList({ "timeouts 1000", "clear", "purge", "timeouts 300" }));
        QCOMPARE(fake.state->read_limits, std::vector<int>({ -1 }));
    }

    // The window waits out its second; the command line's flush reads on while
    // bytes come and ends at the first read that stays quiet.
    void flushEndsOnAQuietLineWhenAsked_data()
    {
        QTest::addColumn<int>("quietMs");
        QTest::addColumn<std::vector<int>>("readLimits");
        QTest::addColumn<QString>("flushed");
        QTest::newRow("the whole second, one read") << 0 << std::vector<int> { -1 } << "flushed 512 bytes";
        QTest::newRow("until 50 ms pass quietly") << 50 << std::vector<int> { 50, 50, 50 } << "flushed 700 bytes";
    }

    void flushEndsOnAQuietLineWhenAsked()
    {
        QFETCH(int, quietMs);
        FakePort fake;
        fake.open();
        fake.port->set_flush_quiet(milliseconds(quietMs));
        fake.state->feed(std::vector<uint8_t>(700, 0x5A));
        LogCapture log;
        fake.port->serial_flush();
        QTEST(fake.state->read_limits, "readLimits");
        QFETCH(QString, flushed);
        QVERIFY(log.contains(flushed.toStdString()));
    }

    void closeDrainsFlushesAndCloses()
    {
        FakePort fake;
        fake.open();
        QVERIFY(fake.port->serial_close());
        QVERIFY(!fake.port->is_open());
        QCOMPARE(toList(fake.state->events),
            QStringList({ "drain", "timeouts 1000", "clear", "purge", "timeouts 2000", "close" }));
    }

    void operationsWithoutAPortDoNothing_data()
    {
        QTest::addColumn<QString>("history");
        QTest::newRow("never opened") << "none";
        QTest::newRow("open failed") << "failed";
        QTest::newRow("closed") << "closed";
    }

    void operationsWithoutAPortDoNothing()
    {
        QFETCH(QString, history);
        FakePort fake;
        if (history == "failed") {
            fake.state->open_fails = true;
            QCOMPARE(fake.port->serial_open("COM3", 115200), 1);
        } else if (history == "closed") {
            fake.open();
            QVERIFY(fake.port->serial_close());
        }
        fake.state->events.clear();
        fake.state->read_limits.clear();
        fake.state->feed({ 1, 2, 3 });
        LogCapture log;
        uint8_t buffer[3] = {};

        QVERIFY(!fake.port->serial_close());
        fake.port->serial_set_dtr(true);
        fake.port->serial_set_rts(true);
        fake.port->serial_drain_output();
        fake.port->serial_flush();
        fake.port->serial_set_baud(9600);
        fake.port->serial_set_timeouts(100);
        QCOMPARE(fake.port->serial_read(buffer, 3), 0);
        QCOMPARE(fake.port->serial_write(buffer, 3), 0);

        QCOMPARE(toList(fake.state->events), QStringList());
        QVERIFY(fake.state->read_limits.empty());
        QCOMPARE(toList(log.lines()), QStringList());
    }

    void resetSequences_data()
    {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("bootloader, esp32: RTS held 100 ms, DTR set before RTS clears")
            << "esp32" << QStringList({ "dtr 0", "rts 1", "sleep 100", "dtr 1", "rts 0", "sleep 50", "dtr 0" });
        QTest::newRow("bootloader, other families: RTS held 5 ms, RTS clears before DTR is set")
            << "esp8266" << QStringList({ "rts 1", "dtr 0", "sleep 5", "rts 0", "dtr 1", "sleep 50", "dtr 0" });
        QTest::newRow("into the firmware") << "run" << QStringList({ "dtr 0", "rts 1", "sleep 5", "rts 0" });
    }

    void resetSequences()
    {
        QFETCH(QString, sequence);
        FakePort fake;
        fake.open();
        if (sequence == "run") {
            serial::serial_reset_run(*fake.port);
        } else {
            serial::serial_enter_bootloader(
                *fake.port, sequence == "esp32" ? serial::ResetSequence::Esp32 : serial::ResetSequence::Esp8266);
        }
        QTEST(toList(fake.state->events), "events");
    }
};

QTEST_GUILESS_MAIN(TestSerialPort)
#include "tst_serial_port.moc"
