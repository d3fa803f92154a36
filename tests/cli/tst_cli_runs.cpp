// orvanta-flash as a user runs it, against the ROM bootloader simulator on
// pseudo-terminals: what lands in each module's flash, the exit codes, the
// messages, the JSON events, several ports at once and Ctrl+C.
#include <QtTest>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_system.h"
#include "pty_pair.h"
#include "romsim_process.h"
#include "test_image.h"

namespace {

// Serves both as the longest wait for one run and as the limit for loops that wait until a run
// reaches some phase. It has to stay above the slowest finished run in the tests; a run that
// exceeds it in runCli() is killed and reported with exit code -1.
constexpr int kRunTimeoutMs = 60000;
// The simulator's flash: 4 MB unless told otherwise.
constexpr int kSimFlashSize = 4 * 1024 * 1024;

// What one finished run left behind. An exitCode of -1 means the program crashed, did not start or
// was killed for taking too long, so comparing it with an expected code of 0 to 130 fails in these
// cases too.
struct CliResult {
    int exitCode = -1;
    QString out;
    QString err;
    double seconds = 0;
};

// An image as it must appear in the module's flash.
struct Expected {
    int address;
    QByteArray bytes;
};

// Parses one JSON object per line. A single line that is something else voids the whole result
// instead of being skipped, so stray text among the events makes the caller's checks fail. It also
// means the text must end on a whole line: half an event at the end gives an empty list.
QList<QJsonObject> jsonLines(const QString& out)
{
    QList<QJsonObject> events;
    // The newline after the last event would otherwise give an empty last part, which does not
    // parse as JSON.
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            qWarning() << "not a JSON object:" << line;
            return {};
        }
        events << document.object();
    }
    return events;
}

// Keeps the order of the input, so first() and last() on the result are that port's own first and
// last events however the ports' lines interleave. Events without a port, such as the closing
// "done" of a whole run, compare as an empty string and drop out when a real port is asked for.
QList<QJsonObject> eventsOf(const QList<QJsonObject>& events, const QString& port)
{
    QList<QJsonObject> mine;
    for (const QJsonObject& event : events) {
        if (event["port"].toString() == port) {
            mine << event;
        }
    }
    return mine;
}

// The sequence of event names without "progress" and "log". How many of those come depends on the
// image size, the timing and -v, so leaving them out lets a test compare the remaining sequence
// exactly.
QStringList names(const QList<QJsonObject>& events)
{
    QStringList list;
    for (const QJsonObject& event : events) {
        if (event["event"] != "progress" && event["event"] != "log") {
            list << event["event"].toString();
        }
    }
    return list;
}

}  // namespace

using Regions = QList<QPair<int, int>>;

// Lets the chip type travel through QVariant, which is how QTest::addColumn and QFETCH hand a
// table's values to the test.
Q_DECLARE_METATYPE(RomSimProcess::Chip)

class TestCliRuns : public QObject {
    Q_OBJECT

private slots:
    void init();

    // Qt Test runs the private slots as tests. A slot with _data at the end of its name is no test
    // itself: it fills the table, and its namesake then runs once per row, fetching the columns by
    // the names given there. A renamed column must therefore change in both functions.
    void familyWritesItsPlan_data();
    void familyWritesItsPlan();
    void compressedImagesLandByteExact_data();
    void garbledBlocksGoAgain_data();
    void garbledBlocksGoAgain();
    void compressedImagesLandByteExact();
    void severalPortsAtOnce();
    void terminalOfSeveralPorts();
    void failures_data();
    void failures();
    void portHeldByAnotherProgram();
    void jsonBeforeAnyPortOpens_data();
    void jsonBeforeAnyPortOpens();
    void jsonOfANameThatIsNotUtf8();
    void ctrlCStopsEveryRun();
    void signalsStopTheRunCleanly_data();
    void signalsStopTheRunCleanly();
    void vanishedPortSaysWhy();
    void unansweredSyncSaysWhy_data();
    void unansweredSyncSaysWhy();
    void noiseOnTheLineSaysWhy();
    void secondRunFindsTheBootloaderLeft_data();
    void secondRunFindsTheBootloaderLeft();
    void spoiltSyncAnswerIsNoise_data();
    void spoiltSyncAnswerIsNoise();
    void portsOfTheSystem();
    void portChosenWhenNoneIsGiven_data();
    void portChosenWhenNoneIsGiven();
    void infoTellsWhatTheModuleIs_data();
    void infoTellsWhatTheModuleIs();
    void infoOnASilentModuleGivesTheHint();
    void infoResetsAUsbJtagChipTheUsbWay();
    void eraseKeepsWhatLiesAround_data();
    void eraseKeepsWhatLiesAround();
    void readsLandInTheirFiles_data();
    void readsLandInTheirFiles();
    void failedReadLeavesNoFile_data();
    void failedReadLeavesNoFile();
    void readCutShortLeavesNoFile_data();
    void readCutShortLeavesNoFile();
    void readOntoAFullDisk();
    void backupThenRestore_data();
    void backupThenRestore();
    void secondBackupKeepsTheFirst();
    void restoreChecksTheBackupFirst_data();
    void restoreChecksTheBackupFirst();
    void backupThatCannotBeMadeChangesNothing_data();
    void backupThatCannotBeMadeChangesNothing();
    void monitorShowsWhatModulesPrint_data();
    void monitorShowsWhatModulesPrint();
    void monitorAfterWriting();
    void laterChipsByAuto_data();
    void laterChipsByAuto();
    void laterChipRefusals_data();
    void laterChipRefusals();
    void usbResetPortComesBack_data();
    void usbResetPortComesBack();
    void usbPortNeverComesBack();

private:
    CliResult runCli(const QStringList& args, int timeoutMs = kRunTimeoutMs,
        const QString& program = QStringLiteral(ORVANTA_FLASH_PATH));
    bool writeFile(const QString& name, const QByteArray& bytes);
    // Null when the simulator did not start. The helper cannot use QVERIFY itself, since that
    // macro returns from a void function, so callers check the pointer before they use it.
    std::unique_ptr<RomSimProcess> startSim(RomSimProcess::Chip chip, const QStringList& args = {});
    // A simulator on flashSize bytes of seeded old contents, which it hands back.
    std::unique_ptr<RomSimProcess> startSimOnOldFlash(
        RomSimProcess::Chip chip, int flashSize, const QStringList& args, QByteArray& old);
    // The files a read left in the work folder, its .part files among them.
    QStringList filesLeft() const;

    // Current folder of the runs and home of their input files. Held by pointer so that init() can
    // replace it: destroying the old QTemporaryDir deletes the folder with whatever a run left
    // there.
    std::unique_ptr<QTemporaryDir> workDir;
    QString systemRoot;  // ORVANTA_SYSTEM_ROOT of the runs, when set
};

// Qt Test calls this before each test function and before each row of a table, so no row sees
// files or a made-up system from the row before. A failed check here makes Qt Test skip the test
// that would have followed.
void TestCliRuns::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    // The root belongs to a FakeSystem or folder of an earlier test, which is gone by now. Left
    // set, it would point the next run at a system that no longer exists.
    systemRoot.clear();
}

// The name is relative to the work folder and may lead into a subfolder, which must exist already.
// A file of the same name is cut to nothing first, which the backup tests use to swap the image
// between two runs. False means it could not be opened or took fewer bytes than given.
bool TestCliRuns::writeFile(const QString& name, const QByteArray& bytes)
{
    QFile file(workDir->filePath(name));
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

std::unique_ptr<RomSimProcess> TestCliRuns::startSim(RomSimProcess::Chip chip, const QStringList& args)
{
    auto sim = std::make_unique<RomSimProcess>(chip, args);
    if (!sim->start()) {
        qWarning() << sim->errorString();
        return nullptr;
    }
    return sim;
}

// The bytes come from a fixed seed, so a failure repeats, and they are handed back through old for
// comparing what a run read or left untouched. The flash size must be a whole number of MiB, since
// it is passed on in that unit: 0x100000 becomes "1M" and 0x400000 becomes "4M". Null when the
// file could not be written or the simulator did not start.
std::unique_ptr<RomSimProcess> TestCliRuns::startSimOnOldFlash(
    RomSimProcess::Chip chip, int flashSize, const QStringList& args, QByteArray& old)
{
    old = imageBytes(flashSize, 29);
    if (!writeFile("old.bin", old)) {
        return nullptr;
    }
    return startSim(chip,
        QStringList {
            "--flash-size", QString::number(flashSize / 1024 / 1024) + "M", "--flash-in", workDir->filePath("old.bin") }
            + args);
}

// Lists plain files in the work folder itself, not in subfolders, sorted by name. The old flash
// contents are the test's own input and are taken out, so an empty list means that a read left
// neither a result nor a half-written piece.
QStringList TestCliRuns::filesLeft() const
{
    QStringList files = QDir(workDir->path()).entryList(QDir::Files);
    files.removeAll("old.bin");
    return files;
}

// Runs the program to its end in the work folder, so tests name files relatively and the messages
// show those short names. The arguments reach the program one by one without a shell, so they need
// no quoting. The program parameter exists for tests that must wrap the flasher in a shell or
// another tool.
CliResult TestCliRuns::runCli(const QStringList& args, int timeoutMs, const QString& program)
{
    QProcess process;
    process.setWorkingDirectory(workDir->path());
    // Setting a process environment replaces the inherited one as a whole, so the variable is
    // added to a copy of the current environment. Without a root the run simply inherits what the
    // test has.
    if (!systemRoot.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVANTA_SYSTEM_ROOT", systemRoot);
        process.setProcessEnvironment(environment);
    }
    QElapsedTimer clock;
    clock.start();
    process.start(program, args);
    CliResult result;
    // False comes back on a timeout and also when the program could not be started. Both return
    // early with the exit code still at -1. After the kill a second wait collects the child, so
    // the QProcess is not destroyed while it still runs.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        result.err = "orvanta-flash did not end in time";
        return result;
    }
    result.seconds = clock.elapsed() / 1000.0;
    // After a crash QProcess gives no meaningful exit code, so -1 takes its place and cannot be
    // mistaken for one of the program's own codes.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// A landed entry reads address:name, with an optional third part for header bytes the flasher
// rewrites. "0x0:app.bin:0240" says that app.bin lies at 0 with byte 2 as 0x02 and byte 3 as 0x40,
// whatever the file itself holds there. The logged column must spell a whole log line, since it is
// matched exactly and not as a part.
void TestCliRuns::familyWritesItsPlan_data()
{
    QTest::addColumn<bool>("esp32Chip");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("files");  // name:size
    QTest::addColumn<QStringList>("images");  // positional arguments
    QTest::addColumn<QStringList>("landed");  // address:name[:header bytes 2 and 3 as written]
    QTest::addColumn<QString>("logged");  // a request the module must have seen

    // On the ESP8266 byte 2 carries the flash mode and byte 3 the size. The rows here show dio as
    // 02, qout as 01 and no mode as 00, with 4M as 40 and 1M as 20.
    QTest::newRow("esp8266, header patched at 0")
        << false << QStringList { "--flash-size", "4M", "--flash-mode", "dio" } << QStringList { "app.bin:70000" }
        << QStringList { "app.bin" } << QStringList { "0x0:app.bin:0240" } << "FLASH_DATA seq=0 len=1024";
    // The erase request counts 1048576 - 65536 = 983040 bytes. The run is given app.bin alone: the
    // bootloader and partition table are found by their names in the work folder, the latter by
    // the flash size in its name.
    QTest::newRow("esp8266rtos, three images, erase")
        << false << QStringList { "--family", "esp8266rtos", "--flash-size", "1M", "--flash-mode", "qout", "--erase" }
        << QStringList { "esp8266_bootloader.bin:5000", "esp8266_partitions_1MB.bin:3072", "app.bin:20001" }
        << QStringList { "app.bin" }
        << QStringList { "0x0:esp8266_bootloader.bin:0120", "0x8000:esp8266_partitions_1MB.bin", "0x10000:app.bin" }
        // The whole 1 MB, less the first 64 KiB that the ESP8266 ROM erases twice over.
        << "FLASH_BEGIN size=983040 blocks=512 blocksize=1024 offset=0x0";
    QTest::newRow("esp32 at 921600, bootloader size byte, compressed")
        << true << QStringList { "--family", "esp32", "--baud", "921600", "--flash-size", "16M" }
        << QStringList { "esp32_bootloader.bin:7000", "esp32_partitions_16MB.bin:3072", "app.bin:40000" }
        << QStringList { "app.bin" }
        << QStringList { "0x1000:esp32_bootloader.bin:0020", "0x8000:esp32_partitions_16MB.bin", "0x10000:app.bin" }
        << "CHANGE_BAUDRATE 921600";
    // The hash is asked for over the image's exact 40000 bytes, not over its sectors, so the
    // padding of the last block does not enter into it.
    QTest::newRow("esp32, three images compressed and verified, as the README shows")
        << true << QStringList { "--family", "esp32", "--flash-size", "4M", "--verify" }
        << QStringList { "esp32_bootloader.bin:7000", "esp32_partitions_4MB.bin:3072", "app.bin:40000" }
        << QStringList { "app.bin" }
        << QStringList { "0x1000:esp32_bootloader.bin:0020", "0x8000:esp32_partitions_4MB.bin", "0x10000:app.bin" }
        << "SPI_FLASH_MD5 offset=0x10000 size=40000";
    // The 11000 bytes take three sectors of 4096, up to 0x3000. The expected request covers just
    // one sector at 0x1000, sent as 4 blocks of 1024, so the image goes in more than one begin.
    // The old contents between 0x3000 and the partition table at 0x8000 must survive.
    QTest::newRow("esp8266rtos, three images on old contents")
        << false << QStringList { "--family", "esp8266rtos", "--flash-size", "4M" }
        << QStringList { "esp8266_bootloader.bin:11000", "esp8266_partitions_4MB.bin:3072", "app.bin:70000" }
        << QStringList { "app.bin" }
        << QStringList { "0x0:esp8266_bootloader.bin:0040", "0x8000:esp8266_partitions_4MB.bin", "0x10000:app.bin" }
        << "FLASH_BEGIN size=4096 blocks=4 blocksize=1024 offset=0x1000";
    // The one-byte image shows that the hash covers a single byte at 0x3f000, while the rest of
    // its sector is erased. The image at 0x1000 gets its header bytes rewritten although it is
    // named boot.bin, so the address decides and not the file name.
    QTest::newRow("explicit pairs on esp32 keep the header rule, verified")
        << true << QStringList { "--family", "esp32", "--verify" } << QStringList { "boot.bin:4096", "data.bin:1" }
        << QStringList { "0x1000:boot.bin", "0x3F000:data.bin" }
        << QStringList { "0x1000:boot.bin:0020", "0x3f000:data.bin" } << "SPI_FLASH_MD5 offset=0x3f000 size=1";
    QTest::newRow("esp32 erases the whole flash size, then writes")
        << true << QStringList { "--family", "esp32", "--flash-size", "4M", "--erase" }
        << QStringList { "app.bin:9000" } << QStringList { "0x10000:app.bin" } << QStringList { "0x10000:app.bin" }
        << "FLASH_BEGIN size=4194304 blocks=512 blocksize=1024 offset=0x0";
    // 5000 bytes need five blocks, numbered 0 to 4. The last one holds 5000 - 4 * 1024 = 904 bytes
    // of the image and still goes out with the full length of 1024.
    QTest::newRow("esp32 uncompressed on request")
        << true << QStringList { "--family", "esp32", "--no-compress", "--verify" } << QStringList { "app.bin:5000" }
        << QStringList { "0x10000:app.bin" } << QStringList { "0x10000:app.bin" } << "FLASH_DATA seq=4 len=1024";
    QTest::newRow("auto finds an ESP8266, spoken to at 115200 whatever the rate")
        << false << QStringList { "--family", "auto", "-b", "2000000", "--flash-size", "4M", "--flash-mode", "dio" }
        << QStringList { "app.bin:30000" } << QStringList { "app.bin" } << QStringList { "0x0:app.bin:0240" }
        << "READ_REG 0x40001000";
    QTest::newRow("esp32 at a rate between the usual ones")
        << true << QStringList { "--family", "esp32", "-b", "1500000" } << QStringList { "app.bin:30000" }
        << QStringList { "0x10000:app.bin" } << QStringList { "0x10000:app.bin" } << "CHANGE_BAUDRATE 1500000";
    QTest::newRow("auto finds an ESP32 and writes its plan")
        << true << QStringList { "--family", "auto", "--baud", "460800", "--flash-size", "4M" }
        << QStringList { "esp32_bootloader.bin:7000", "esp32_partitions_4MB.bin:3072", "app.bin:40000" }
        << QStringList { "app.bin" }
        << QStringList { "0x1000:esp32_bootloader.bin:0020", "0x8000:esp32_partitions_4MB.bin", "0x10000:app.bin" }
        << "CHANGE_BAUDRATE 460800";
}

// Builds the expected flash beside the real run: old contents, then the erase if asked for, then
// each landed image with its header bytes. The two are compared over the whole flash, so a byte
// changed outside the plan fails as surely as a wrong byte inside an image.
void TestCliRuns::familyWritesItsPlan()
{
    QFETCH(bool, esp32Chip);
    QFETCH(QStringList, options);
    QFETCH(QStringList, files);
    QFETCH(QStringList, images);
    QFETCH(QStringList, landed);
    QFETCH(QString, logged);

    QMap<QString, QByteArray> contents;
    quint32 seed = 1;
    // Every file gets its own seed, so two images swapped or written at each other's address
    // differ from what is expected.
    for (const QString& file : files) {
        const QStringList parts = file.split(':');
        contents[parts[0]] = imageBytes(parts[1].toInt(), seed++);
        QVERIFY(writeFile(parts[0], contents[parts[0]]));
    }
    // The module holds old contents: only the images' sectors (and with --erase
    // the whole flash size) may change.
    const QByteArray old = imageBytes(kSimFlashSize, 99);
    QVERIFY(writeFile("old.bin", old));
    auto sim = startSim(esp32Chip ? RomSimProcess::Chip::Esp32 : RomSimProcess::Chip::Esp8266,
        { "--flash-in", workDir->filePath("old.bin") });
    QVERIFY(sim);

    const CliResult result = runCli(QStringList { "--port", sim->linkPath() } + options + images);
    QVERIFY(sim->finish());
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QCOMPARE(result.err, QString());

    ExpectedFlash expected(old, !esp32Chip);
    // indexOf gives -1 when the row names no flash size, which makes sizeAt 0 and selects 1 MB.
    // With "4M" the last letter is cut off and 4 * 1024 * 1024 = 4194304 bytes are erased. This
    // has to happen before the images are written into the expected flash.
    if (options.contains("--erase")) {
        const int sizeAt = options.indexOf("--flash-size") + 1;
        expected.erase(0, sizeAt > 0 ? options[sizeAt].chopped(1).toInt() * 1024 * 1024 : 1024 * 1024);
    }
    for (const QString& entry : landed) {
        const QStringList parts = entry.split(':');
        QByteArray image = contents[parts[1]];
        // Without a third part the image is expected exactly as in its file, so rows also catch a
        // flasher that rewrites the header of an image that must stay as it is.
        if (parts.size() > 2) {
            const QByteArray header = QByteArray::fromHex(parts[2].toLatin1());
            image[2] = header[0];
            image[3] = header[1];
        }
        expected.write(parts[0].toInt(nullptr, 16), image);
    }
    QCOMPARE(expected.firstDifference(sim->flashImage()), QString());
    // Plain lines, since the output is no terminal, and the summary at the end.
    const QString port = sim->linkPath();
    QVERIFY(result.out.contains(port + ": connected to an " + (esp32Chip ? "ESP32" : "ESP8266")));
    // What was checked is said per image and in the summary.
    const bool verified = options.contains("--verify");
    // The newline straight after the word keeps the two patterns apart: " written" alone would
    // also match in a line that says "written and verified".
    QCOMPARE(result.out.contains(QRegularExpression(" written and verified\n")), verified);
    QCOMPARE(result.out.contains(QRegularExpression(" written\n")), !verified);
    QVERIFY(result.out.contains(QRegularExpression("\n" + QRegularExpression::escape(port) + " +"
        + (esp32Chip ? "ESP32" : "ESP8266") + (verified ? " +written, verified" : " +written") + " +[0-9.]+ s +")));
    QVERIFY2(sim->commandLog().contains(logged), qPrintable(sim->commandLog().join('\n')));
    // An ESP8266 never takes deflated data, nor an ESP32 told otherwise.
    if (!esp32Chip || options.contains("--no-compress")) {
        QCOMPARE(sim->commandLog().filter(QRegularExpression("^FLASH_DEFL")), QStringList());
    }
}

// The ESP32's ROM programs stale bytes past a deflated stream's end, to the end
// of its 32 KiB inflate buffer: at most the last 36 KiB of an image go plain, the
// first bytes of their region spoilt by the stream and then erased again.
void TestCliRuns::compressedImagesLandByteExact_data()
{
    // The deflated column follows one rule in these rows: the largest 28 KiB + k * 32 KiB that is
    // less than the image size, or 0 if there is none. So 28 KiB gives 0, one byte more gives 28
    // KiB, 64 KiB gives 60 KiB, and 1024 KiB gives 28 + 31 * 32 = 1020 KiB. What remains goes as
    // plain blocks.
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("deflated");  // bytes, from the image's start
    // Random bytes grow a little when deflated, so this image covers a stream longer than its
    // input. The seed is fixed to make a failure repeatable. Filling goes in 32-bit words, which
    // is why the size must be a multiple of 4.
    QByteArray random(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(10);
    generator.fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
    // Machine code, as firmware is: the start of this project's own flasher.
    QFile program(QStringLiteral(ORVANTA_FLASH_PATH));
    QVERIFY(program.open(QIODevice::ReadOnly));
    QTest::newRow("one byte: plain") << QByteArray(1, char(0x5A)) << 0;
    QTest::newRow("28 KiB: plain") << imageBytes(28 * 1024, 21) << 0;
    QTest::newRow("one byte into a second buffer") << imageBytes(28 * 1024 + 1, 22) << 28 * 1024;
    QTest::newRow("two buffers exactly") << imageBytes(64 * 1024, 23) << 60 * 1024;
    QTest::newRow("a random MiB, which does not compress") << random << 1020 * 1024;
    // The flasher's own file must be at least 512 KiB + 100 bytes long. read() returns fewer bytes
    // from a shorter one, and the expected split at 508 KiB = 28 + 15 * 32 KiB would no longer fit
    // the image.
    QTest::newRow("firmware-like machine code") << program.read(512 * 1024 + 100) << 512 * 1024 - 4096;
}

// Checks the result and also the way to it. The whole flash is compared for stray bytes behind the
// stream, then the log is searched for the split: one deflated begin of the expected length, if
// any, and one plain begin right behind it.
void TestCliRuns::compressedImagesLandByteExact()
{
    QFETCH(QByteArray, image);
    QFETCH(int, deflated);
    // Must agree with the address written out in the arguments of the run below.
    constexpr int kAddress = 0x20000;
    QVERIFY(writeFile("app.bin", image));
    const QByteArray old = imageBytes(kSimFlashSize, 98);
    QVERIFY(writeFile("old.bin", old));
    auto sim = startSim(RomSimProcess::Chip::Esp32, { "--flash-in", workDir->filePath("old.bin") });
    QVERIFY(sim);
    const CliResult result = runCli({ "--port", sim->linkPath(), "--family", "esp32", "--flash-size", "4M", "--verify",
        "--json", "0x20000:app.bin" });
    QVERIFY(sim->finish());
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    ExpectedFlash expected(old, false);
    expected.write(kAddress, image);
    QCOMPARE(expected.firstDifference(sim->flashImage()), QString());
    const QStringList log = sim->commandLog();
    // The space after the number ends the match, so a size of 28672 does not also match 286720.
    // With nothing deflated no such line may be there.
    QCOMPARE(log.filter(QStringLiteral("FLASH_DEFL_BEGIN size=%1 ").arg(deflated)).size(), deflated > 0 ? 1 : 0);
    // The plain part begins where the stream ends: for 28 KiB + 1 byte that is 0x20000 + 0x7000 =
    // 0x27000, and with nothing deflated it is 0x20000 itself. "FLASH_BEGIN" is no part of
    // "FLASH_DEFL_BEGIN", so the stream's own begin does not count here.
    QCOMPARE(log.filter(QStringLiteral("FLASH_BEGIN size="))
                 .filter(QStringLiteral("offset=0x%1").arg(kAddress + deflated, 0, 16))
                 .size(),
        1);
    // Progress counts the image's own bytes, not the compressed ones.
    const QJsonObject done = eventsOf(jsonLines(result.out), sim->linkPath()).last();
    QCOMPARE(done["event"].toString(), QString("finished"));
    QCOMPARE(done["bytes"].toInt(), image.size());
    QCOMPARE(done["verified"].toBool(), true);
}

// A plain block whose checksum fails at the ROM has used up its number there
// and written nothing: it goes again under the next one and lands in place. A
// deflated stream with such a block goes again from its begin.
void TestCliRuns::garbledBlocksGoAgain_data()
{
    // The noise option counts requests from 1 over the whole run, while the blocks of a transfer
    // are numbered from 0. The logged lines are compared whole, so a line without an error field
    // stands for a block the module accepted.
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("logged");
    // The fourth data request is block 3. It fails with 0x07, and the next request must carry
    // number 4 with the same bytes, not number 3 again.
    QTest::newRow("plain block: again under the next number")
        << QStringList { "--line-noise", "flash_data:4" } << QStringList { "--no-compress" }
        << QStringList { "FLASH_DATA seq=3 len=1024 error=0x07", "FLASH_DATA seq=4 len=1024" };
    // The second request is block 1 of the first stream. The stream starts over, which makes the
    // third request block 0, and that is garbled too. On the third try blocks 0 and 1 both get
    // through. One more garbled block would end the run, as the failures table shows.
    QTest::newRow("deflated block, twice running: the stream again from its begin")
        << QStringList { "--line-noise", "flash_defl_data:2", "--line-noise", "flash_defl_data:3" } << QStringList()
        << QStringList { "FLASH_DEFL_DATA seq=1 len=1024 error=0x07", "FLASH_DEFL_DATA seq=0 len=1024 error=0x07",
               "FLASH_DEFL_DATA seq=1 len=1024" };
}

// A run that meets garbled blocks must still end with exit code 0 and the right bytes. Each image
// byte is compared in place because a block sent again at the wrong offset would shift everything
// behind it, and --verify makes the module's hash a second witness.
void TestCliRuns::garbledBlocksGoAgain()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, options);
    QFETCH(QStringList, logged);
    const QByteArray image = imageBytes(70000, 5);
    QVERIFY(writeFile("app.bin", image));
    auto sim = startSim(RomSimProcess::Chip::Esp32, simArgs);
    QVERIFY(sim);
    const CliResult result = runCli(QStringList { "--port", sim->linkPath(), "--family", "esp32", "--verify" } + options
        + QStringList { "0x10000:app.bin" });
    QVERIFY(sim->finish());
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QCOMPARE(sim->flashImage().mid(0x10000, image.size()), image);
    const QStringList log = sim->commandLog();
    for (const QString& line : logged) {
        QVERIFY2(log.contains(line), qPrintable(line));
    }
}

// Four modules in one run, two of which fail in different ways: one in the middle of its image,
// one before it ever answers. What the test guards is their independence: the two good modules get
// their whole image, and each port's events, diagnostics and exit code are its own.
void TestCliRuns::severalPortsAtOnce()
{
    const QByteArray app = imageBytes(150000, 7);
    QVERIFY(writeFile("app.bin", app));
    auto first = startSim(RomSimProcess::Chip::Esp8266);
    // 150000 bytes are 147 blocks of 1024, so a refusal of the 20th comes with much of the image
    // still to go.
    auto second = startSim(RomSimProcess::Chip::Esp8266, { "--fail-at", "flash_data:20=0x08" });
    auto third = startSim(RomSimProcess::Chip::Esp8266);
    auto silent = startSim(RomSimProcess::Chip::Esp8266, { "--silent" });
    QVERIFY(first && second && third && silent);

    // -v adds the diagnostic lines, which come as "log" events beside the others because of
    // --json.
    const CliResult result = runCli({ "--port", first->linkPath(), "--port", second->linkPath(), "--port",
        third->linkPath(), "--port", silent->linkPath(), "--json", "-v", "app.bin" });
    for (auto* sim : { first.get(), second.get(), third.get(), silent.get() }) {
        QVERIFY(sim->finish());
    }
    QCOMPARE(result.exitCode, 4);  // the highest of 0, 4, 0 and 3

    // The failures stopped no other port.
    QByteArray patched = app;
    // No mode or size was given, so the header bytes are those of the defaults, 00 and 20. The
    // image holds other bytes there, hence the patched copy for the comparison.
    patched[2] = 0x00;
    patched[3] = 0x20;
    QCOMPARE(first->flashImage().left(app.size()), patched);
    QCOMPARE(third->flashImage().left(app.size()), patched);

    const QList<QJsonObject> events = jsonLines(result.out);
    QVERIFY(!events.isEmpty());
    const QStringList written { "started", "connected", "image_started", "image_done", "finished" };
    QCOMPARE(names(eventsOf(events, first->linkPath())), written);
    QCOMPARE(names(eventsOf(events, third->linkPath())), written);
    QCOMPARE(names(eventsOf(events, second->linkPath())),
        QStringList({ "started", "connected", "image_started", "failed" }));
    QCOMPARE(names(eventsOf(events, silent->linkPath())), QStringList({ "started", "failed" }));

    const QJsonObject refused = eventsOf(events, second->linkPath()).last();
    QCOMPARE(refused["exit_code"].toInt(), 4);
    QCOMPARE(refused["reason"].toString(), QString("the module answered FLASH_WRITE_ERR"));
    QCOMPARE(refused["step"].toString(), QString("writing app.bin at 0x0"));
    const QJsonObject unanswered = eventsOf(events, silent->linkPath()).last();
    QCOMPARE(unanswered["exit_code"].toInt(), 3);
    QCOMPARE(unanswered["step"].toString(), QString("connecting"));

    // Each port's diagnostic lines are its own.
    const auto logOf = [&events](const RomSimProcess& sim) {
        // The lines are compared whole by contains() on the list, so "Connected to target" does
        // not match a longer line that merely includes it.
        QStringList lines;
        for (const QJsonObject& event : eventsOf(events, sim.linkPath())) {
            if (event["event"] == "log") {
                lines << event["line"].toString();
            }
        }
        return lines;
    };
    QVERIFY(logOf(*first).contains("Connected to target"));
    QVERIFY(logOf(*second).contains("FLASH_WRITE_ERR"));
    QVERIFY(!logOf(*first).contains("FLASH_WRITE_ERR"));
    QVERIFY(logOf(*silent).contains("Cannot connect to target."));
    QVERIFY(!logOf(*silent).contains("Connected to target"));

    const QJsonObject started = eventsOf(events, first->linkPath()).first();
    QCOMPARE(started["bytes"].toInt(), app.size());
    const QJsonArray planned = started["images"].toArray();
    QCOMPARE(planned.size(), 1);
    QCOMPARE(planned[0].toObject()["file"].toString(), QString("app.bin"));
    // Starting at -1 lets the first event report 0 percent. The strict comparison also forbids
    // reporting the same percentage twice, and the last value must reach 100.
    int lastPercent = -1;
    for (const QJsonObject& event : eventsOf(events, first->linkPath())) {
        if (event["event"] == "progress") {
            QVERIFY(event["percent"].toInt() > lastPercent);
            lastPercent = event["percent"].toInt();
            QCOMPARE(event["total"].toInt(), app.size());
        }
    }
    QCOMPARE(lastPercent, 100);
    const QJsonObject done = eventsOf(events, first->linkPath()).last();
    QCOMPARE(done["bytes"].toInt(), app.size());
    QCOMPARE(done["exit_code"].toInt(), 0);

    // A hint may follow, if the silent port's simulator was still there to listen to after its reset.
    QVERIFY2(result.err.startsWith("orvanta-flash: port " + second->linkPath()
                 + ": writing app.bin at 0x0: the module answered FLASH_WRITE_ERR\n" + "orvanta-flash: port "
                 + silent->linkPath() + ": connecting: no answer from the module\n"),
        qPrintable(result.err));
}

// Covers the output meant for a screen, where lines are redrawn in place, as opposed to the plain
// lines and the JSON of the other tests. A redraw depends on no line being wrapped, which is why
// the width is set and then checked.
void TestCliRuns::terminalOfSeveralPorts()
{
    QVERIFY(writeFile("app.bin", imageBytes(60000, 11)));
    auto first = startSim(RomSimProcess::Chip::Esp8266);
    auto second = startSim(RomSimProcess::Chip::Esp8266);
    QVERIFY(first && second);
    // A real terminal of 80 columns, whose screen the test reads.
    PtyPair terminal;
    QVERIFY(terminal.isValid());
    // The size has to be set before the program starts, since a fresh pseudo-terminal does not
    // come with 80 columns of its own.
    winsize size {};
    size.ws_col = 80;
    size.ws_row = 24;
    QCOMPARE(::ioctl(terminal.masterFd(), TIOCSWINSZ, &size), 0);

    QProcess process;
    process.setWorkingDirectory(workDir->path());
    if (!systemRoot.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVANTA_SYSTEM_ROOT", systemRoot);
        process.setProcessEnvironment(environment);
    }
    // Standard output becomes the terminal's slave side, so the program sees a real terminal
    // there. Standard error stays with QProcess and does not mix into the captured screen.
    process.setStandardOutputFile(QString::fromStdString(terminal.slavePath()));
    process.start(
        QStringLiteral(ORVANTA_FLASH_PATH), { "-p", first->linkPath(), "-p", second->linkPath(), "-v", "app.bin" });
    QVERIFY(process.waitForStarted());
    QByteArray screen;
    // The master side is read while the program runs. A pseudo-terminal buffers only a little, and
    // with nobody reading it the program would block in a write and never finish.
    while (!process.waitForFinished(20)) {
        const std::vector<uint8_t> got = terminal.readMaster(65536, std::chrono::milliseconds(20));
        screen.append(reinterpret_cast<const char*>(got.data()), static_cast<int>(got.size()));
    }
    // What was written between the last read and the end of the program is still in the terminal's
    // buffer.
    const std::vector<uint8_t> rest = terminal.readMaster(65536, std::chrono::milliseconds(200));
    screen.append(reinterpret_cast<const char*>(rest.data()), static_cast<int>(rest.size()));
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(first->finish() && second->finish());

    // Cursor and colour sequences are taken out first because they occupy no columns. Splitting at
    // carriage returns as well as newlines turns each redraw of a line into an entry of its own,
    // so its width can be checked.
    const QStringList lines = QString::fromUtf8(screen)
                                  .remove(QRegularExpression("\x1b\\[[0-9]*[A-Za-z]"))
                                  .split(QRegularExpression("[\r\n]"), Qt::SkipEmptyParts);
    // Every line fits, so every redraw lands in place.
    for (const QString& line : lines) {
        QVERIFY2(line.size() < 80, qPrintable(line));
    }
    // Each diagnostic line says whose it is.
    for (const auto* sim : { first.get(), second.get() }) {
        QVERIFY(lines.contains(sim->linkPath() + ": Connected to target"));
    }
    QVERIFY(!lines.contains("Connected to target"));
}

// The rows also document the exit codes: 1 for wrong arguments, 2 for a port that cannot be
// opened, 3 for a module that does not answer or does not suit the run, 4 for a failed erase or
// write, 5 for an image. The message is compared as the start of stderr, so rows may stop before a
// part that varies. nothingSent says that no request may have reached the module.
void TestCliRuns::failures_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("args");  // @PORT@ stands for the simulator's port
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");  // @PORT@ as above
    QTest::addColumn<bool>("nothingSent");
    QTest::addColumn<bool>("esp32Chip");

    QTest::newRow("bad usage") << QStringList() << QStringList { "--port", "@PORT@", "--baud", "fast", "app.bin" } << 1
                               << "orvanta-flash: baud rate 'fast' is not a number\nusage: orvanta-flash [-p PORT ...]"
                               << true << false;
    QTest::newRow("port that does not exist")
        << QStringList() << QStringList { "--port", "@PORT@", "--port", "/dev/orvanta-no-such-tty", "app.bin" } << 2
        << "orvanta-flash: port /dev/orvanta-no-such-tty: cannot open: No such file or directory\n"
        << true << false;
    QTest::newRow("image missing") << QStringList() << QStringList { "--port", "@PORT@", "gone.bin" } << 5
                                   << "orvanta-flash: image gone.bin: No such file or directory\n"
                                   << true << false;
    QTest::newRow("bootloader of the family missing")
        << QStringList() << QStringList { "--port", "@PORT@", "--family", "esp8266rtos", "app.bin" } << 5
        << "orvanta-flash: image esp8266_bootloader.bin: No such file or directory\n"
        << true << false;
    QTest::newRow("image is a directory")
        << QStringList() << QStringList { "--port", "@PORT@", "." } << 5 << "orvanta-flash: image .: is a directory\n"
        << true << false;
    // app.bin has 5000 = 0x1388 bytes, so it would end at 0x3ff000 + 0x1388 = 0x400388, which is
    // 0x388 past the end of a 4M flash.
    QTest::newRow("image past the flash end")
        << QStringList() << QStringList { "--port", "@PORT@", "--flash-size", "4M", "0x3ff000:app.bin" } << 1
        << "orvanta-flash: image app.bin at 0x3ff000 ends at 0x400388, past the end of the 4M flash (0x400000)\n"
        << true << false;
    QTest::newRow("empty image") << QStringList()
                                 << QStringList { "--port", "@PORT@", "0x0:app.bin", "0x2000:empty.bin" } << 5
                                 << "orvanta-flash: image empty.bin: is empty\n"
                                 << true << false;
    QTest::newRow("silent module") << QStringList { "--silent" } << QStringList { "--port", "@PORT@", "app.bin" } << 3
                                   << "orvanta-flash: port @PORT@: connecting: no answer from the module\n"
                                   << false << false;
    QTest::newRow("sync refused") << QStringList { "--fail-at", "sync=0x05" }
                                  << QStringList { "--port", "@PORT@", "app.bin" } << 3
                                  << "orvanta-flash: port @PORT@: connecting: the module answered INVALID_COMMAND\n"
                                  << false << false;
    QTest::newRow("erase refused") << QStringList { "--fail-at", "flash_begin:1=0x06" }
                                   << QStringList { "--port", "@PORT@", "--erase", "app.bin" } << 4
                                   << "orvanta-flash: port @PORT@: erasing: the module answered COMMAND_FAILED\n"
                                   << false << false;
    // The message stops before the time waited, which differs from run to run.
    QTest::newRow("block unanswered")
        << QStringList { "--drop-response", "flash_data:2" } << QStringList { "--port", "@PORT@", "app.bin" } << 4
        << "orvanta-flash: port @PORT@: writing app.bin at 0x0: no answer to FLASH_DATA in " << false << false;
    QTest::newRow("module of the other family")
        << QStringList() << QStringList { "--port", "@PORT@", "app.bin" } << 3
        << "orvanta-flash: port @PORT@: the module is an ESP32, not an ESP8266 (use --family esp32)\n"
        << false << true;
    QTest::newRow("auto finds an ESP8266, which cannot verify")
        << QStringList() << QStringList { "--port", "@PORT@", "--family", "auto", "--verify", "app.bin" } << 3
        << "orvanta-flash: port @PORT@: the module is an ESP8266, whose ROM cannot hash its flash (--verify needs an "
           "ESP32 or a later chip)\n"
        << false << false;
    QTest::newRow("--verify for an ESP8266")
        << QStringList() << QStringList { "--port", "@PORT@", "--verify", "app.bin" } << 1
        << "orvanta-flash: --verify needs an ESP32: the ESP8266 ROM cannot hash "
           "its flash\n"
        << true << false;
    QTest::newRow("--compress for an ESP8266")
        << QStringList() << QStringList { "--port", "@PORT@", "--family", "esp8266rtos", "--compress", "app.bin" } << 1
        << "orvanta-flash: --compress needs an ESP32: the ESP8266 ROM takes no compressed data\n"
        << true << false;
    // Large enough for a deflated stream: an ESP32 takes an image of 28 KiB
    // or less plain.
    const QStringList esp32App { "--port", "@PORT@", "--family", "esp32", "--verify", "0x10000:big.bin" };
    // The spoilt cell lies inside big.bin, which covers 70000 bytes from 0x10000 on. The writes
    // themselves are acknowledged, so only the hash can reveal it. The message ends before the MD5
    // value.
    QTest::newRow("verify finds a bad flash cell")
        << QStringList { "--bad-byte", "0x10005" } << esp32App << 4
        << "orvanta-flash: port @PORT@: writing big.bin at 0x10000: verify failed: the flash holds MD5 " << false
        << true;
    // Requests 2, 3 and 4 are block 1 of the first stream and block 0 of the two that follow.
    // Garbling just two of them is survived, as garbledBlocksGoAgain() shows; the third in a row
    // ends the run.
    QTest::newRow("a block garbled on the line three times running")
        << QStringList { "--line-noise", "flash_defl_data:2", "--line-noise", "flash_defl_data:3", "--line-noise",
               "flash_defl_data:4" }
        << esp32App << 4 << "orvanta-flash: port @PORT@: writing big.bin at 0x10000: the module answered INVALID_CRC\n"
        << false << true;
    // The counterpart to the ESP32's plain block, which is sent again under the next number: here
    // the first INVALID_CRC answer already ends the run.
    QTest::newRow("a garbled block is not sent again to an ESP8266")
        << QStringList { "--line-noise", "flash_data:2" } << QStringList { "--port", "@PORT@", "app.bin" } << 4
        << "orvanta-flash: port @PORT@: writing app.bin at 0x0: the module answered INVALID_CRC\n"
        << false << false;
    QTest::newRow("compressed stream refused mid-way")
        << QStringList { "--fail-at", "flash_defl_data:2=0x0b" } << esp32App << 4
        << "orvanta-flash: port @PORT@: writing big.bin at 0x10000: the module answered DEFLATE_ERROR\n"
        << false << true;
    QTest::newRow("MD5 answer not hexadecimal")
        << QStringList { "--corrupt-response", "spi_flash_md5=nonhex" } << esp32App << 4
        << "orvanta-flash: port @PORT@: writing big.bin at 0x10000: the module's MD5 answer is not 32 hexadecimal "
           "digits\n"
        << false << true;
    QTest::newRow("MD5 answer short") << QStringList { "--corrupt-response", "spi_flash_md5=short" } << esp32App << 4
                                      << "orvanta-flash: port @PORT@: writing big.bin at 0x10000: no MD5 answer from "
                                         "the module\n"
                                      << false << true;
}

// All rows find the same three files, so a row can pick a small, a large or an empty image by
// name. For rows where nothing may be sent the log must be empty. The others must end with a
// summary line for the port, failed or not.
void TestCliRuns::failures()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(bool, nothingSent);
    QFETCH(bool, esp32Chip);

    QVERIFY(writeFile("app.bin", imageBytes(5000, 3)));
    QVERIFY(writeFile("big.bin", imageBytes(70000, 3)));
    QVERIFY(writeFile("empty.bin", {}));
    auto sim = startSim(esp32Chip ? RomSimProcess::Chip::Esp32 : RomSimProcess::Chip::Esp8266, simArgs);
    QVERIFY(sim);
    // Anchored, so only an argument that is the placeholder as a whole is replaced. In the message
    // it may stand anywhere.
    args.replaceInStrings(QRegularExpression("^@PORT@$"), sim->linkPath());
    message.replace("@PORT@", sim->linkPath());

    const CliResult result = runCli(args);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.startsWith(message), qPrintable(result.err));
    if (nothingSent) {
        // The port may have been opened and closed too quickly for the simulator to notice, or not
        // opened at all, so its end is given half a second and not required.
        sim->finish(500);
        QCOMPARE(sim->commandLog(), QStringList());
    } else {
        QVERIFY(sim->finish());
        if (exitCode == 3) {
            // Refused before anything was erased or written.
            QCOMPARE(sim->commandLog().filter(QRegularExpression("^FLASH")), QStringList());
        }
        const QString port = sim->linkPath();
        // The summary names the port, then the chip, or a dash when it was never identified, then
        // a result in words and the seconds taken.
        QVERIFY(result.out.contains(
            QRegularExpression("\n" + QRegularExpression::escape(port) + " +(ESP32|ESP8266|-) +[a-z ]+ +[0-9.]+ s +")));
    }
}

// One busy port stops the whole run, even though the other one is free: the ports are all opened
// before the first request goes out, so a batch is not half written when a port turns out to be
// taken.
void TestCliRuns::portHeldByAnotherProgram()
{
    QVERIFY(writeFile("app.bin", imageBytes(5000, 4)));
    auto free = startSim(RomSimProcess::Chip::Esp8266);
    auto held = startSim(RomSimProcess::Chip::Esp8266);
    QVERIFY(free && held);
    // Another program holds the port the way this one does.
    const int fd = ::open(held->linkPath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    // flock() is advisory: it keeps out programs that ask for the same lock and nothing else. The
    // test and the flasher meet here only because both take an exclusive lock on the open device.
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);

    const CliResult result = runCli({ "--port", free->linkPath(), "--port", held->linkPath(), "app.bin" });
    ::close(fd);
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.err, "orvanta-flash: port " + held->linkPath() + ": cannot open: Device or resource busy\n");
    // The free port was only opened and closed again, maybe too fast for the
    // simulator to notice: it is stopped if need be.
    free->finish(500);
    QCOMPARE(free->commandLog(), QStringList());
}

// Rows differ in where --json stands on the command line, since an error found before the option
// is reached must still be reported as JSON. The reason is the same text for stderr and for the
// event.
void TestCliRuns::jsonBeforeAnyPortOpens_data()
{
    QTest::addColumn<QStringList>("args");  // @PORT@ stands for the simulator's port
    QTest::addColumn<bool>("portHeld");
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("bad usage") << QStringList { "--json", "--port", "@PORT@", "--baud", "fast", "app.bin" } << false
                               << "checking the arguments"
                               << "baud rate 'fast' is not a number" << 1;
    QTest::newRow("--json after the bad option")
        << QStringList { "--port", "@PORT@", "-b", "1", "--json", "app.bin" } << false << "checking the arguments"
        << "baud rate 1 is out of range (9600 to 3000000)" << 1;
    QTest::newRow("image missing") << QStringList { "--port", "@PORT@", "--json", "gone.bin" } << false
                                   << "checking the images"
                                   << "image gone.bin: No such file or directory" << 5;
    QTest::newRow("busy port") << QStringList { "--port", "@PORT@", "--json", "app.bin" } << true << "opening the port"
                               << "cannot open: Device or resource busy" << 2;
    QTest::newRow("no port, and no adapter to take")
        << QStringList { "--json", "app.bin" } << false << "choosing the port"
        << "no port given (--port PORT), and no USB serial adapter is plugged in" << 1;
}

// A run that ends before its ports are open still has to tell a reader of JSON why. It does so
// with a single "failed" event, and the same reason stands on stderr for people.
void TestCliRuns::jsonBeforeAnyPortOpens()
{
    QFETCH(QStringList, args);
    QFETCH(bool, portHeld);
    QFETCH(QString, step);
    QFETCH(QString, reason);
    QFETCH(int, exitCode);

    QVERIFY(writeFile("app.bin", imageBytes(5000, 6)));
    auto sim = startSim(RomSimProcess::Chip::Esp8266);
    QVERIFY(sim);
    args.replaceInStrings(QRegularExpression("^@PORT@$"), sim->linkPath());
    // The work folder has no device tree in it, so the row without a port finds no adapter even
    // when one is plugged into the machine that runs the tests.
    systemRoot = workDir->path();  // a system without serial ports
    int holder = -1;
    if (portHeld) {
        holder = ::open(sim->linkPath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(holder >= 0);
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    const CliResult result = runCli(args);
    if (holder >= 0) {
        ::close(holder);
    }
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(reason), qPrintable(result.err));
    const QList<QJsonObject> events = jsonLines(result.out);
    // Exactly one event: nothing was started, so neither "started" comes before it nor "done"
    // after it.
    QCOMPARE(events.size(), 1);
    const QJsonObject failed = events.first();
    QCOMPARE(failed["event"].toString(), QString("failed"));
    QCOMPARE(failed["step"].toString(), step);
    QCOMPARE(failed["reason"].toString(), reason);
    QCOMPARE(failed["exit_code"].toInt(), exitCode);
    // The event names a port only when the failure is that port's own. In the other rows the field
    // reads as an empty string, whether it is null or absent.
    QCOMPARE(failed["port"].toString(), portHeld ? sim->linkPath() : QString());
    sim->finish(500);
    QCOMPARE(sim->commandLog(), QStringList());
}

// Follows one odd byte through the whole program: from the command line to the file that is
// opened, and from there into the JSON, which must be valid UTF-8 and still show a readable name.
void TestCliRuns::jsonOfANameThatIsNotUtf8()
{
    // A Latin-1 name: the byte 0xFF is no UTF-8. The shell passes it as it is.
    const QByteArray app = imageBytes(3000, 8);
    const QByteArray name = QFile::encodeName(workDir->path()) + "/prog\xff.bin";
    // The file is made with plain system calls because the name has to reach the file system as
    // these exact bytes. A name taken through QString could come out encoded differently.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, app.constData(), static_cast<size_t>(app.size())), static_cast<ssize_t>(app.size()));
    ::close(fd);
    auto sim = startSim(RomSimProcess::Chip::Esp8266);
    QVERIFY(sim);

    // QProcess takes its arguments as QString and so cannot be relied on to pass a lone 0xFF. The
    // shell makes it instead: printf turns the octal 377 into that byte. $0 is the flasher and $1
    // the port, both given after the script, and exec lets the flasher take the shell's place
    // along with its exit code.
    const CliResult result = runCli({ "-c", "exec \"$0\" --port \"$1\" --json \"$(printf '0x0:prog\\377.bin')\"",
                                        QStringLiteral(ORVANTA_FLASH_PATH), sim->linkPath() },
        kRunTimeoutMs, "/bin/sh");
    QVERIFY(sim->finish());
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    // The image lies at address 0, where bytes 2 and 3 are rewritten, so the comparison leaves out
    // the first four.
    QCOMPARE(sim->flashImage().mid(4, app.size() - 4), app.mid(4));

    // Every line is JSON; the byte reads as the Latin-1 letter it is there.
    const QList<QJsonObject> events = jsonLines(result.out);
    // jsonLines() drops empty lines and gives up on a bad one, so equal counts prove that each
    // newline ends exactly one event.
    QCOMPARE(events.size(), result.out.count('\n'));
    const QString latin1Name = QString::fromLatin1("prog\xff.bin");
    QCOMPARE(events.first()["images"].toArray()[0].toObject()["file"].toString(), latin1Name);
    QCOMPARE(names(events), QStringList({ "started", "connected", "image_started", "image_done", "finished", "done" }));
    QCOMPARE(eventsOf(events, sim->linkPath())[1]["chip"].toString(), QString("ESP8266"));
    for (const QJsonObject& event : events) {
        if (event["event"] == "image_done") {
            QCOMPARE(event["file"].toString(), latin1Name);
            QCOMPARE(event["verified"].toBool(), false);
        }
    }
    // The whole run's end: its exit code and each port's result.
    const QJsonObject done = events.last();
    QCOMPARE(done["exit_code"].toInt(), 0);
    const QJsonArray ports = done["ports"].toArray();
    QCOMPARE(ports.size(), 1);
    QCOMPARE(ports[0].toObject()["port"].toString(), sim->linkPath());
    QCOMPARE(ports[0].toObject()["result"].toString(), QString("written"));
    QCOMPARE(ports[0].toObject()["bytes"].toInt(), app.size());
}

// One Ctrl+C must end the work on both ports, each with its own message, and release them.
// Interrupting only once both are writing makes sure that neither run had already failed or
// finished by then.
void TestCliRuns::ctrlCStopsEveryRun()
{
    // Paced at 115200 a 300 KB image takes half a minute: long enough to interrupt.
    const QByteArray app = imageBytes(300000, 5);
    QVERIFY(writeFile("app.bin", app));
    auto first = startSim(RomSimProcess::Chip::Esp8266, { "--pace" });
    auto second = startSim(RomSimProcess::Chip::Esp8266, { "--pace" });
    QVERIFY(first && second);

    QProcess process;
    process.setWorkingDirectory(workDir->path());
    if (!systemRoot.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVANTA_SYSTEM_ROOT", systemRoot);
        process.setProcessEnvironment(environment);
    }
    process.start(QStringLiteral(ORVANTA_FLASH_PATH),
        { "--port", first->linkPath(), "--port", second->linkPath(), "--json", "app.bin" });
    QVERIFY(process.waitForStarted());
    // Wait until both are writing.
    QString out;
    // Parses the whole output again on each call. While the last line has only half arrived
    // jsonLines() returns nothing, so the answer is false until the rest comes, and the loop below
    // simply asks again.
    const auto writing = [&out, &first, &second] {
        const QList<QJsonObject> events = jsonLines(out);
        for (const auto* sim : { first.get(), second.get() }) {
            bool progressed = false;
            for (const QJsonObject& event : eventsOf(events, sim->linkPath())) {
                progressed = progressed || (event["event"] == "progress" && event["percent"].toInt() >= 3);
            }
            if (!progressed) {
                return false;
            }
        }
        return true;
    };
    QElapsedTimer clock;
    clock.start();
    // Three ways out: both ports are writing, the time is up, or the program ended early. The
    // check after the loop tells the first from the other two.
    while (!writing() && clock.elapsed() < kRunTimeoutMs && process.state() == QProcess::Running) {
        process.waitForReadyRead(100);
        out += QString::fromUtf8(process.readAllStandardOutput());
    }
    QVERIFY(writing());

    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    // Well before the half minute the images need.
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // The program catches the signal and ends in its own time, so it counts as a normal exit. The
    // code 130 is the shell's convention for Ctrl+C, 128 + 2.
    QCOMPARE(process.exitCode(), 130);
    out += QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());

    for (auto* sim : { first.get(), second.get() }) {
        // The port was closed: the simulator ends by itself.
        QVERIFY(sim->finish());
        const QJsonObject last = eventsOf(jsonLines(out), sim->linkPath()).last();
        QCOMPARE(last["event"].toString(), QString("failed"));
        QCOMPARE(last["exit_code"].toInt(), 130);
        QVERIFY(err.contains("port " + sim->linkPath() + ": writing app.bin at 0x0: interrupted\n"));
        // Part of the image is there, not all of it.
        const QByteArray flash = sim->flashImage();
        // Three percent of 300000 bytes are 9000, so the first 4100 bytes were certainly written
        // when the signal came. The first four are left out for the rewritten header.
        QCOMPARE(flash.mid(4, 4096), app.mid(4, 4096));
        QVERIFY(flash.mid(4, app.size() - 4) != app.mid(4));
    }
}

// Makes twelve rows, each of four ways to stop the run in each of three phases. The closed pipe is
// listed as SIGPIPE but is brought about by closing the reader, not by sending the signal.
void TestCliRuns::signalsStopTheRunCleanly_data()
{
    QTest::addColumn<int>("signalNumber");  // SIGPIPE: the reader of the output goes away
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("stoppedAt");  // the step the message names

    const QList<QPair<int, QString>> signalNames { { SIGINT, "SIGINT" }, { SIGTERM, "SIGTERM" }, { SIGHUP, "SIGHUP" },
        { SIGPIPE, "closed pipe" } };
    for (const auto& signal : signalNames) {
        for (const QString phase : { "connecting", "erasing", "writing" }) {
            // The pipe's reader is missed at the next line: after the erase.
            const bool afterErase = signal.first == SIGPIPE && phase == "erasing";
            // Example: when the reader goes away during the erase, the program does not notice
            // until it next writes a line, and by then it is at "writing app.bin at 0x0". The
            // other signals interrupt the erase itself and the message says "erasing".
            const QString stoppedAt = phase == "writing" || afterErase ? "writing app.bin at 0x0" : phase;
            QTest::newRow(qPrintable(signal.second + " while " + phase)) << signal.first << phase << stoppedAt;
        }
    }
}

// The rows come in groups by what the module prints after a reset: firmware text, bootloader text,
// text at the wrong rate, or nothing at all. The reason is compared in full, the hint only from
// its start. One row adds the complete wiring advice to see the rest of it once.
void TestCliRuns::unansweredSyncSaysWhy_data()
{
    QTest::addColumn<bool>("esp32Chip");
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("args");  // before the image
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("hint");  // its start

    const QStringList esp8266 { "--family", "esp8266" };
    const QStringList esp32 { "--family", "esp32" };
    const QStringList unknown { "--family", "auto" };
    const QString firmware = "the module booted its firmware, not its bootloader";
    const QString io0 = "IO0 was not low at the reset: hold BOOT (IO0) while pressing RESET (EN)";
    const QString bootloader = "the module is in its bootloader but never answered";
    const QString tx = "it does not hear the host: check the adapter's TX line";
    QTest::newRow("ESP8266, IO0 not wired") << false << QStringList { "--io0-not-wired" } << esp8266 << firmware << io0;
    QTest::newRow("ESP32, IO0 not wired, chip unknown")
        << true << QStringList { "--io0-not-wired" } << unknown << firmware << io0;
    QTest::newRow("ESP8266, TX not wired") << false << QStringList { "--tx-not-wired" } << unknown << bootloader << tx;
    QTest::newRow("ESP32, TX not wired") << true << QStringList { "--tx-not-wired" } << esp32 << bootloader << tx;
    // The ROM sets its rate for a 26 MHz crystal. With 40 MHz it runs faster by 40/26, so text
    // meant for 74880 baud comes out at 74880 * 40 / 26 = 115200.
    QTest::newRow("ESP8266 on a 40 MHz crystal")
        << false << QStringList { "--wrong-crystal" } << esp8266
        << "the module is an ESP8266 whose boot text came at 115200 baud, not 74880: a 40 MHz crystal"
        << "its answers arrive at 40/26 of the host's rate";
    const QString nothing = "nothing came back after a reset either: check the module's power";
    QTest::newRow("silent") << false << QStringList { "--silent" } << esp8266 << "no answer from the module" << nothing;
    QTest::newRow("no auto-reset, firmware running")
        << true << QStringList { "--reset-not-wired", "--io0-not-wired" } << esp32 << "no answer from the module"
        << nothing
            + ", that this port is the module's, and the wiring (the adapter's TX to the module's RX, its RX to the "
              "module's TX); a board without auto-reset needs BOOT (IO0) held while pressing RESET (EN)";
    // Without leave to reset the module the flasher cannot listen for boot text. The hint speaks
    // of the option instead, although the simulator is set up with the same unwired IO0 as the
    // first row.
    QTest::newRow("not reset, as asked") << false << QStringList { "--io0-not-wired" }
                                         << QStringList { "--before", "no-reset" } << "no answer from the module"
                                         << "with --before no-reset the module must be in its bootloader already";
}

// The module is reset once more and heard: what it printed names the cause.
void TestCliRuns::unansweredSyncSaysWhy()
{
    // The failure is looked at from three sides: exit code 3, the reason followed by the hint on
    // stderr, and both again as fields of the port's last event. Looking for the cause must not
    // touch the flash, so no flash request may be in the log.
    QFETCH(bool, esp32Chip);
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, args);
    QFETCH(QString, reason);
    QFETCH(QString, hint);

    QVERIFY(writeFile("app.bin", imageBytes(5000, 9)));
    // Kept running: a reset is the port opened again.
    auto sim = startSim(esp32Chip ? RomSimProcess::Chip::Esp32 : RomSimProcess::Chip::Esp8266,
        simArgs + QStringList { "--keep-running" });
    QVERIFY(sim);
    const QString port = sim->linkPath();
    const CliResult result
        = runCli(QStringList { "--port", port, "--json" } + args + QStringList { "0x10000:app.bin" });
    sim->finish(500);

    QCOMPARE(result.exitCode, 3);
    const QString prefix = "orvanta-flash: port " + port + ": ";
    QVERIFY2(result.err.startsWith(prefix + "connecting: " + reason + "\n" + prefix + "hint: " + hint),
        qPrintable(result.err));
    const QJsonObject failed = eventsOf(jsonLines(result.out), port).last();
    QCOMPARE(failed["event"].toString(), QString("failed"));
    QCOMPARE(failed["reason"].toString(), reason);
    QVERIFY(failed["hint"].toString().startsWith(hint));
    QCOMPARE(sim->commandLog().filter(QRegularExpression("^FLASH")), QStringList());
}

// A line that brings only noise: nothing readable at any chip's boot text rate.
void TestCliRuns::noiseOnTheLineSaysWhy()
{
    QVERIFY(writeFile("app.bin", imageBytes(5000, 10)));
    PtyPair line;
    QVERIFY(line.isValid());
    // Writing to the master side would block once its buffer is full, and the loop below has to
    // keep checking whether the program has ended.
    QVERIFY(::fcntl(line.masterFd(), F_SETFL, ::fcntl(line.masterFd(), F_GETFL) | O_NONBLOCK) == 0);
    QProcess cli;
    cli.setWorkingDirectory(workDir->path());
    cli.start(ORVANTA_FLASH_PATH, { "--port", QString::fromStdString(line.slavePath()), "app.bin" });
    QVERIFY(cli.waitForStarted());
    const std::vector<uint8_t> noise { 0x8c, 0xf2, 0x9e, 0x80, 0xfe, 0x9b, 0xe3, 0xf1, 0xc4, 0x8a, 0xd5, 0xb7 };
    // Sends noise about every 5 ms for as long as the program lives, so it meets noise both while
    // synchronising and after the reset that looks for boot text.
    while (!cli.waitForFinished(5)) {
        // Dropped while the port is closed or its buffer is full, as noise is.
        (void)!::write(line.masterFd(), noise.data(), noise.size());
        uint8_t sink[256];
        // Takes away what the program sends. Left in the buffer it would pile up until the
        // program's own writes stall.
        while (::read(line.masterFd(), sink, sizeof sink) > 0) { }
    }
    QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.exitCode(), 3);
    const QString err = QString::fromUtf8(cli.readAllStandardError());
    const QString prefix = "orvanta-flash: port " + QString::fromStdString(line.slavePath()) + ": ";
    QVERIFY2(err.startsWith(prefix + "connecting: only unreadable bytes came from the module\n" + prefix
                 + "hint: a rate mismatch or noise"),
        qPrintable(err));
}

void TestCliRuns::secondRunFindsTheBootloaderLeft_data()
{
    QTest::addColumn<QStringList>("firstRate");  // options of the first run

    QTest::newRow("at the ROM's rate") << QStringList {};
    // The second run gives no rate and does not reset the module, so the first one must have
    // brought it back from 921600 before it let go. Otherwise the second would speak at a rate the
    // ROM is not listening at.
    QTest::newRow("after a raised rate") << QStringList { "--baud", "921600" };
}

// --after no-reset leaves the module in its bootloader, at the rate its ROM
// synchronised at, and --before no-reset flashes it there without a reset.
void TestCliRuns::secondRunFindsTheBootloaderLeft()
{
    // Two runs against one simulator, with different images at different addresses. Both images in
    // the flash at the end prove that the second run reached the module the first had left, and
    // that it did not disturb what was there.
    QFETCH(QStringList, firstRate);

    const QByteArray first = imageBytes(6000, 11);
    const QByteArray second = imageBytes(7000, 12);
    QVERIFY(writeFile("first.bin", first));
    QVERIFY(writeFile("second.bin", second));
    // Opening the port again resets nothing: the chip stays as the first run left it.
    auto sim = startSim(RomSimProcess::Chip::Esp32, { "--keep-running", "--reset-not-wired" });
    QVERIFY(sim);
    const QStringList common { "--port", sim->linkPath(), "--family", "esp32" };
    const CliResult left = runCli(common + firstRate + QStringList { "--after", "no-reset", "0x10000:first.bin" });
    QVERIFY2(left.exitCode == 0, qPrintable(left.err));
    const CliResult found = runCli(common + QStringList { "--before", "no-reset", "0x20000:second.bin" });
    QVERIFY2(found.exitCode == 0, qPrintable(found.err));
    // A simulator kept running does not end when the port closes, so it is given a short time and
    // then stopped.
    sim->finish(500);
    QCOMPARE(sim->flashImage().mid(0x10000, first.size()), first);
    QCOMPARE(sim->flashImage().mid(0x20000, second.size()), second);
    // Neither run ended the ROM's session.
    QCOMPARE(sim->commandLog().filter(QRegularExpression("^(FLASH_END|FLASH_DEFL_END|LOADER_END)")), QStringList());
}

void TestCliRuns::spoiltSyncAnswerIsNoise_data()
{
    QTest::addColumn<QString>("kind");
    // The four kinds each break the answer frame at another place: in its escaping, in the field
    // that tells requests from answers, and in its length both ways.
    QTest::newRow("bad escape") << "escape";
    QTest::newRow("wrong direction") << "direction";
    QTest::newRow("one byte too long") << "long";
    QTest::newRow("one byte short") << "short";
}

// A spoilt answer to the first sync is noise: the ROM's other answers to it
// connect, without a second sync.
void TestCliRuns::spoiltSyncAnswerIsNoise()
{
    QFETCH(QString, kind);
    QVERIFY(writeFile("app.bin", imageBytes(5000, 3)));
    auto sim = startSim(RomSimProcess::Chip::Esp8266, { "--corrupt-response", "sync:1=" + kind });
    QVERIFY(sim);
    const CliResult result = runCli({ "--port", sim->linkPath(), "app.bin" });
    QVERIFY(sim->finish());
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    // Success alone would not show the point, since a second sync would also connect. One SYNC in
    // the log proves that the spoilt answer was passed over and a later one accepted.
    QCOMPARE(sim->commandLog().filter(QRegularExpression("^SYNC")).size(), 1);
}

// An adapter unplugged mid-write: the system's reason, not a module that did
// not acknowledge.
void TestCliRuns::vanishedPortSaysWhy()
{
    // The image is paced so that the port can disappear while blocks are still going out. At full
    // speed the run might be over before the test reacts.
    QVERIFY(writeFile("app.bin", imageBytes(300000, 9)));
    auto sim = startSim(RomSimProcess::Chip::Esp8266, { "--pace" });
    QVERIFY(sim);
    QProcess process;
    process.setWorkingDirectory(workDir->path());
    if (!systemRoot.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVANTA_SYSTEM_ROOT", systemRoot);
        process.setProcessEnvironment(environment);
    }
    process.start(QStringLiteral(ORVANTA_FLASH_PATH), { "--port", sim->linkPath(), "--json", "app.bin" });
    QVERIFY(process.waitForStarted());
    QByteArray out;
    // The search is for the text as the program writes it, without spaces around the colon. It
    // works on raw bytes so that a line that has arrived by halves does no harm.
    while (!out.contains("\"event\":\"progress\"") && process.waitForReadyRead(kRunTimeoutMs)) {
        out += process.readAllStandardOutput();
    }
    QVERIFY(out.contains("\"event\":\"progress\""));

    sim->vanish();
    QVERIFY(process.waitForFinished(kRunTimeoutMs));
    // The code for a failed write, not the 2 of a port that cannot be opened: the run was past its
    // start when the port went away.
    QCOMPARE(process.exitCode(), 4);
    const QList<QJsonObject> events
        = eventsOf(jsonLines(QString::fromUtf8(out + process.readAllStandardOutput())), sim->linkPath());
    QVERIFY(!events.isEmpty());
    QCOMPARE(events.last()["event"].toString(), QString("failed"));
    // A read meets the hang-up, or a write meets the device's end first (EIO):
    // either way the reason is the port's, in the system's words.
    const QString reason = events.last()["reason"].toString();
    QVERIFY2(reason == "the port failed: the device hung up" || reason == "the port failed: Input/output error",
        qPrintable(reason));
}

// However the run is told to stop, it must end by itself with code 130, name the step it was in,
// and close the port. The test waits until the output shows the wanted phase, stops the run in one
// of the two ways, and then looks at what was said and sent.
void TestCliRuns::signalsStopTheRunCleanly()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, phase);
    QFETCH(QString, stoppedAt);

    const QByteArray app = imageBytes(300000, 9);
    QVERIFY(writeFile("app.bin", app));
    // Long enough to be caught in the phase: no answer at all, a slow erase of
    // the whole 1M (about 5 s), or the image at a real line's pace (half a minute).
    const QStringList simArgs = phase == "connecting" ? QStringList { "--silent" }
        : phase == "erasing"                          ? QStringList { "--erase-time", "20" }
                                                      : QStringList { "--pace" };
    auto sim = startSim(RomSimProcess::Chip::Esp8266, simArgs);
    QVERIFY(sim);

    // The output goes into a pipe the test reads and may close, as `| head` does.
    const QByteArray fifo = QFile::encodeName(workDir->filePath("out.fifo"));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    // The reader must be open before the program starts, since opening a FIFO for writing waits
    // for one; O_NONBLOCK lets this open return although no writer is there yet. O_CLOEXEC keeps
    // the child from inheriting the read end. Were it to hold a copy, closing this one would not
    // break the pipe.
    int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    QProcess process;
    process.setWorkingDirectory(workDir->path());
    if (!systemRoot.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ORVANTA_SYSTEM_ROOT", systemRoot);
        process.setProcessEnvironment(environment);
    }
    process.setStandardOutputFile(QFile::decodeName(fifo));
    // -v is needed by the test itself: the sync attempts and the closing of the port show up as
    // "log" events only.
    QStringList args { "--port", sim->linkPath(), "--json", "-v", "app.bin" };
    if (phase == "erasing") {
        args.prepend("--erase");
    }
    process.start(QStringLiteral(ORVANTA_FLASH_PATH), args);
    QVERIFY(process.waitForStarted());

    QByteArray out;
    // Waits up to the given time and takes at most 4096 bytes, so a caller that wants more calls
    // it again. A timeout, the end of the pipe or an error adds nothing to out.
    const auto readSome = [&reader, &out](int waitMs) {
        pollfd entry { reader, POLLIN, 0 };
        if (::poll(&entry, 1, waitMs) > 0) {
            char buffer[4096];
            const ssize_t got = ::read(reader, buffer, sizeof buffer);
            if (got > 0) {
                out.append(buffer, static_cast<int>(got));
            }
        }
    };
    // Only the text up to the last newline is parsed, because one half line would make jsonLines()
    // return nothing. Before the first newline lastIndexOf() gives -1, which leaves an empty text
    // and no events.
    const auto inPhase = [&out, &phase] {
        for (const QJsonObject& event : jsonLines(QString::fromUtf8(out.left(out.lastIndexOf('\n') + 1)))) {
            if ((phase == "connecting" && event["line"] == "loader_sync_cmd")
                || (phase == "erasing" && event["event"] == "connected")
                || (phase == "writing" && event["event"] == "progress" && event["percent"].toInt() >= 3)) {
                return true;
            }
        }
        return false;
    };
    QElapsedTimer clock;
    clock.start();
    while (!inPhase() && clock.elapsed() < kRunTimeoutMs && process.state() == QProcess::Running) {
        readSome(50);
    }
    QVERIFY(inPhase());

    // Closing the only read end makes the program's next write fail, as when head has seen enough.
    // The descriptor is set to -1 so that the loops below neither read from it nor close it twice.
    if (signalNumber == SIGPIPE) {
        ::close(reader);
        reader = -1;
    } else {
        ::kill(static_cast<pid_t>(process.processId()), signalNumber);
    }
    // Well before the module would have answered, the erase ended or the image landed.
    clock.restart();
    // Reading goes on while the program shuts down, since it still writes its last events and
    // could block on a full pipe. Ten seconds is well under the half minute that the paced image
    // takes.
    while (process.state() == QProcess::Running && clock.elapsed() < 10000) {
        if (reader >= 0) {
            readSome(20);
        }
        process.waitForFinished(20);
    }
    if (reader >= 0) {
        readSome(0);
        ::close(reader);
    }
    QCOMPARE(process.state(), QProcess::NotRunning);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // The same code for all four ways to stop, not 128 plus the number of the signal.
    QCOMPARE(process.exitCode(), 130);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(err, "orvanta-flash: port " + sim->linkPath() + ": " + stoppedAt + ": interrupted\n");

    // The port was closed: the simulator ends by itself.
    QVERIFY(sim->finish());
    // Sending all of it takes 293 blocks. 300000 / 1024 rounds down to 292, so fewer than that
    // were sent and the image is certainly incomplete. In the phases before writing the count may
    // be 0.
    QVERIFY(sim->commandLog().filter(QRegularExpression("^FLASH_DATA")).size() < app.size() / 1024);
    if (signalNumber != SIGPIPE) {
        // The run went out through the reset into the firmware and the closing
        // of the port: the close's flush is the port's last line.
        QStringList lines;
        for (const QJsonObject& event : jsonLines(QString::fromUtf8(out))) {
            if (event["event"] == "log") {
                lines << event["line"].toString();
            }
        }
        QCOMPARE(lines.last(), QString("flush complete"));
        const QJsonObject done = jsonLines(QString::fromUtf8(out)).last();
        QCOMPARE(done["event"].toString(), QString("done"));
        QCOMPARE(done["exit_code"].toInt(), 130);
    }
}

// Lists the ports of a made-up system, so the result does not depend on the machine. One table
// line per port is compared with its columns, followed by a note that says who holds the busy one.
void TestCliRuns::portsOfTheSystem()
{
    FakeSystem system;
    QVERIFY(system.isValid());
    QVERIFY(system.addUsbTty("ttyUSB0", { "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART", "0001" }));
    QVERIFY(system.addUart("ttyS0", 4));
    // The type 0, against 4 for ttyS0, is expected to keep this port out of the list: the table
    // and the JSON both show two ports, not three.
    QVERIFY(system.addUart("ttyS1", 0));
    QVERIFY(system.addProcess(4242, "minicom", { system.devPath("ttyS0") }));
    systemRoot = system.root();

    const CliResult table = runCli({ "ports" });
    QCOMPARE(table.exitCode, 0);
    QCOMPARE(table.err, QString());
    // The root folder's path is different in each run and may hold characters that mean something
    // in a pattern, so it is escaped before it goes into one.
    const QString dev = QRegularExpression::escape(system.root() + "/dev/");
    QVERIFY2(table.out.contains(QRegularExpression("^PORT +ADAPTER +VID:PID +SERIAL +ACCESS\\n" + dev
                 + "ttyS0 +- +- +- +busy\\n" + dev + "ttyUSB0 +CP210x +10c4:ea60 +0001 +free\\n\\n" + dev
                 + "ttyS0 is busy: open in PID 4242 \\(minicom\\)\\n$")),
        qPrintable(table.out));

    const CliResult json = runCli({ "ports", "--json" });
    QCOMPARE(json.exitCode, 0);
    // The JSON form is one array for the whole list and not one object per line, so jsonLines()
    // does not fit here.
    const QJsonArray ports = QJsonDocument::fromJson(json.out.toUtf8()).array();
    QCOMPARE(ports.size(), 2);
    QCOMPARE(ports[1]["name"].toString(), system.devPath("ttyUSB0"));
    QCOMPARE(ports[1]["adapter"].toString(), QString("CP210x"));
    QCOMPARE(ports[1]["product"].toString(), QString("CP2102 USB to UART"));
    QCOMPARE(ports[0]["access_detail"].toString(), QString("open in PID 4242 (minicom)"));

    const CliResult bad = runCli({ "ports", "--all" });
    QCOMPARE(bad.exitCode, 1);
    QCOMPARE(bad.err,
        QString("orvanta-flash: unknown option '--all'\nusage: orvanta-flash ports [--json]\n"
                "Try 'orvanta-flash --help' for more.\n"));
}

// An adapter is taken without asking only if it is the sole one on USB. A built-in serial port
// such as ttyS0 does not count, neither as a candidate nor as a reason to refuse.
void TestCliRuns::portChosenWhenNoneIsGiven_data()
{
    QTest::addColumn<QStringList>("ttys");  // the first one on USB leads to the simulator
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");  // the first line on stderr; @DEV@ stands for the made-up /dev

    QTest::newRow("one adapter") << QStringList { "ttyS0", "ttyUSB0" } << 0
                                 << "orvanta-flash: using @DEV@/ttyUSB0 (CP210x)";
    QTest::newRow("no adapter") << QStringList { "ttyS0" } << 1
                                << "orvanta-flash: no port given (--port PORT), and no USB serial adapter is "
                                   "plugged in";
    // The adapters are expected in order of name, ttyACM0 first, although they are added the other
    // way round.
    QTest::newRow("two adapters") << QStringList { "ttyUSB0", "ttyACM0" } << 1
                                  << "orvanta-flash: no port given (--port PORT), and there are several USB serial "
                                     "adapters: @DEV@/ttyACM0, @DEV@/ttyUSB0";
}

// The taken port must really lead to the module, so the first made-up adapter points to the
// simulator. In the refusing rows the same link shows that nothing was sent there: the log stays
// empty.
void TestCliRuns::portChosenWhenNoneIsGiven()
{
    QFETCH(QStringList, ttys);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    const QByteArray app = imageBytes(5000, 9);
    QVERIFY(writeFile("app.bin", app));
    auto sim = startSim(RomSimProcess::Chip::Esp8266);
    QVERIFY(sim);
    FakeSystem system;
    QVERIFY(system.isValid());
    bool simLinked = false;
    for (const QString& tty : ttys) {
        if (tty.startsWith("ttyS")) {
            QVERIFY(system.addUart(tty, 4));
            continue;
        }
        // The first adapter's node leads to the simulator's pseudo-terminal.
        QVERIFY(system.addUsbTty(tty, { "10c4", "ea60", {}, {}, {} },
            simLinked ? QString() : QFileInfo(sim->linkPath()).canonicalFilePath()));
        // Later adapters get an empty target. Only one can lead to the simulator, and a run that
        // wrongly picked another would not reach it.
        simLinked = true;
    }
    systemRoot = system.root();

    const CliResult result = runCli({ "app.bin" });
    sim->finish(500);
    QCOMPARE(result.exitCode, exitCode);
    const QStringList lines = result.err.split('\n');
    QCOMPARE(lines.first(), message.replace("@DEV@", system.root() + "/dev"));
    if (exitCode == 0) {
        // The first four bytes are left out, as the header is rewritten at address 0.
        QCOMPARE(sim->flashImage().mid(4, app.size() - 4), app.mid(4));
        return;
    }
    // The refusal lists the ports there are, and nothing reached the module.
    for (const QString& tty : ttys) {
        QVERIFY2(
            !lines.filter(QRegularExpression("^" + QRegularExpression::escape(system.devPath(tty)) + " ")).isEmpty(),
            qPrintable(result.err));
    }
    QCOMPARE(sim->commandLog(), QStringList());
}

// Each expected text is the end of the output, from behind the port's name, which changes with
// each run. For JSON it fixes the order of the fields as well as their values, down to the closing
// brace.
void TestCliRuns::infoTellsWhatTheModuleIs_data()
{
    QTest::addColumn<RomSimProcess::Chip>("chip");
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("expected");

    const QStringList mac { "--mac", "AC:D0:74:12:34:56" };
    QTest::newRow("ESP8266, text") << RomSimProcess::Chip::Esp8266 << mac << QStringList { "--flash-size", "4M" }
                                   << ": ESP8266, MAC ac:d0:74:12:34:56, flash 4M (as given)\n";
    QTest::newRow("ESP32, JSON") << RomSimProcess::Chip::Esp32 << mac << QStringList { "--family", "auto", "--json" }
                                 << ",\"event\":\"info\",\"chip\":\"ESP32\",\"revision\":\"1\",\"mac\":\"ac:d0:74:"
                                    "12:34:56\",\"flash_size\":\"1M\",\"flash_size_source\":\"given\"}\n";
    // Named by its security info alone; its ROM reads no eFuses.
    QTest::newRow("ESP32-S2 in secure download mode, text")
        << RomSimProcess::Chip::Esp32S2 << QStringList { "--secure-download" } << QStringList { "--family", "auto" }
        << ": ESP32-S2, MAC unknown (a ROM in secure download mode reads no eFuses), flash 1M (as given)\n";
    QTest::newRow("ESP32-C6 in secure download mode, JSON")
        << RomSimProcess::Chip::Esp32C6 << QStringList { "--secure-download" }
        << QStringList { "--family", "auto", "--json" }
        << ",\"event\":\"info\",\"chip\":\"ESP32-C6\",\"revision\":null,\"mac\":null,\"mac_unreadable\":\"a ROM in "
           "secure download mode reads no eFuses\",\"flash_size\":\"1M\",\"flash_size_source\":\"given\"}\n";
}

// Asking what a module is must leave it as it was. The last check searches for "FLASH_" anywhere
// in the log, which rules out erase and write requests and also the slow flash read, whose name
// contains it.
void TestCliRuns::infoTellsWhatTheModuleIs()
{
    QFETCH(RomSimProcess::Chip, chip);
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, options);
    QFETCH(QString, expected);

    auto sim = startSim(chip, simArgs);
    QVERIFY(sim);
    const CliResult result = runCli(QStringList { "info", "-p", sim->linkPath() } + options);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.endsWith(expected), qPrintable(result.out));
    QVERIFY(sim->finish());
    // Nothing but reads: no command that could change the module.
    QVERIFY(!sim->commandLog().join('\n').contains("FLASH_"));
}

void TestCliRuns::infoOnASilentModuleGivesTheHint()
{
    // Kept running: the reset that looks for the cause is the port opened again.
    auto sim = startSim(RomSimProcess::Chip::Esp8266, { "--silent", "--keep-running" });
    QVERIFY(sim);
    // Takes the same path to a hint as a failed write does: a reset, some listening, then the
    // reason and the advice, with the failure as the last JSON event.
    const CliResult result = runCli({ "info", "-p", sim->linkPath(), "--json" });
    sim->finish(500);
    QCOMPARE(result.exitCode, 3);
    const QString prefix = "orvanta-flash: port " + sim->linkPath() + ": ";
    QVERIFY2(result.err.startsWith(prefix + "connecting: no answer from the module\n" + prefix
                 + "hint: nothing came back after a reset either: check the module's power"),
        qPrintable(result.err));
    const QJsonObject failed = jsonLines(result.out).last();
    QCOMPARE(failed["event"].toString(), QString("failed"));
    QCOMPARE(failed["exit_code"].toInt(), 3);
}

void TestCliRuns::infoResetsAUsbJtagChipTheUsbWay()
{
    auto sim = startSim(RomSimProcess::Chip::Esp32S3, { "--usb-serial", "--mac", "AC:D0:74:12:34:56" });
    QVERIFY(sim);
    // The chip's own USB Serial/JTAG device, whose node follows the simulator's port as it comes back.
    FakeSystem system;
    QVERIFY(system.isValid());
    // The link's own path is given, not the pseudo-terminal behind it. After the reset the
    // simulator comes back on a new one, and a node tied to the old one would lead nowhere.
    QVERIFY(system.addUsbTty("ttyACM0", { "303a", "1001", {}, {}, {} }, sim->linkPath()));
    systemRoot = system.root();

    const CliResult result = runCli({ "info" });
    QVERIFY(sim->finish());
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QCOMPARE(result.out, system.devPath("ttyACM0") + ": ESP32-S3, MAC ac:d0:74:12:34:56, flash 1M (as given)\n");
    const QStringList log = sim->commandLog();
    // Going away and coming back must be the first thing in the log: the reset comes before the
    // first sync. "download" is the mode the chip comes back in.
    QCOMPARE(log.first(), QString("USB_REENUMERATION download"));
    QVERIFY(log.contains("SYNC"));
}

void TestCliRuns::eraseKeepsWhatLiesAround_data()
{
    QTest::addColumn<RomSimProcess::Chip>("chip");
    QTest::addColumn<QStringList>("regions");  // ADDR:SIZE arguments
    QTest::addColumn<Regions>("erased");  // address, size

    // The ESP8266 ROM would erase up to the next 64 KiB boundary if told the
    // region as it is: what follows a region must survive all the same.
    for (const auto chip : { RomSimProcess::Chip::Esp8266, RomSimProcess::Chip::Esp32 }) {
        const QString name = chip == RomSimProcess::Chip::Esp8266 ? "ESP8266" : "ESP32";
        // The second region begins one sector before the 64 KiB boundary at 0x20000. Its 80K are
        // 0x14000 bytes, so it ends at 0x33000 and crosses the boundary at 0x30000 too, ending
        // well short of the next one.
        QTest::newRow(qPrintable(name + ", regions")) << chip << QStringList { "0x1000:0x2000", "0x1f000:80K" }
                                                      << Regions { { 0x1000, 0x2000 }, { 0x1F000, 0x14000 } };
        QTest::newRow(qPrintable(name + ", whole flash")) << chip << QStringList {} << Regions { { 0, 0x100000 } };
    }
}

// Compares the whole flash with a copy in which just the named regions are set to 0xFF. A sector
// too many, before or behind a region, therefore fails as well as one too few.
void TestCliRuns::eraseKeepsWhatLiesAround()
{
    QFETCH(RomSimProcess::Chip, chip);
    QFETCH(QStringList, regions);
    QFETCH(Regions, erased);

    const int flashSize = 0x100000;
    // The pattern repeats every 251 bytes, which does not divide a sector, so neighbouring sectors
    // differ. Its highest value is 250: no old byte looks erased, and a byte that was wrongly
    // erased cannot hide.
    QByteArray old(flashSize, '\0');
    for (int i = 0; i < flashSize; ++i) {
        old[i] = static_cast<char>(i % 251);
    }
    QVERIFY(writeFile("old.bin", old));
    auto sim = startSim(chip, { "--flash-size", "1M", "--flash-in", workDir->filePath("old.bin") });
    QVERIFY(sim);
    const CliResult result
        = runCli(QStringList { "erase", "-p", sim->linkPath(), "--family", "auto", "--flash-size", "1M" } + regions);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QVERIFY(result.out.contains(" erased "));
    QVERIFY(sim->finish());

    QByteArray expected = old;
    for (const auto& region : erased) {
        expected.replace(region.first, region.second, QByteArray(region.second, '\xFF'));
    }
    QCOMPARE(sim->flashImage(), expected);
}

// Each region pairs with one file, in the order of the arguments. The odd row begins at an address
// that is not aligned and takes 100 bytes, so the result must not be widened to sectors. The lost
// and garbled answers must end in the same files as an undisturbed read.
void TestCliRuns::readsLandInTheirFiles_data()
{
    QTest::addColumn<RomSimProcess::Chip>("chip");
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("args");  // after read -p PORT
    QTest::addColumn<Regions>("regions");  // address, size of each file given, in order

    const QStringList esp32 { "--family", "esp32", "--flash-size", "4M" };
    const QStringList twoRegions { "0x9000:0x6000", "nvs.bin", "0x3f0001:100", "odd.bin" };
    const Regions twoRead { { 0x9000, 0x6000 }, { 0x3F0001, 100 } };
    QTest::newRow("ESP32, a partition and a few odd bytes at the end")
        << RomSimProcess::Chip::Esp32 << QStringList() << esp32 + twoRegions << twoRead;
    // A file name without a region reads the whole flash, here the 1 MiB given as the flash size.
    QTest::newRow("the whole flash of a chip found by auto")
        << RomSimProcess::Chip::Esp32C3 << QStringList()
        << QStringList { "--family", "auto", "--flash-size", "1M", "--json", "all.bin" } << Regions { { 0, 0x100000 } };
    // A request or an answer lost on the line shifts the answers after it: the
    // piece's MD5 catches that, and the piece is read again.
    QTest::newRow("an answer garbled on the line")
        << RomSimProcess::Chip::Esp32 << QStringList { "--corrupt-response", "read_flash_slow:5" } << esp32 + twoRegions
        << twoRead;
    QTest::newRow("an answer lost on the line")
        << RomSimProcess::Chip::Esp32 << QStringList { "--drop-response", "read_flash_slow:7" } << esp32 + twoRegions
        << twoRead;
}

void TestCliRuns::readsLandInTheirFiles()
{
    QFETCH(RomSimProcess::Chip, chip);
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, args);
    QFETCH(Regions, regions);

    QByteArray old;
    // The simulated flash has to match the --flash-size of the row, so "1M" among the arguments
    // chooses the smaller one.
    auto sim = startSimOnOldFlash(chip, args.contains("1M") ? 0x100000 : kSimFlashSize, simArgs, old);
    QVERIFY(sim);
    const CliResult result = runCli(QStringList { "read", "-p", sim->linkPath() } + args);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QVERIFY(sim->finish());

    // The names are taken from the arguments in their order, which is the order of the regions.
    // They are sorted only after the contents are compared, to match the sorted folder listing.
    QStringList files;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i].endsWith(".bin")) {
            files << args[i];
        }
    }
    QCOMPARE(files.size(), regions.size());
    for (int i = 0; i < files.size(); ++i) {
        QFile file(workDir->filePath(files[i]));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), old.mid(regions[i].first, regions[i].second));
    }
    files.sort();
    QCOMPARE(filesLeft(), files);
    QCOMPARE(sim->flashImage(), old);
    if (args.contains("--json")) {
        const QList<QJsonObject> events = jsonLines(result.out);
        QCOMPARE(
            names(events), QStringList({ "started", "connected", "image_started", "image_done", "finished", "done" }));
        QCOMPARE(events.first()["images"].toArray().first().toObject()["read"], QJsonValue(true));
        // The iterator can be used without a check for the end, because the comparison of the
        // names above has already shown that an "image_done" is there.
        const auto done = std::find_if(
            events.begin(), events.end(), [](const QJsonObject& event) { return event["event"] == "image_done"; });
        QCOMPARE((*done)["verified"], QJsonValue(true));
        QCOMPARE(events.last()["exit_code"].toInt(), 0);
    } else {
        // Rows without --json must include the nvs.bin region, as its line is looked for by name.
        // The range is written with its end excluded: 0x9000 + 0x6000 = 0xf000.
        QVERIFY2(result.out.contains(": read 0x9000-0xf000 into nvs.bin, checked against the module's MD5\n"),
            qPrintable(result.out));
    }
}

// The codes go by whose fault it was: 7 when the module did not give its flash, 8 when the file
// could not be written. The 40K from 0x10000 end at 0x1a000, which is the range the messages name.
void TestCliRuns::failedReadLeavesNoFile_data()
{
    QTest::addColumn<RomSimProcess::Chip>("chip");
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("args");  // after read -p PORT
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");  // on stderr, after "port PORT: "

    const QStringList region { "--flash-size", "4M", "0x10000:40K", "app.bin" };
    QTest::newRow("the ROM refuses a read")
        << RomSimProcess::Chip::Esp32 << QStringList { "--fail-at", "read_flash_slow:300=0x09" }
        << QStringList { "--family", "esp32" } + region << 7
        << "reading 0x10000-0x1a000 into app.bin: the module answered FLASH_READ_ERR";
    QTest::newRow("no read is answered")
        << RomSimProcess::Chip::Esp32 << QStringList { "--drop-response", "read_flash_slow" }
        << QStringList { "--family", "esp32" } + region << 7
        << "reading 0x10000-0x1a000 into app.bin: no answer to READ_FLASH_SLOW in 1000 ms (its budget: 1000 ms)";
    QTest::newRow("an ESP8266 found by auto")
        << RomSimProcess::Chip::Esp8266 << QStringList() << QStringList { "--family", "auto" } + region << 7
        << "the ESP8266's ROM cannot read flash";
    QTest::newRow("a ROM in secure download mode")
        << RomSimProcess::Chip::Esp32S3 << QStringList { "--secure-download" }
        << QStringList { "--family", "auto" } + region << 7
        << "the ESP32-S3's ROM is in secure download mode, which reads no flash";
    QTest::newRow("a folder that is not there")
        << RomSimProcess::Chip::Esp32 << QStringList()
        << QStringList { "--family", "esp32", "--flash-size", "4M", "0x10000:40K", "gone/app.bin" } << 8
        << "cannot write gone/app.bin.part: No such file or directory";
}

// A file that exists must be complete, so a failed read may leave neither the file nor its .part.
// The message is searched for within stderr because the port's name comes before it.
void TestCliRuns::failedReadLeavesNoFile()
{
    QFETCH(RomSimProcess::Chip, chip);
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QByteArray old;
    auto sim = startSimOnOldFlash(chip, kSimFlashSize, simArgs, old);
    QVERIFY(sim);
    const CliResult result = runCli(QStringList { "read", "-p", sim->linkPath() } + args);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(message + "\n"), qPrintable(result.err));
    sim->finish();
    QCOMPARE(filesLeft(), QStringList());
    QCOMPARE(sim->flashImage(), old);
    if (exitCode == 8) {
        // Refused before the port was opened.
        QCOMPARE(sim->commandLog(), QStringList());
    }
}

void TestCliRuns::readCutShortLeavesNoFile_data()
{
    QTest::addColumn<bool>("unplugged");  // else Ctrl+C
    QTest::addColumn<int>("exitCode");

    QTest::newRow("Ctrl+C") << false << 130;
    QTest::newRow("the module unplugged") << true << 7;
}

// Stops a long read half way by Ctrl+C or by taking the port away. The two differ in the exit
// code, 130 against 7, but agree in the rest: the failure names the step, and the half-written
// file is gone.
void TestCliRuns::readCutShortLeavesNoFile()
{
    QFETCH(bool, unplugged);
    QFETCH(int, exitCode);

    // Paced at 115200, 1 MiB takes a minute and a half: long enough to cut short.
    QByteArray old;
    auto sim = startSimOnOldFlash(RomSimProcess::Chip::Esp32, kSimFlashSize, { "--pace" }, old);
    QVERIFY(sim);
    QProcess process;
    process.setWorkingDirectory(workDir->path());
    process.start(QStringLiteral(ORVANTA_FLASH_PATH),
        { "read", "-p", sim->linkPath(), "--family", "esp32", "--flash-size", "4M", "--json", "0:1M", "all.bin" });
    QVERIFY(process.waitForStarted());
    QByteArray out;
    while (!out.contains("\"event\":\"progress\"") && process.waitForReadyRead(kRunTimeoutMs)) {
        out += process.readAllStandardOutput();
    }
    QVERIFY(out.contains("\"event\":\"progress\""));
    // While the read is under way the bytes lie under the .part name. Seeing it here also gives
    // the empty list at the end its meaning: a file was there and was removed.
    QCOMPARE(filesLeft(), QStringList { "all.bin.part" });

    if (unplugged) {
        sim->vanish();
    } else {
        ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    }
    QVERIFY(process.waitForFinished(kRunTimeoutMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    const QList<QJsonObject> events = jsonLines(QString::fromUtf8(out + process.readAllStandardOutput()));
    const QJsonObject failed = eventsOf(events, sim->linkPath()).last();
    QCOMPARE(failed["event"].toString(), QString("failed"));
    QCOMPARE(failed["step"].toString(), QString("reading 0x0-0x100000 into all.bin"));
    QCOMPARE(filesLeft(), QStringList());
    // After vanish() the simulator is gone with its port, so its end and its flash are checked
    // only for Ctrl+C.
    if (!unplugged) {
        QVERIFY(sim->finish());
        QCOMPARE(sim->flashImage(), old);
    }
}

// A tmpfs too small for the file, mounted for the run alone in a namespace of
// its own (no root needed); what the folder holds afterwards is listed from there.
void TestCliRuns::readOntoAFullDisk()
{
    const QString unshare = QStandardPaths::findExecutable("unshare");
    // Tries the namespace once before relying on it: -r maps the user to root inside, -m gives the
    // mounts a space of their own. Where the system forbids this the test is skipped and not
    // failed.
    if (unshare.isEmpty() || QProcess::execute(unshare, { "-rm", "true" }) != 0) {
        QSKIP("no user namespaces here to mount a small tmpfs in");
    }
    QByteArray old;
    auto sim = startSimOnOldFlash(RomSimProcess::Chip::Esp32, kSimFlashSize, {}, old);
    QVERIFY(sim);
    QVERIFY(QDir(workDir->path()).mkdir("small"));
    // 99 is none of the flasher's codes, so a failed mount is told apart from a failed read. The
    // flasher's exit code is saved before echo replaces it. With nothing left, echo prints "left:"
    // alone, which is what the test looks for.
    const QString script = "mount -t tmpfs -o size=64k none small || exit 99; \"$0\" \"$@\"; code=$?; "
                           "echo left: $(ls -A small); exit $code";
    // 256K cannot fit into a tmpfs of 64k, so the disk fills up in the middle of the read. After
    // the script, the flasher's path becomes $0 and the remaining arguments become $@.
    const CliResult result
        = runCli({ "-rm", "sh", "-c", script, QStringLiteral(ORVANTA_FLASH_PATH), "read", "-p", sim->linkPath(),
                     "--family", "esp32", "--flash-size", "4M", "0:256K", "small/all.bin" },
            kRunTimeoutMs, unshare);
    QCOMPARE(result.exitCode, 8);
    QVERIFY2(result.err.contains("cannot write small/all.bin.part: No space left on device\n"), qPrintable(result.err));
    QVERIFY2(result.out.endsWith("left:\n"), qPrintable(result.out));
    sim->finish();
    QCOMPARE(sim->flashImage(), old);
}

// A backup covers whole sectors, since that is what a write erases. nvs.bin has 0x3000 - 100 bytes
// and takes 0x3000. app.bin has 100000 bytes, 24.4 sectors of 4096, and takes 25, which is
// 0x19000.
void TestCliRuns::backupThenRestore_data()
{
    QTest::addColumn<int>("flashSize");
    QTest::addColumn<QStringList>("args");  // after -p PORT --family esp32
    QTest::addColumn<bool>("appThereAlready");  // the old flash holds app.bin at 0x10000
    QTest::addColumn<Regions>("backedUp");  // address, size

    const QStringList images { "0x9000:nvs.bin", "0x10000:app.bin" };
    QTest::newRow("each image's sectors") << kSimFlashSize << QStringList { "--flash-size", "4M" } + images << false
                                          << Regions { { 0x9000, 0x3000 }, { 0x10000, 0x19000 } };
    QTest::newRow("--erase: the whole flash")
        << 0x100000 << QStringList { "--flash-size", "1M", "--erase" } + images << false << Regions { { 0, 0x100000 } };
    // app.bin is in the old flash already, so its sectors will not change and need no backup. The
    // manifest then lists the nvs.bin region alone.
    QTest::newRow("--skip-unchanged: an image in place already is not read")
        << kSimFlashSize << QStringList { "--flash-size", "4M", "--skip-unchanged" } + images << true
        << Regions { { 0x9000, 0x3000 } };
}

// Goes the full circle: a run with --backup, a check of the files and the manifest, then the
// restore command found in the manifest, run against a second module that holds what the first run
// left. In the end the whole flash must equal the old one, not just the regions backed up.
void TestCliRuns::backupThenRestore()
{
    QFETCH(int, flashSize);
    QFETCH(QStringList, args);
    QFETCH(bool, appThereAlready);
    QFETCH(Regions, backedUp);

    const QByteArray nvs = imageBytes(0x3000 - 100, 7);
    const QByteArray app = imageBytes(100000, 8);
    QVERIFY(writeFile("nvs.bin", nvs) && writeFile("app.bin", app));
    QVERIFY(QDir(workDir->path()).mkdir("bk"));
    QByteArray old = imageBytes(flashSize, 29);
    // Same length out as in, so the flash keeps its size and the bytes behind the image stay as
    // they were.
    if (appThereAlready) {
        old.replace(0x10000, app.size(), app);
    }
    QVERIFY(writeFile("old.bin", old));
    const QString mac = "18-fe-34-a1-b2-c3";
    QByteArray flashed;
    {
        // The inner block ends this simulator before the second one starts. Its flash is copied
        // out beforehand, as it is the starting point for the restore.
        auto sim = startSim(RomSimProcess::Chip::Esp32,
            { "--flash-size", QString::number(flashSize / 0x100000) + "M", "--flash-in",
                workDir->filePath("old.bin") });
        QVERIFY(sim);
        const CliResult result
            = runCli(QStringList { "-p", sim->linkPath(), "--family", "esp32", "--backup", "bk" } + args);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        QVERIFY(sim->finish());
        flashed = sim->flashImage();
        QCOMPARE(flashed.mid(0x10000, app.size()), app);
    }
    QStringList expectedFiles { mac + ".manifest" };
    QFile manifest(workDir->filePath("bk/" + mac + ".manifest"));
    QVERIFY(manifest.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString manifestText = QString::fromUtf8(manifest.readAll());
    // File names carry the end address, excluded, while the manifest carries the size. For the
    // first region the file is 18-fe-34-a1-b2-c3_0x9000_0xc000.bin and its line begins "region
    // 0x9000 0x3000". The manifest also holds the file's MD5, which a restore checks.
    for (const auto& region : backedUp) {
        const QString name
            = QString("%1_0x%2_0x%3.bin").arg(mac).arg(region.first, 0, 16).arg(region.first + region.second, 0, 16);
        expectedFiles << name;
        QFile file(workDir->filePath("bk/" + name));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(name));
        const QByteArray bytes = file.readAll();
        QCOMPARE(bytes, old.mid(region.first, region.second));
        const QString md5 = QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
        QVERIFY2(
            manifestText.contains(
                QString("region 0x%1 0x%2 %3 %4\n").arg(region.first, 0, 16).arg(region.second, 0, 16).arg(md5, name)),
            qPrintable(manifestText));
    }
    expectedFiles.sort();
    QCOMPARE(QDir(workDir->filePath("bk")).entryList(QDir::Files), expectedFiles);
    QVERIFY(manifestText.contains("\nchip ESP32\nfamily esp32\nmac 18:fe:34:a1:b2:c3\n"));
    // Takes all that follows the word restore at the start of a line, so the command must be the
    // last thing in the manifest.
    const QString restore = manifestText.section("\nrestore ", 1).trimmed();
    QVERIFY2(restore.startsWith("orvanta-flash --port "), qPrintable(manifestText));

    // The manifest's own command, on a module that holds what the run left.
    QVERIFY(writeFile("flashed.bin", flashed));
    auto sim = startSim(RomSimProcess::Chip::Esp32,
        { "--flash-size", QString::number(flashSize / 0x100000) + "M", "--flash-in",
            workDir->filePath("flashed.bin") });
    QVERIFY(sim);
    // Splitting at spaces is enough because none of the paths here contains one. The program's
    // name is dropped, and the port is replaced by that of the second simulator, which has a path
    // of its own.
    QStringList restoreArgs = restore.split(' ').mid(1);
    restoreArgs[restoreArgs.indexOf("--port") + 1] = sim->linkPath();
    const CliResult restored = runCli(restoreArgs);
    QVERIFY2(restored.exitCode == 0, qPrintable(restored.err));
    QVERIFY(restored.out.contains("written, verified"));
    QVERIFY(sim->finish());
    QCOMPARE(sim->flashImage(), old);
}

// The same command runs twice on the same module with another image. Both backups must be kept:
// the first holds the original contents, and overwriting it with the second would lose them for
// good.
void TestCliRuns::secondBackupKeepsTheFirst()
{
    QVERIFY(QDir(workDir->path()).mkdir("bk"));
    QByteArray old;
    auto sim = startSimOnOldFlash(RomSimProcess::Chip::Esp32, kSimFlashSize, { "--keep-running" }, old);
    QVERIFY(sim);
    const QStringList run { "-p", sim->linkPath(), "--family", "esp32", "--flash-size", "4M", "--backup", "bk",
        "0x10000:app.bin" };
    QVERIFY(writeFile("app.bin", imageBytes(5000, 1)));
    QCOMPARE(runCli(run).exitCode, 0);
    QVERIFY(writeFile("app.bin", imageBytes(5000, 2)));
    QCOMPARE(runCli(run).exitCode, 0);

    const QString stem = workDir->filePath("bk/18-fe-34-a1-b2-c3");
    // The second backup gets "-2" behind the name, for the manifest and the region file alike. The
    // 5000 bytes take two sectors, hence the end at 0x12000.
    QCOMPARE(QDir(workDir->filePath("bk")).entryList(QDir::Files),
        QStringList({ "18-fe-34-a1-b2-c3-2.manifest", "18-fe-34-a1-b2-c3.manifest",
            "18-fe-34-a1-b2-c3_0x10000_0x12000-2.bin", "18-fe-34-a1-b2-c3_0x10000_0x12000.bin" }));
    QFile first(stem + "_0x10000_0x12000.bin");
    QFile second(stem + "_0x10000_0x12000-2.bin");
    QVERIFY(first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly));
    QCOMPARE(first.readAll(), old.mid(0x10000, 0x2000));
    // The second backup was made from what the first run had written, so it starts with the first
    // image and not with the old contents.
    QCOMPARE(second.readAll().left(5000), imageBytes(5000, 1));
}

// The file column is what lies on disk when the restore begins. The manifest always describes the
// untouched region, so a row spoils one side of the pair or asks for a family other than the one
// recorded.
void TestCliRuns::restoreChecksTheBackupFirst_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QByteArray>("file");  // the region's file as it is now
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QByteArray region = imageBytes(0x1000, 3);
    // One flipped bit leaves the length at 4096, so the hash alone can give it away. The next row
    // is the other case, where the length is already wrong.
    QByteArray spoilt = region;
    spoilt[100] = static_cast<char>(spoilt[100] ^ 1);
    QTest::newRow("a file changed since")
        << "esp32" << spoilt << 5
        << QString("backup file bk/r.bin is not what the manifest says: 4096 bytes of MD5 ")
            + QCryptographicHash::hash(spoilt, QCryptographicHash::Md5).toHex() + ", not 4096 of "
            + QCryptographicHash::hash(region, QCryptographicHash::Md5).toHex();
    QTest::newRow("a file cut short") << "esp32" << region.left(100) << 5
                                      << "backup file bk/r.bin is not what the manifest says: 100 bytes";
    QTest::newRow("another family") << "esp32c3" << region << 1
                                    << "the backup bk/a.manifest is of an ESP32 (--family esp32)";
}

void TestCliRuns::restoreChecksTheBackupFirst()
{
    QFETCH(QString, family);
    QFETCH(QByteArray, file);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    // Must be made with the same size and seed as in the table, because the manifest's hash is
    // computed from it and the message in the first row quotes that hash.
    const QByteArray region = imageBytes(0x1000, 3);
    QVERIFY(QDir(workDir->path()).mkdir("bk"));
    QVERIFY(writeFile("bk/r.bin", file));
    QVERIFY(writeFile("bk/a.manifest",
        "time 2026-12-18T05:00:00Z\nchip ESP32\nfamily esp32\nmac 18:fe:34:a1:b2:c3\nflash-size 4M\nregion 0x9000 "
        "0x1000 "
            + QCryptographicHash::hash(region, QCryptographicHash::Md5).toHex() + " r.bin\n"));
    // No port is there: the refusal comes before any is opened.
    const CliResult result = runCli(
        { "-p", workDir->filePath("ttyNone"), "--family", family, "--flash-size", "4M", "--restore", "bk/a.manifest" });
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.startsWith("orvanta-flash: " + message), qPrintable(result.err));
}

// One row fails while the old contents are being read, the other before the module is asked for
// anything. In both the run was also meant to write an image, and that must not happen.
void TestCliRuns::backupThatCannotBeMadeChangesNothing_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("the ROM refuses a read")
        << QStringList { "--fail-at", "read_flash_slow:300=0x09" } << "bk" << 7 << "the module answered FLASH_READ_ERR";
    QTest::newRow("the folder is not there")
        << QStringList() << "gone" << 8 << "orvanta-flash: the backup folder gone is not there";
}

// Writing without a backup is what --backup is there to prevent, so the order counts: first all
// the reading, then the first erase. An unchanged flash, a log without a plain flash begin and an
// empty backup folder together show that the run stopped before that point.
void TestCliRuns::backupThatCannotBeMadeChangesNothing()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QString, folder);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    QVERIFY(writeFile("app.bin", imageBytes(100000, 8)));
    QVERIFY(QDir(workDir->path()).mkdir("bk"));
    QByteArray old;
    auto sim = startSimOnOldFlash(RomSimProcess::Chip::Esp32, kSimFlashSize, simArgs, old);
    QVERIFY(sim);
    const CliResult result = runCli(
        { "-p", sim->linkPath(), "--family", "esp32", "--flash-size", "4M", "--backup", folder, "0x10000:app.bin" });
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(message + "\n"), qPrintable(result.err));
    sim->finish();
    QCOMPARE(QDir(workDir->filePath("bk")).entryList(QDir::Files), QStringList());
    QCOMPARE(sim->flashImage(), old);
    QVERIFY(!sim->commandLog().join('\n').contains("FLASH_BEGIN"));
}

// Each row names one line as the module prints it, and it must appear whole. The rates differ by
// chip and by who is speaking, the ROM or the firmware, so the rows cover both speakers.
void TestCliRuns::monitorShowsWhatModulesPrint_data()
{
    QTest::addColumn<RomSimProcess::Chip>("chip");
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("options");

    // The ESP8266's ROM speaks at 74880, its firmware at 115200: both read.
    QTest::newRow("ESP8266 boot text") << RomSimProcess::Chip::Esp8266 << "esp8266"
                                       << " ets Jan  8 2013,rst cause:2, boot mode:(3,7)" << QStringList();
    QTest::newRow("ESP32 firmware") << RomSimProcess::Chip::Esp32 << "esp32"
                                    << "I (310) app: firmware started" << QStringList();
    // The ROM's text at its own rate, whatever rate the firmware is watched at.
    QTest::newRow("ESP32 boot text, another monitor rate")
        << RomSimProcess::Chip::Esp32 << "esp32"
        << "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)" << QStringList { "--monitor-baud", "460800" };
}

void TestCliRuns::monitorShowsWhatModulesPrint()
{
    QFETCH(RomSimProcess::Chip, chip);
    QFETCH(QString, family);
    QFETCH(QString, line);
    QFETCH(QStringList, options);

    // The reset the monitor makes boots the firmware on a board whose IO0 stays high.
    auto first = startSim(chip, { "--io0-not-wired" });
    auto second = startSim(chip, { "--io0-not-wired" });
    QVERIFY(first && second);
    // Two ports are watched at once, so each line carries its port's name in front. --monitor-time
    // ends the run after a second; without it the test would wait for a Ctrl+C.
    const CliResult result = runCli(QStringList { "monitor", "-p", first->linkPath(), "-p", second->linkPath(),
                                        "--family", family, "--monitor-time", "1" }
        + options);
    QCOMPARE(result.exitCode, 0);
    const QStringList lines = result.out.split('\n');
    QVERIFY2(lines.contains(first->linkPath() + ": " + line), qPrintable(result.out));
    QVERIFY2(lines.contains(second->linkPath() + ": " + line), qPrintable(result.out));
    QVERIFY(first->finish());
    QVERIFY(second->finish());
}

// --monitor opens the port again once written: the simulator takes that for a
// reset into its bootloader, whose text the monitor shows.
void TestCliRuns::monitorAfterWriting()
{
    QVERIFY(writeFile("app.bin", QByteArray(5000, '\x42')));
    auto sim = startSim(RomSimProcess::Chip::Esp32, { "--boot-text", "--keep-running" });
    QVERIFY(sim);
    const CliResult result
        = runCli({ "-p", sim->linkPath(), "--family", "esp32", "--monitor", "--monitor-time", "1", "0x10000:app.bin" });
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.contains("image app.bin written\n"), qPrintable(result.out));
    QVERIFY2(result.out.endsWith("waiting for download\n"), qPrintable(result.out));
    // The simulator was told to keep running when the port closes, so it is ended this way.
    sim->vanish();
}

namespace {

// A bootloader image whose extended header names the chip it is built for.
QByteArray bootloaderFor(int chipId, int size, quint32 seed)
{
    // The image header holds the chip's id in bytes 12 and 13, low byte first. The ids used here
    // are below 256, so the high byte is 0.
    QByteArray image = imageBytes(size, seed);
    image[12] = char(chipId);
    image[13] = 0;
    return image;
}

}  // namespace

void TestCliRuns::laterChipsByAuto_data()
{
    QTest::addColumn<RomSimProcess::Chip>("chip");
    QTest::addColumn<QString>("chipName");
    QTest::addColumn<int>("chipId");  // of the image header
    QTest::addColumn<int>("bootAddress");
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("options");

    // The boot address is where the bootloader belongs on each chip: 0x1000 on the ESP32-S2 and 0
    // on the other three. Each chip is run twice, plain and compressed, and two rows in secure
    // download mode follow, which makes ten.
    const struct {
        RomSimProcess::Chip chip;
        const char* name;
        int id;
        int bootAddress;
    } chips[] = {
        { RomSimProcess::Chip::Esp32S2, "ESP32-S2", 2, 0x1000 },
        { RomSimProcess::Chip::Esp32S3, "ESP32-S3", 9, 0x0 },
        { RomSimProcess::Chip::Esp32C3, "ESP32-C3", 5, 0x0 },
        { RomSimProcess::Chip::Esp32C6, "ESP32-C6", 13, 0x0 },
    };
    for (const auto& chip : chips) {
        QTest::newRow(qPrintable(QString(chip.name) + " plain at 115200"))
            << chip.chip << chip.name << chip.id << chip.bootAddress << QStringList()
            << QStringList { "--no-compress", "--verify" };
        QTest::newRow(qPrintable(QString(chip.name) + " compressed at 921600"))
            << chip.chip << chip.name << chip.id << chip.bootAddress << QStringList()
            << QStringList { "-b", "921600", "--verify" };
    }
    QTest::newRow("ESP32-C6 in secure download mode, plain writes")
        << RomSimProcess::Chip::Esp32C6 << "ESP32-C6" << 13 << 0x0 << QStringList { "--secure-download" }
        << QStringList { "-b", "921600" };
    QTest::newRow("ESP32-S2 in secure download mode, told by the refused register read")
        << RomSimProcess::Chip::Esp32S2 << "ESP32-S2" << 2 << 0x1000 << QStringList { "--secure-download" }
        << QStringList();
}

// The flasher is not told the chip. It has to identify it, choose the files and addresses of that
// family, and use just those requests the chip's ROM accepts in its present mode. The flash, the
// record written by --report and the request log are each checked against the row.
void TestCliRuns::laterChipsByAuto()
{
    QFETCH(RomSimProcess::Chip, chip);
    QFETCH(QString, chipName);
    QFETCH(int, chipId);
    QFETCH(int, bootAddress);
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, options);

    // Example: "ESP32-C6" becomes "esp32c6", so the run must find esp32c6_bootloader.bin and
    // esp32c6_partitions_4MB.bin by itself.
    const QString family = chipName.toLower().remove('-');
    const QByteArray boot = bootloaderFor(chipId, 7000, 1);
    const QByteArray partitions = imageBytes(3072, 2);
    const QByteArray app = imageBytes(40000, 3);
    QVERIFY(writeFile(family + "_bootloader.bin", boot));
    QVERIFY(writeFile(family + "_partitions_4MB.bin", partitions));
    QVERIFY(writeFile("app.bin", app));
    auto sim = startSim(chip, simArgs);
    QVERIFY(sim);

    const CliResult result = runCli(QStringList { "--port", sim->linkPath(), "--family", "auto", "--flash-size", "4M",
                                        "--flash-mode", "dio", "--report", "units.jsonl" }
        + options + QStringList { "app.bin" });
    QVERIFY(sim->finish());
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    const bool secure = simArgs.contains("--secure-download");

    // The record names the chip the run identified, also by its security info
    // alone; a ROM in secure download mode reads no MAC, which the record says.
    QFile report(workDir->filePath("units.jsonl"));
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QList<QJsonObject> records = jsonLines(QString::fromUtf8(report.readAll()));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0]["chip"].toString(), chipName);
    QCOMPARE(records[0]["result"].toString(), QString("written"));
    // Null exactly when the mode forbids reading the eFuses. Otherwise the field holds the address
    // and the text that explains its absence is empty.
    QCOMPARE(records[0]["mac"].isNull(), secure);
    QCOMPARE(records[0]["mac_unreadable"].toString(),
        secure ? QString("a ROM in secure download mode reads no eFuses") : QString());

    // The bootloader takes the chosen mode (dio, 2) and size (4M, 0x20), wherever the chip boots from.
    ExpectedFlash expected(QByteArray(kSimFlashSize, char(0xFF)), false);
    QByteArray patched = boot;
    patched[2] = 0x02;
    patched[3] = 0x20;
    expected.write(bootAddress, patched);
    expected.write(0x8000, partitions);
    expected.write(0x10000, app);
    QCOMPARE(expected.firstDifference(sim->flashImage()), QString());

    QVERIFY2(
        result.out.contains("connected to an " + chipName + (secure ? " (secure download mode)" : QString()) + "\n"),
        qPrintable(result.out));
    const QStringList log = sim->commandLog();
    QVERIFY(log.contains("GET_SECURITY_INFO"));
    // Every flash begin carries the fifth word; secure download mode takes only plain ones.
    const QStringList begins = log.filter(QRegularExpression("^FLASH(_DEFL)?_BEGIN "));
    // One begin for each of the three images.
    QCOMPARE(begins.size(), 3);
    QCOMPARE(begins.filter(QRegularExpression(" encrypted=0$")), begins);
    const bool deflated = !secure && !options.contains("--no-compress");
    // All three go deflated or none does. The 3072-byte partition table is among them, although an
    // ESP32 would get an image of that size plain, so the two paths must not be mixed up.
    QCOMPARE(begins.filter("FLASH_DEFL_BEGIN").size(), deflated ? 3 : 0);
    QCOMPARE(log.filter("SPI_FLASH_MD5").size(), options.contains("--verify") ? 3 : 0);
    if (options.contains("921600")) {
        QVERIFY(log.contains("CHANGE_BAUDRATE 921600"));
    }
}

// Each refusal names what the module is and what in the arguments does not suit it, often with the
// option to change. The facts come from the module, so these errors appear after connecting and
// end with code 3, not with the 1 of wrong arguments.
void TestCliRuns::laterChipRefusals_data()
{
    QTest::addColumn<RomSimProcess::Chip>("chip");
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("args");  // after --port
    QTest::addColumn<QString>("reason");

    QTest::newRow("another family's chip")
        << RomSimProcess::Chip::Esp32C3 << QStringList() << QStringList { "--family", "esp32s3", "0x10000:app.bin" }
        << "the module is an ESP32-C3, not an ESP32-S3 (use --family esp32c3)";
    QTest::newRow("a bootloader built for another chip")
        << RomSimProcess::Chip::Esp32C3 << QStringList()
        << QStringList { "--family", "auto", "0x0:s3boot.bin", "0x10000:app.bin" }
        << "the module is an ESP32-C3, but image s3boot.bin at 0x0 is built for an ESP32-S3";
    QTest::newRow("secure download mode and --verify")
        << RomSimProcess::Chip::Esp32S3 << QStringList { "--secure-download" }
        << QStringList { "--family", "auto", "--verify", "0x10000:app.bin" }
        << "the module is an ESP32-S3 in secure download mode, whose ROM cannot hash its flash (--verify)";
    QTest::newRow("secure download mode and --compress")
        << RomSimProcess::Chip::Esp32S2 << QStringList { "--secure-download" }
        << QStringList { "--family", "esp32s2", "--compress", "0x10000:app.bin" }
        << "the module is an ESP32-S2 in secure download mode, whose ROM takes no compressed data (--compress)";
    // An id outside the table of known chips must be refused by its number, not treated as the
    // nearest relative.
    QTest::newRow("a chip id no row knows") << RomSimProcess::Chip::Esp32C6 << QStringList { "--chip-id", "99" }
                                            << QStringList { "--family", "auto", "0x10000:app.bin" }
                                            << "the module's ROM names chip id 99, which is no chip this flasher knows";
}

void TestCliRuns::laterChipRefusals()
{
    QFETCH(RomSimProcess::Chip, chip);
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, args);
    QFETCH(QString, reason);

    QVERIFY(writeFile("app.bin", imageBytes(5000, 3)));
    QVERIFY(writeFile("s3boot.bin", bootloaderFor(9, 5000, 4)));
    auto sim = startSim(chip, simArgs);
    QVERIFY(sim);
    const CliResult result = runCli(QStringList { "--port", sim->linkPath() } + args);
    QVERIFY(sim->finish());
    QCOMPARE(result.exitCode, 3);
    QCOMPARE(result.err, "orvanta-flash: port " + sim->linkPath() + ": " + reason + "\n");
    // Refused before anything was erased or written.
    QCOMPARE(sim->commandLog().filter(QRegularExpression("^FLASH")), QStringList());
}

void TestCliRuns::usbResetPortComesBack_data()
{
    QTest::addColumn<bool>("byVendorId");
    QTest::newRow("forced by --before usb-reset") << false;
    QTest::newRow("picked from the port's vendor ID") << true;
}

// A chip with built-in USB disappears from the bus when it is reset, so the flasher has to wait
// for the port and open it anew. The test reaches this in two ways: by the option, or by a made-up
// adapter whose IDs make the flasher choose the USB reset itself.
void TestCliRuns::usbResetPortComesBack()
{
    QFETCH(bool, byVendorId);

    const QByteArray app = imageBytes(20000, 5);
    QVERIFY(writeFile("app.bin", app));
    auto sim = startSim(RomSimProcess::Chip::Esp32S3, { "--usb-serial" });
    QVERIFY(sim);
    QStringList args { "--family", "auto", "0x10000:app.bin" };
    FakeSystem system;
    if (byVendorId) {
        // The chip's own USB Serial/JTAG device, whose node follows the simulator's port as it comes back.
        QVERIFY(system.isValid());
        QVERIFY(system.addUsbTty("ttyACM0", { "303a", "1001", {}, {}, {} }, sim->linkPath()));
        systemRoot = system.root();
    } else {
        args = QStringList { "--port", sim->linkPath(), "--before", "usb-reset" } + args;
    }

    const CliResult result = runCli(args);
    QVERIFY(sim->finish());
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    if (byVendorId) {
        QCOMPARE(result.err, "orvanta-flash: using " + system.devPath("ttyACM0") + " (ESP USB-JTAG)\n");
    }
    QCOMPARE(sim->flashImage().mid(0x10000, app.size()), app);
    // The reset took the port away once; the module answered on the port that came back.
    const QStringList log = sim->commandLog();
    // The log shows the order and the count: the reset comes before any request, happens once, and
    // a sync follows on the new port.
    QCOMPARE(log.first(), QString("USB_REENUMERATION download"));
    QCOMPARE(log.filter("USB_REENUMERATION").size(), 1);
    QVERIFY(log.contains("SYNC"));
}

// The opposite of the test above: the port goes away and stays away. The run must give up with
// code 3 and say what it waited for, not hang or blame the wiring. The message is compared up to
// the bracket, behind which details follow.
void TestCliRuns::usbPortNeverComesBack()
{
    QVERIFY(writeFile("app.bin", imageBytes(5000, 6)));
    auto sim = startSim(RomSimProcess::Chip::Esp32C3, { "--usb-serial" });
    QVERIFY(sim);
    QProcess cli;
    cli.setWorkingDirectory(workDir->path());
    cli.start(QStringLiteral(ORVANTA_FLASH_PATH),
        { "--port", sim->linkPath(), "--before", "usb-reset", "--family", "auto", "0x10000:app.bin" });
    // The reset takes the port away; the module is gone before it comes back.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo(sim->linkPath()).isSymLink(), 10000);
    sim->vanish();
    QVERIFY(cli.waitForFinished(kRunTimeoutMs));
    QCOMPARE(cli.exitCode(), 3);
    const QString err = QString::fromUtf8(cli.readAllStandardError());
    QVERIFY2(err.startsWith("orvanta-flash: port " + sim->linkPath()
                 + ": connecting: the port failed: it went away on the reset and did not come back within 5 s ("),
        qPrintable(err));
}

// Supplies a main() with a QCoreApplication, so the tests need no display. The .moc file has to be
// included below the class, since Q_OBJECT is used in a source file and not in a header.
QTEST_GUILESS_MAIN(TestCliRuns)
#include "tst_cli_runs.moc"
