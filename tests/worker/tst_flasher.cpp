// The frame of a run: opening the port at the family's rate and its first outcomes.
#include <QtTest>

#include "flasher.h"
#include "log_capture.h"
#include "pty_pair.h"
#include "run_recorder.h"

class TestFlasher : public QObject {
    Q_OBJECT

private slots:
    void portThatCannotBeOpened_data();
    void portThatCannotBeOpened();
    void openRateFollowsFamily_data();
    void openRateFollowsFamily();

private:
    // Has to stay above plainFile: members are initialised in the order of their declaration, and
    // the path below is built from this directory.
    QTemporaryDir scratch;
    // A regular file of the test's own, for a port name that is no terminal.
    const QString plainFile = scratch.filePath("plain-file");
};

static std::unique_ptr<flasher> makeFlasher(const QByteArray& port, uint32_t baud, FirmwareFamily family)
{
    return std::make_unique<flasher>(
        QStringLiteral("4M"), QByteArray("dio"), QByteArray("app.bin"), port, baud, false, family);
}

void TestFlasher::portThatCannotBeOpened_data()
{
    QTest::addColumn<QByteArray>("port");
    QTest::addColumn<QString>("reason");
    QFile file(plainFile);
    // The file must exist before the rows run. It is closed at the end of this function, which
    // puts its text on disk.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a terminal\n");
    QTest::newRow("missing device") << QByteArray("/dev/orvanta-no-such-port") << "No such file or directory";
    QTest::newRow("directory") << QByteArray("/tmp") << "Is a directory";
    // Unlike the other rows the open itself succeeds here; it is the terminal setup that a regular
    // file refuses.
    QTest::newRow("regular file") << plainFile.toUtf8() << "Inappropriate ioctl for device";
    QTest::newRow("empty name") << QByteArray("") << "No such file or directory";
}

void TestFlasher::portThatCannotBeOpened()
{
    QFETCH(QByteArray, port);
    QFETCH(QString, reason);
    LogCapture log;
    RunRecorder run(makeFlasher(port, 115200, FirmwareFamily::Esp8266));
    QVERIFY(run.waitForEnd());
    QCOMPARE(run.events, (QStringList { "msg Ошибка открытия порта", "end" }));
    QVERIFY(log.contains("Failed to open " + port.toStdString() + ": " + reason.toStdString()));
    // Nothing else touched the port: no reset, no flush, no close.
    QCOMPARE(log.count("flush start"), 0);
}

void TestFlasher::openRateFollowsFamily_data()
{
    QTest::addColumn<uint>("chosen");
    QTest::addColumn<int>("family");
    QTest::addColumn<uint>("opened");
    QTest::newRow("esp8266 at the chosen rate") << 921600u << 0 << 921600u;
    QTest::newRow("esp8266rtos at the chosen rate") << 460800u << 1 << 460800u;
    // The chosen 921600 must not show at opening: for this family the port starts at 115200
    // whatever was picked.
    QTest::newRow("esp32 always starts at 115200") << 921600u << 2 << 115200u;
    QTest::newRow("nrf24le1 takes the non-esp32 form") << 230400u << 3 << 230400u;
    QTest::newRow("speed that is not a number") << 0u << 0 << 115200u;
}

void TestFlasher::openRateFollowsFamily()
{
    QFETCH(uint, chosen);
    QFETCH(int, family);
    QFETCH(uint, opened);

    // A pseudo-terminal with nobody behind it: the port opens, the module stays silent.
    PtyPair pty;
    QVERIFY(pty.isValid());
    LogCapture log;
    RunRecorder run(makeFlasher(QByteArray::fromStdString(pty.slavePath()), chosen, family_from_index(family)));
    // The rate has to be read while the worker still holds the port, so the test waits for the
    // first sync in the log and not for the end of the run.
    QTRY_VERIFY(log.contains("loader_sync_cmd"));
    QCOMPARE(pty.slaveSettings().output_rate, opened);
    QVERIFY(run.waitForEnd());
    QCOMPARE(run.events, (QStringList { "msg Подключаемся...", "msg Ошибка прошивки", "end" }));
    // Compares two truth values: the warning must appear in the row with rate 0 and must be absent
    // from the others.
    QCOMPARE(log.contains("unsupported baud rate: 0, using 115200"), chosen == 0);
    QVERIFY(log.contains("Cannot connect to target."));
}

QTEST_GUILESS_MAIN(TestFlasher)
#include "tst_flasher.moc"
