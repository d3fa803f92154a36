// Whole runs through the real worker, serial port and a pseudo-terminal into the
// ROM bootloader simulator: what ends up in the module's flash, what the user sees.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "flasher.h"
#include "log_capture.h"
#include "romsim_process.h"
#include "run_recorder.h"
#include "test_image.h"

namespace {

// Size of the simulated flash in bytes, 4194304. The expected contents are built at this length so
// that they can be compared with the simulator's image as a whole.
constexpr int kFlashSize = 4 * 1024 * 1024;

// What the user reads in the status line during a run.
const QString kConnecting = QStringLiteral("Подключаемся...");
const QString kErasing = QStringLiteral("Очистка...");
const QString kBootloader = QStringLiteral("Прошивка Bootloader...");
const QString kPartitions = QStringLiteral("Прошивка Partitions...");
const QString kApplication = QStringLiteral("Прошивка приложения...");
const QString kNotFound = QStringLiteral("Файл не найден");
const QString kFailed = QStringLiteral("Ошибка прошивки");

// Returns false if the file cannot be opened or fewer bytes than given were taken. An empty array
// is fine: 0 bytes written equals its size, and an empty file is left, which one of the image size
// rows needs.
bool writeFile(const QString& name, const QByteArray& bytes)
{
    QFile file(name);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

struct PlannedImage {
    QString file;
    int address;
    // The contents as they lie in the file. What lands in the flash can differ from them in header
    // bytes 2 and 3.
    QByteArray bytes;
};

}  // namespace

class TestFlashingRun : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init and cleanup around each data row, so a row gets its own directory, log
    // and simulator and cannot see what the previous one left.
    void init();
    void cleanup();

    void familyWritesItsPlan_data();
    void familyWritesItsPlan();
    void imageSizes_data();
    void imageSizes();
    void toleratedLineTrouble_data();
    void toleratedLineTrouble();
    void failures_data();
    void failures();

private:
    // Runs a flasher against the simulator; returns the run's signals.
    QStringList flash(const QString& chip, const QStringList& simArgs, int family, bool erase, uint32_t baud = 115200,
        const QString& flashSize = "4M", const QString& mode = "dio");

    std::unique_ptr<QTemporaryDir> workDir;
    std::unique_ptr<RomSimProcess> sim;
    std::unique_ptr<LogCapture> log;
};

void TestFlashingRun::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(workDir->path()));
    log = std::make_unique<LogCapture>();
}

void TestFlashingRun::cleanup()
{
    // The simulator goes before the directory, since files it was given, such as old.bin, lie in
    // there.
    log.reset();
    sim.reset();
    workDir.reset();
}

// Trouble with the simulator or a run that hangs comes back as a list with one explaining text.
// Such a list has no element equal to "end", so the callers check for that first and print the
// list when it is missing.
QStringList TestFlashingRun::flash(const QString& chip, const QStringList& simArgs, int family, bool erase,
    uint32_t baud, const QString& flashSize, const QString& mode)
{
    sim = std::make_unique<RomSimProcess>(
        chip == QLatin1String("esp32") ? RomSimProcess::Chip::Esp32 : RomSimProcess::Chip::Esp8266, simArgs);
    if (!sim->start()) {
        return { "simulator did not start: " + sim->errorString() };
    }
    RunRecorder run(std::make_unique<flasher>(flashSize, mode.toUtf8(), QByteArray("app.bin"), sim->linkPath().toUtf8(),
        baud, erase, family_from_index(family)));
    // Two minutes, because some rows let the simulator take its time for an erase or hold an
    // answer back for up to 60 seconds.
    if (!run.waitForEnd(120000)) {
        return { "run did not end" };
    }
    // Waits for the simulator to be through with the closed port. The callers read its flash image
    // and command log after this point.
    if (!sim->finish()) {
        return { "simulator did not see the port closed: " + sim->standardError() };
    }
    return run.events;
}

void TestFlashingRun::familyWritesItsPlan_data()
{
    QTest::addColumn<QString>("chip");
    QTest::addColumn<int>("family");
    QTest::addColumn<bool>("erase");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("appSize");
    QTest::addColumn<QStringList>("simArgs");

    // 25617 bytes, a multiple of neither the 1024-byte block nor the 4096-byte sector. The last
    // block is a partial one, and the image covers six full sectors and part of a seventh, whose
    // rest must read as erased.
    constexpr int kAppSize = 25 * 1024 + 17;

    QTest::newRow("esp8266") << "esp8266" << 0 << false << QStringList { kConnecting, kApplication } << kAppSize
                             << QStringList {};
    QTest::newRow("esp8266 with erase") << "esp8266" << 0 << true << QStringList { kConnecting, kErasing, kApplication }
                                        << kAppSize << QStringList {};
    QTest::newRow("esp8266rtos") << "esp8266" << 1 << false
                                 << QStringList { kConnecting, kBootloader, kPartitions, kApplication } << kAppSize
                                 << QStringList {};
    QTest::newRow("esp8266rtos with erase")
        << "esp8266" << 1 << true << QStringList { kConnecting, kErasing, kBootloader, kPartitions, kApplication }
        << kAppSize << QStringList {};
    // The partition table is written for this family too, but without a status text of its own:
    // three images in the plan, two texts here.
    QTest::newRow("esp32") << "esp32" << 2 << false << QStringList { kConnecting, kBootloader, kApplication }
                           << kAppSize << QStringList {};
    QTest::newRow("esp32 with erase") << "esp32" << 2 << true
                                      << QStringList { kConnecting, kErasing, kBootloader, kApplication } << kAppSize
                                      << QStringList {};
    // nrf24le1 takes the esp32 images but every esp32-only step in its other form.
    QTest::newRow("family 3") << "esp8266" << 3 << false << QStringList { kConnecting, kBootloader, kApplication }
                              << kAppSize << QStringList {};
    // A real module erases before it answers flash begin, about 3 s per MiB.
    QTest::newRow("esp32, 3 MiB application at a real chip's erase pace")
        << "esp32" << 2 << true << QStringList { kConnecting, kErasing, kBootloader, kApplication } << 3 * 1024 * 1024
        << QStringList { "--erase-time", "11.7" };
    // The answer is late but has to be waited for: the bound grows with the size to erase, and at
    // 512 KiB the 8 seconds still lie within it.
    QTest::newRow("flash begin answered after 8 s, within its bound for 512 KiB")
        << "esp8266" << 0 << false << QStringList { kConnecting, kApplication } << 512 * 1024
        << QStringList { "--delay-response", "flash_begin=8000" };
}

void TestFlashingRun::familyWritesItsPlan()
{
    QFETCH(QString, chip);
    QFETCH(int, family);
    QFETCH(bool, erase);
    QFETCH(QStringList, texts);
    QFETCH(int, appSize);
    QFETCH(QStringList, simArgs);

    QList<PlannedImage> plan;
    const QByteArray app = imageBytes(appSize, 1);
    // The plan is spelled out here and not taken from the code under test, so a changed address or
    // file name shows up as a difference. Family 3 falls into the last branch and shares files and
    // addresses with the ESP32.
    if (family == 0) {
        plan = { { "app.bin", 0x0, app } };
    } else if (family == 1) {
        plan = { { "esp8266_bootloader.bin", 0x0, imageBytes(3000, 2) },
            { "esp8266_partitions_4MB.bin", 0x8000, imageBytes(3072, 3) }, { "app.bin", 0x10000, app } };
    } else {
        plan = { { "esp32_bootloader.bin", 0x1000, imageBytes(6000, 4) },
            { "esp32_partitions_4MB.bin", 0x8000, imageBytes(3072, 5) }, { "app.bin", 0x10000, app } };
    }
    // The module holds old contents: whatever the run did not mean to erase must
    // still be there. Each image's sectors are erased, then written; the erase
    // choice clears the first MiB on an ESP32 and the chosen 4 MB on an ESP8266. A
    // one-sector image on an ESP8266 takes the next sector with it: its ROM erases
    // at least two with any flash begin.
    const QByteArray old = imageBytes(kFlashSize, 9);
    QVERIFY(writeFile("old.bin", old));
    simArgs << "--flash-in"
            << "old.bin";
    // The flag turns on the two-sector minimum. The 3072-byte table at 0x8000 then clears 0x8000
    // to 0x9FFF on an ESP8266, but 0x8000 to 0x8FFF on an ESP32.
    ExpectedFlash expected(old, chip == "esp8266");
    if (erase) {
        // Must come before the images are entered below, just as the run erases before it writes;
        // the other way round it would wipe them from the expected contents.
        expected.erase(0, family == 2 ? 0x100000 : kFlashSize);
    }
    for (const PlannedImage& image : plan) {
        QVERIFY(writeFile(image.file, image.bytes));
        // Header fields: the chosen dio / 4M at address 0; the esp32 bootloader's size byte.
        QByteArray landed = image.bytes;
        // Byte 2 holds the mode and byte 3 the size. An image at another address keeps both as
        // they are in the file, apart from the ESP32 bootloader handled next.
        if (image.address == 0) {
            landed[2] = 0x02;
            landed[3] = 0x40;
        }
        // The same 4M is 0x20 in an ESP32 header and 0x40 in an ESP8266 one. The mode byte is left
        // alone here. Family 3 writes the same bootloader file to the same address without this
        // change.
        if (family == 2 && image.address == 0x1000) {
            landed[3] = 0x20;
        }
        expected.write(image.address, landed);
    }

    // A rate other than 115200, so that an ESP32 run has to change it after connecting and the
    // command log can show that it did.
    const QStringList events = flash(chip, simArgs, static_cast<uint8_t>(family), erase, 460800);

    QVERIFY2(events.contains("end"), qPrintable(events.join(" | ")));
    // Keeps the status texts and cuts off their "msg " prefix, so the list compares directly with
    // the row, order included.
    QCOMPARE(events.filter(QRegularExpression("^msg ")).replaceInStrings(QRegularExpression("^msg "), ""), texts);
    QCOMPARE(events.last(), QStringLiteral("end"));
    QCOMPARE(events.count("end"), 1);
    // Each image: 0 at the start, 0 after its first block, every tenth block, 100 at
    // the end (an image of hundreds of blocks also shows 100 at its last tenth block).
    const QStringList progress = events.filter(QRegularExpression("^st "));
    // With three images that makes 6 zeros: one at the start and one after the first block of
    // each.
    QCOMPARE(progress.count("st 0"), 2 * plan.size());
    QVERIFY(progress.count("st 100") >= plan.size());
    QCOMPARE(progress.last(), QStringLiteral("st 100"));

    const QByteArray flashed = sim->flashImage();
    // An empty text means no difference. Since the comparison covers the old contents too, it
    // catches an erase that reached too far as well as a wrong write.
    QCOMPARE(expected.firstDifference(flashed), QString());

    const QStringList commands = sim->commandLog();
    // Family 3 belongs to the zeros here and in the next check: it uses the ESP32 files but must
    // not send the ESP32 commands.
    QCOMPARE(commands.filter("SPI_ATTACH").size(), family == 2 ? 1 : 0);
    QCOMPARE(commands.filter("CHANGE_BAUDRATE 460800").size(), family == 2 ? 1 : 0);
    // The erase: the first MiB on an ESP32; on an ESP8266 the chosen 4 MB, announced
    // without the first 64 KiB, which its ROM erases twice over.
    const QString eraseBegin
        = family == 2 ? "^FLASH_BEGIN size=1048576 blocks=512 " : "^FLASH_BEGIN size=4128768 blocks=512 ";
    QCOMPARE(commands.filter(QRegularExpression(eraseBegin)).size(), erase ? 1 : 0);
    QVERIFY(log->contains("Connected to target"));
}

void TestFlashingRun::imageSizes_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QStringList>("progress");
    // Without data there is no block, so the second zero, which follows the first block, is
    // missing.
    QTest::newRow("empty file") << 0 << QStringList { "st 0", "st 100" };
    QTest::newRow("one byte") << 1 << QStringList { "st 0", "st 0", "st 100" };
    QTest::newRow("one block") << 1024 << QStringList { "st 0", "st 0", "st 100" };
    // Two blocks, but the second is not a tenth one and adds no value between 0 and 100.
    QTest::newRow("one block and a byte") << 1025 << QStringList { "st 0", "st 0", "st 100" };
    // The extra value is 10 of 11 blocks, 90.9 percent, shown rounded as 91.
    QTest::newRow("eleven blocks") << 11 * 1024 << QStringList { "st 0", "st 0", "st 91", "st 100" };
    // An empty list means that the progress is not compared in this row; its contents and its end
    // still are.
    QTest::newRow("several MiB") << 3 * 1024 * 1024 + 5 << QStringList {};
}

void TestFlashingRun::imageSizes()
{
    QFETCH(int, size);
    QFETCH(QStringList, progress);

    const QByteArray app = imageBytes(size, 7);
    QVERIFY(writeFile("app.bin", app));
    // No old contents are loaded in this test, so the flash starts out erased. Whatever fills up
    // the last block must read as 0xFF as well: with 1025 bytes that is 1023 bytes behind the
    // image.
    QByteArray expected(kFlashSize, static_cast<char>(0xFF));
    expected.replace(0, app.size(), app);
    // Bytes 2 and 3 exist only from a length of 4 on. The empty and the one-byte image must land
    // unchanged, without a header being written past their end.
    if (size >= 4) {
        expected[2] = 0x00;  // qio
        expected[3] = 0x20;  // 1M
    }

    // The 1M sets the header byte and is no limit on the image: the largest row is over 3 MiB and
    // must still arrive whole.
    const QStringList events = flash("esp8266", {}, 0, false, 921600, "1M", "qio");

    QVERIFY2(events.contains("end"), qPrintable(events.join(" | ")));
    QCOMPARE(events.last(), QStringLiteral("end"));
    QVERIFY(!events.contains("msg Ошибка прошивки"));
    if (!progress.isEmpty()) {
        QCOMPARE(events.filter(QRegularExpression("^st ")), progress);
    }
    QVERIFY(sim->flashImage() == expected);
}

void TestFlashingRun::toleratedLineTrouble_data()
{
    QTest::addColumn<QString>("chip");
    QTest::addColumn<int>("family");
    QTest::addColumn<QStringList>("simArgs");
    QTest::newRow("boot text before the first answer") << "esp8266" << 0 << QStringList { "--boot-text" };
    QTest::newRow("garbage before every answer") << "esp8266" << 0 << QStringList { "--garbage", "7" };
    QTest::newRow("stale sync answers before every answer")
        << "esp8266" << 0 << QStringList { "--stale-responses", "3" };
    // The first two syncs stay unanswered, so connecting has to go on trying instead of giving up
    // after one.
    QTest::newRow("module answers from the third sync") << "esp8266" << 0 << QStringList { "--sync-from", "3" };
    QTest::newRow("esp32 with garbage and stale answers")
        << "esp32" << 2 << QStringList { "--garbage", "5", "--stale-responses", "2", "--boot-text" };
}

void TestFlashingRun::toleratedLineTrouble()
{
    QFETCH(QString, chip);
    QFETCH(int, family);
    QFETCH(QStringList, simArgs);

    const QByteArray app = imageBytes(20 * 1024 + 3, 11);
    QByteArray expected(kFlashSize, static_cast<char>(0xFF));
    QVERIFY(writeFile("app.bin", app));
    // An ESP8266 application starts at 0 and has its header adjusted; on an ESP32 it goes to
    // 0x10000 and keeps its bytes.
    expected.replace(family == 0 ? 0 : 0x10000, app.size(), app);
    if (family == 0) {
        expected[2] = 0x02;  // dio
        expected[3] = 0x40;  // 4M
    } else {
        // Small fillers, as the row is about the line and not about these images. All their bytes
        // are 0x5A, so the adjusted size byte at 0x1003 stands out.
        for (const char* file : { "esp32_bootloader.bin", "esp32_partitions_4MB.bin" }) {
            QVERIFY(writeFile(file, QByteArray(100, '\x5A')));
        }
        expected.replace(0x1000, 100, QByteArray(100, '\x5A'));
        expected[0x1000 + 3] = 0x20;
        expected.replace(0x8000, 100, QByteArray(100, '\x5A'));
    }

    const QStringList events = flash(chip, simArgs, static_cast<uint8_t>(family), false);
    QVERIFY2(events.contains("end"), qPrintable(events.join(" | ")));
    // The end alone would not be enough, because a failed run sends it too.
    QVERIFY2(!events.contains("msg Ошибка прошивки"), qPrintable(events.join(" | ")));
    QVERIFY(sim->flashImage() == expected);
}

void TestFlashingRun::failures_data()
{
    // What goes wrong is set by simArgs on the module's side or by missingFiles on the disk; the
    // remaining columns say how the run must report it.
    QTest::addColumn<QString>("chip");
    QTest::addColumn<int>("family");
    QTest::addColumn<bool>("erase");
    QTest::addColumn<QStringList>("simArgs");
    // Files left out of the working directory; with a trailing / a directory takes the place.
    QTest::addColumn<QStringList>("missingFiles");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("logLine");
    // FLASH_BEGIN requests the module got: each erases, so none may go out for an image that cannot be read.
    QTest::addColumn<int>("flashBegins");

    const QStringList none;
    QTest::newRow("silent module") << "esp8266" << 0 << false << QStringList { "--silent" } << none
                                   << QStringList { kConnecting, kFailed } << "Cannot connect to target." << 0;
    QTest::newRow("error status during sync")
        << "esp8266" << 0 << false << QStringList { "--fail-at", "sync=0x05" } << none
        << QStringList { kConnecting, kFailed } << "loader_sync_cmd err 6" << 0;
    QTest::newRow("esp32 refuses the baud change")
        << "esp32" << 2 << false << QStringList { "--fail-at", "change_baudrate=0x06" } << none
        << QStringList { kConnecting, kFailed } << "Unable to change baud rate on target." << 0;
    // The first flash begin of this run is the erase. The count of 1 at the end shows that no
    // image was started after it failed.
    QTest::newRow("erase fails") << "esp8266" << 0 << true << QStringList { "--fail-at", "flash_begin:1=0x06" } << none
                                 << QStringList { kConnecting, kErasing, kFailed } << "erase 6" << 1;
    QTest::newRow("flash begin fails") << "esp8266" << 0 << false << QStringList { "--fail-at", "flash_begin=0x06" }
                                       << none << QStringList { kConnecting, kApplication, kFailed }
                                       << "Flash start operation failed." << 1;
    // The third of the eight blocks of an 8 KiB application is refused, so the start of the image
    // counts as the single flash begin.
    QTest::newRow("data block fails") << "esp8266" << 0 << false << QStringList { "--fail-at", "flash_data:3=0x08" }
                                      << none << QStringList { kConnecting, kApplication, kFailed } << "FLASH_WRITE_ERR"
                                      << 1;
    // The text for the bootloader comes before its file is looked at, so the user sees which part
    // was missing. The count of 0 shows that the module's flash was not touched.
    QTest::newRow("bootloader file missing")
        << "esp8266" << 1 << false << none << QStringList { "esp8266_bootloader.bin" }
        << QStringList { kConnecting, kBootloader, kNotFound, kFailed } << "Connected to target" << 0;
    QTest::newRow("application file missing")
        << "esp8266" << 0 << false << none << QStringList { "app.bin" }
        << QStringList { kConnecting, kApplication, kNotFound, kFailed } << "Connected to target" << 0;
    // The lost answer ends the run. The single flash begin shows that the image is not started
    // over.
    QTest::newRow("answer to a data block lost")
        << "esp8266" << 0 << false << QStringList { "--drop-response", "flash_data:2" } << none
        << QStringList { kConnecting, kApplication, kFailed } << "Packet could not be written" << 1;
    QTest::newRow("answer to flash begin corrupted")
        << "esp8266" << 0 << false << QStringList { "--corrupt-response", "flash_begin=escape" } << none
        << QStringList { kConnecting, kApplication, kFailed } << "Flash start operation failed." << 1;
    // An 8 KiB image is waited for as long as the port waits, whatever its erase.
    QTest::newRow("flash begin answered past its bound")
        << "esp8266" << 0 << false << QStringList { "--delay-response", "flash_begin=60000" } << none
        << QStringList { kConnecting, kApplication, kFailed } << "Flash start operation failed." << 1;
    // A path that exists but is no file: nothing may be erased for it.
    QTest::newRow("application path is a directory")
        << "esp8266" << 0 << false << none << QStringList { "app.bin/" }
        << QStringList { kConnecting, kApplication, kNotFound, kFailed } << "not a regular file: app.bin" << 0;
}

void TestFlashingRun::failures()
{
    QFETCH(QString, chip);
    QFETCH(int, family);
    QFETCH(bool, erase);
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, missingFiles);
    QFETCH(QStringList, texts);
    QFETCH(QString, logLine);
    QFETCH(int, flashBegins);

    // Creates the files of all families whatever the row, so that a file is absent only where the
    // row says so.
    for (const char* file : { "app.bin", "esp8266_bootloader.bin", "esp8266_partitions_4MB.bin", "esp32_bootloader.bin",
             "esp32_partitions_4MB.bin" }) {
        // The entry "app.bin/" makes a directory called app.bin; the entry "app.bin" creates
        // nothing under that name.
        if (missingFiles.contains(QString(file) + '/')) {
            QVERIFY(QDir().mkdir(file));
        } else if (!missingFiles.contains(file)) {
            QVERIFY(writeFile(file, imageBytes(8 * 1024, 9)));
        }
    }

    QElapsedTimer clock;
    clock.start();
    const QStringList events = flash(chip, simArgs, static_cast<uint8_t>(family), erase);
    QVERIFY2(events.contains("end"), qPrintable(events.join(" | ")));
    // The duration is printed for the reader and not checked, since it depends on the machine.
    qInfo("%s: ended after %lld ms", QTest::currentDataTag(), clock.elapsed());

    QCOMPARE(events.filter(QRegularExpression("^msg ")).replaceInStrings(QRegularExpression("^msg "), ""), texts);
    QCOMPARE(events.count("end"), 1);
    QCOMPARE(events.last(), QStringLiteral("end"));
    // The log must name the cause, which the user's text does not: the status line ends in the
    // same failure text for all rows.
    QVERIFY2(log->contains(logLine.toStdString()), qPrintable(logLine));
    QCOMPARE(sim->commandLog().filter(QRegularExpression("^FLASH_BEGIN ")).size(), flashBegins);
    // One close: the flush after the reset into the bootloader, the one of the close,
    // and the simulator saw the port closed.
    QCOMPARE(log->count("flush start"), 2);
}

// Runs without a display, on a QCoreApplication whose event loop the worker's signals and the
// simulator process can use.
QTEST_GUILESS_MAIN(TestFlashingRun)
#include "tst_flashing_run.moc"
