// orvanta-flash as a flashing station, against the ROM bootloader simulator on
// pseudo-terminals: the record of every unit (checked against what landed in
// each simulated flash), images skipped where the flash holds them, and --watch
// with ports that appear and go away as links in a watched directory.
#include <QtTest>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <memory>
#include <unistd.h>

#include "romsim_process.h"
#include "test_image.h"

namespace {

constexpr int kRunTimeoutMs = 60000;
constexpr int kAppSize = 40000;
// A flash that takes its time: each KiB of a 150 KB image 20 ms.
constexpr int kSlowAppSize = 150000;
const QStringList kSlowFlash { "--write-time", "20" };

// The ESP32 plan of three images and where each lands.
const QStringList kPlanFiles { "esp32_bootloader.bin", "esp32_partitions_4MB.bin", "app.bin" };
const QList<int> kPlanAddresses { 0x1000, 0x8000, 0x10000 };
const QStringList kPlanOptions { "--family", "esp32", "--flash-size", "4M" };

// One record, whatever the file's format: images as ADDRESS:SIZE:MD5:STATE.
struct Record {
    QString port;
    QString chip;
    QString mac;
    QString result;
    QString reason;
    QStringList images;
};

QString imageState(const QJsonObject& image)
{
    if (image["skipped"].toBool()) {
        return "skipped";
    }
    if (!image["written"].toBool()) {
        return "unwritten";
    }
    return image["verified"].toBool() ? "verified" : "written";
}

Record fromJson(const QString& line)
{
    const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
    Record record { object["port"].toString(), object["chip"].toString(), object["mac"].toString(),
        object["result"].toString(), object["reason"].toString(), {} };
    for (const QJsonValue& value : object["images"].toArray()) {
        const QJsonObject image = value.toObject();
        record.images << QStringLiteral("0x%1:%2:%3:%4")
                             .arg(image["address"].toInt(), 0, 16)
                             .arg(image["size"].toInt())
                             .arg(image["md5"].toString(), imageState(image));
    }
    return record;
}

// A written row: no field of it is quoted.
Record fromCsv(const QString& line)
{
    const QStringList fields = line.split(',');
    if (fields.size() != 8) {
        return {};
    }
    return { fields[1], fields[2], fields[3], fields[4], fields[5], fields[7].split(' ', Qt::SkipEmptyParts) };
}

QStringList linesOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

QList<Record> recordsOf(const QString& path)
{
    QStringList lines = linesOf(path);
    const bool csv = path.endsWith(".csv");
    if (csv && !lines.isEmpty() && lines.takeFirst() != "time,port,chip,mac,result,reason,seconds,images") {
        return {};
    }
    QList<Record> records;
    for (const QString& line : lines) {
        records << (csv ? fromCsv(line) : fromJson(line));
    }
    return records;
}

// The record's images, as the module's flash shows them: each MD5 that of the
// flash over the image's region.
QStringList imagesInFlash(const QByteArray& flash, const QStringList& states, const QList<int>& sizes)
{
    QStringList images;
    for (int i = 0; i < kPlanAddresses.size(); ++i) {
        const QByteArray region = flash.mid(kPlanAddresses[i], sizes[i]);
        images << QStringLiteral("0x%1:%2:%3:%4")
                      .arg(kPlanAddresses[i], 0, 16)
                      .arg(sizes[i])
                      .arg(QString::fromLatin1(QCryptographicHash::hash(region, QCryptographicHash::Md5).toHex()),
                          states[i]);
    }
    return images;
}

const Record* recordOf(const QList<Record>& records, const QString& port)
{
    for (const Record& record : records) {
        if (record.port == port) {
            return &record;
        }
    }
    return nullptr;
}

}  // namespace

class TestCliStation : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void reportRecordsEveryModule_data();
    void reportRecordsEveryModule();
    void unchangedImagesAreSkipped();
    void reportThatCannotBeOpened_data();
    void reportThatCannotBeOpened();
    void watchFlashesPortsAsTheyAppear();
    void vanishedPortIsRecordedOthersGoOn();
    void ctrlCTwiceStopsTheRunsCleanly();  // and a port flapping during its run
    void unwritableReportStopsTheStation();

private:
    bool writePlan(int appSize, quint32 seed = 1);
    std::unique_ptr<RomSimProcess> startSim(const QStringList& args = {});
    int runCli(const QStringList& args, QString* err = nullptr);
    void startStation(const QStringList& args);
    // The port name a test sees: a link in the watched directory to the simulator's port.
    QString plug(const QString& name, const QString& target);
    bool waitFor(const std::function<bool()>& condition, int timeoutMs = kRunTimeoutMs);
    // Ends the station with SIGINT, count times; its exit code.
    int interruptStation(int count = 1);

    std::unique_ptr<QTemporaryDir> workDir;
    QString watched;  // the directory the station watches
    QList<int> planSizes;
    QProcess station;
};

void TestCliStation::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(workDir->isValid());
    watched = workDir->filePath("ports");
    QVERIFY(QDir().mkpath(watched));
    station.setWorkingDirectory(workDir->path());
}

void TestCliStation::cleanup()
{
    if (station.state() != QProcess::NotRunning) {
        station.kill();
        station.waitForFinished();
    }
}

bool TestCliStation::writePlan(int appSize, quint32 seed)
{
    planSizes = { 7000, 3072, appSize };
    for (int i = 0; i < kPlanFiles.size(); ++i) {
        QFile file(workDir->filePath(kPlanFiles[i]));
        const QByteArray bytes = imageBytes(planSizes[i], seed + static_cast<quint32>(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            return false;
        }
    }
    return true;
}

std::unique_ptr<RomSimProcess> TestCliStation::startSim(const QStringList& args)
{
    auto sim = std::make_unique<RomSimProcess>(RomSimProcess::Chip::Esp32, args);
    if (!sim->start()) {
        qWarning() << sim->errorString();
        return nullptr;
    }
    return sim;
}

int TestCliStation::runCli(const QStringList& args, QString* err)
{
    QProcess process;
    process.setWorkingDirectory(workDir->path());
    process.start(QStringLiteral(ORVANTA_FLASH_PATH), args);
    if (!process.waitForFinished(kRunTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (err != nullptr) {
        *err = QString::fromUtf8(process.readAllStandardError());
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void TestCliStation::startStation(const QStringList& args)
{
    station.start(QStringLiteral(ORVANTA_FLASH_PATH), QStringList { "--watch=" + watched + "/tty*" } + args);
    QVERIFY(station.waitForStarted());
}

QString TestCliStation::plug(const QString& name, const QString& target)
{
    const QString link = QDir(watched).filePath(name);
    QFile::remove(link);
    return QFile::link(target, link) ? link : QString();
}

bool TestCliStation::waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        QThread::msleep(50);
    }
    return true;
}

int TestCliStation::interruptStation(int count)
{
    for (int i = 0; i < count; ++i) {
        ::kill(static_cast<pid_t>(station.processId()), SIGINT);
        QThread::msleep(50);
    }
    if (!station.waitForFinished(kRunTimeoutMs) || station.exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    return station.exitCode();
}

void TestCliStation::reportRecordsEveryModule_data()
{
    QTest::addColumn<QString>("report");
    QTest::newRow("csv") << "units.csv";
    QTest::newRow("json lines") << "units.jsonl";
}

void TestCliStation::reportRecordsEveryModule()
{
    QFETCH(QString, report);
    QVERIFY(writePlan(kAppSize));
    const QStringList macs { "24:0a:c4:00:00:01", "24:0a:c4:00:00:02" };
    std::vector<std::unique_ptr<RomSimProcess>> sims;
    QStringList args = kPlanOptions + QStringList { "--verify", "--report", report, "app.bin" };
    for (const QString& mac : macs) {
        sims.push_back(startSim({ "--mac", mac }));
        QVERIFY(sims.back());
        args << "--port" << sims.back()->linkPath();
    }
    QCOMPARE(runCli(args), 0);

    const QList<Record> records = recordsOf(workDir->filePath(report));
    QCOMPARE(records.size(), 2);
    for (size_t i = 0; i < sims.size(); ++i) {
        QVERIFY(sims[i]->finish());
        const Record* record = recordOf(records, sims[i]->linkPath());
        QVERIFY(record != nullptr);
        QCOMPARE(record->chip, "ESP32");
        QCOMPARE(record->mac, macs[static_cast<int>(i)]);
        QCOMPARE(record->result, "written");
        QCOMPARE(record->reason, "");
        QCOMPARE(
            record->images, imagesInFlash(sims[i]->flashImage(), { "verified", "verified", "verified" }, planSizes));
    }
}

void TestCliStation::unchangedImagesAreSkipped()
{
    QVERIFY(writePlan(kAppSize));
    auto first = startSim();
    QVERIFY(first);
    QCOMPARE(runCli(kPlanOptions + QStringList { "--port", first->linkPath(), "app.bin" }), 0);
    QVERIFY(first->finish());
    const QString flashed = workDir->filePath("flashed.bin");
    QFile file(flashed);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(first->flashImage());
    file.close();

    // A new application; the bootloader and the partition table as they were.
    QFile app(workDir->filePath("app.bin"));
    QVERIFY(app.open(QIODevice::WriteOnly));
    app.write(imageBytes(kAppSize + 1000, 77));
    app.close();
    planSizes[2] = kAppSize + 1000;
    auto second = startSim({ "--flash-in", flashed });
    QVERIFY(second);
    QCOMPARE(
        runCli(kPlanOptions
            + QStringList { "--skip-unchanged", "--report", "units.jsonl", "--port", second->linkPath(), "app.bin" }),
        0);
    QVERIFY(second->finish());

    const QList<Record> records = recordsOf(workDir->filePath("units.jsonl"));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].images, imagesInFlash(second->flashImage(), { "skipped", "skipped", "written" }, planSizes));
    // Each region hashed once; only the application's erased and written.
    const QStringList log = second->commandLog();
    QCOMPARE(log.filter("SPI_FLASH_MD5").size(), 3);
    QCOMPARE(log.filter("FLASH_DEFL_BEGIN").size(), 1);
    QVERIFY2(log.filter("FLASH_DEFL_BEGIN").first().contains("offset=0x10000"), qPrintable(log.join('\n')));
    // The application's last bytes follow plain, past the ESP32 ROM's overrun
    // of the deflated stream; nothing else is begun.
    const QStringList plain = log.filter(QRegularExpression("^FLASH_BEGIN"));
    QCOMPARE(plain.size(), 1);
    const QRegularExpressionMatch offset = QRegularExpression("offset=0x([0-9a-f]+)").match(plain.first());
    QVERIFY2(offset.hasMatch() && offset.captured(1).toUInt(nullptr, 16) > 0x10000, qPrintable(plain.first()));
}

void TestCliStation::reportThatCannotBeOpened_data()
{
    QTest::addColumn<bool>("readOnly");  // else a directory of the report's name
    QTest::newRow("read-only file") << true;
    QTest::newRow("a directory") << false;
}

void TestCliStation::reportThatCannotBeOpened()
{
    QFETCH(bool, readOnly);
    if (readOnly && ::geteuid() == 0) {
        QSKIP("root writes to a read-only file");
    }
    QVERIFY(writePlan(kAppSize));
    const QString report = workDir->filePath("units.csv");
    if (readOnly) {
        QFile file(report);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner));
    } else {
        QVERIFY(QDir().mkpath(report));
    }
    auto sim = startSim();
    QVERIFY(sim);
    QString err;
    QCOMPARE(runCli(kPlanOptions + QStringList { "--report", report, "--port", sim->linkPath(), "app.bin" }, &err), 6);
    QVERIFY2(err.startsWith("orvanta-flash: cannot open the report " + report + ": "), qPrintable(err));
    sim->vanish();
    QCOMPARE(sim->commandLog(), QStringList());
}

void TestCliStation::watchFlashesPortsAsTheyAppear()
{
    QVERIFY(writePlan(kAppSize));
    auto a = startSim({ "--mac", "24:0a:c4:00:00:0a" });
    auto b = startSim({ "--mac", "24:0a:c4:00:00:0b" });
    QVERIFY(a && b);
    startStation(kPlanOptions + QStringList { "--report", "units.jsonl", "--json", "app.bin" });
    const QString report = workDir->filePath("units.jsonl");
    // Two names of one device; a port with no module behind it.
    const QString portA = plug("ttyA1", a->linkPath());
    plug("ttyA2", a->linkPath());
    const QString portB = plug("ttyB", b->linkPath());
    const QString notAModule = plug("ttyN", "/dev/null");
    QVERIFY(waitFor([&] { return linesOf(report).size() >= 3; }));
    QVERIFY(a->finish() && b->finish());
    // Nothing more while they stay plugged: the dead links of the ended
    // simulators are no ports, and the other device is reported once.
    QThread::msleep(1000);
    QList<Record> records = recordsOf(report);
    QCOMPARE(records.size(), 3);
    QCOMPARE(recordOf(records, portA)->mac, "24:0a:c4:00:00:0a");
    QCOMPARE(recordOf(records, portA)->images,
        imagesInFlash(a->flashImage(), { "written", "written", "written" }, planSizes));
    QCOMPARE(recordOf(records, portB)->mac, "24:0a:c4:00:00:0b");
    QCOMPARE(recordOf(records, portB)->images,
        imagesInFlash(b->flashImage(), { "written", "written", "written" }, planSizes));
    QVERIFY(recordOf(records, notAModule) != nullptr);
    QCOMPARE(recordOf(records, notAModule)->result, "port not opened");

    // The next module on a port that went away is flashed in its turn.
    auto c = startSim({ "--mac", "24:0a:c4:00:00:0c" });
    QVERIFY(c);
    plug("ttyA1", c->linkPath());
    QVERIFY(waitFor([&] { return linesOf(report).size() == 4; }));
    QVERIFY(c->finish());
    records = recordsOf(report);
    QCOMPARE(records.last().port, portA);
    QCOMPARE(records.last().mac, "24:0a:c4:00:00:0c");

    QCOMPARE(interruptStation(), 0);
    // --json: standard output holds the records the report does; of two
    // modules that end together, either may come first in each.
    QStringList out = QString::fromUtf8(station.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QStringList reported = linesOf(report);
    out.sort();
    reported.sort();
    QCOMPARE(out, reported);
}

void TestCliStation::vanishedPortIsRecordedOthersGoOn()
{
    QVERIFY(writePlan(kSlowAppSize));
    auto unplugged = startSim(kSlowFlash);
    auto kept = startSim(kSlowFlash);
    QVERIFY(unplugged && kept);
    startStation(kPlanOptions + QStringList { "--report", "units.csv", "app.bin" });
    const QString lost = plug("ttyLost", unplugged->linkPath());
    const QString stays = plug("ttyStays", kept->linkPath());
    QVERIFY(waitFor([&] { return !unplugged->commandLog().filter("offset=0x10000").isEmpty(); }));
    // Unplugged: the device node goes, and the port open on it fails.
    QVERIFY(QFile::remove(lost));
    unplugged->vanish();
    QVERIFY(waitFor([&] { return linesOf(workDir->filePath("units.csv")).size() == 3; }));
    QVERIFY(kept->finish());
    QCOMPARE(interruptStation(), 0);

    const QList<Record> records = recordsOf(workDir->filePath("units.csv"));
    QCOMPARE(records.size(), 2);
    QCOMPARE(recordOf(records, lost)->result, "write failed");
    QVERIFY2(recordOf(records, lost)->images.last().endsWith(":unwritten"),
        qPrintable(recordOf(records, lost)->images.join(' ')));
    QCOMPARE(recordOf(records, stays)->result, "written");
    QCOMPARE(recordOf(records, stays)->images,
        imagesInFlash(kept->flashImage(), { "written", "written", "written" }, planSizes));
}

void TestCliStation::ctrlCTwiceStopsTheRunsCleanly()
{
    QVERIFY(writePlan(kSlowAppSize));
    auto sim = startSim(kSlowFlash);
    QVERIFY(sim);
    startStation(kPlanOptions + QStringList { "--report", "units.jsonl", "app.bin" });
    const QString port = plug("tty0", sim->linkPath());
    QVERIFY(waitFor([&] { return !sim->commandLog().filter("offset=0x10000").isEmpty(); }));
    // A flapping USB port: gone and back during its run, which goes on alone.
    QVERIFY(QFile::remove(port));
    QThread::msleep(300);
    plug("tty0", sim->linkPath());
    QThread::msleep(300);
    QCOMPARE(interruptStation(2), 130);
    // The module was let go: its port closed, so the simulator ends by itself.
    QVERIFY(sim->finish());
    const QList<Record> records = recordsOf(workDir->filePath("units.jsonl"));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].result, "interrupted");
    QCOMPARE(sim->commandLog().filter("SYNC").size(), 1);
}

void TestCliStation::unwritableReportStopsTheStation()
{
    QVERIFY(writePlan(kAppSize));
    // Opens for appending, and every write finds the disk full.
    QVERIFY(QFile::link("/dev/full", workDir->filePath("units.csv")));
    auto sim = startSim();
    QVERIFY(sim);
    startStation(kPlanOptions + QStringList { "--report", "units.csv", "app.bin" });
    plug("tty0", sim->linkPath());
    QVERIFY(station.waitForFinished(kRunTimeoutMs));
    QCOMPARE(station.exitCode(), 6);
    const QString err = QString::fromUtf8(station.readAllStandardError());
    QVERIFY2(err.contains("cannot write the report units.csv: No space left on device; no more modules are taken"),
        qPrintable(err));
    QVERIFY(sim->finish());
}

QTEST_GUILESS_MAIN(TestCliStation)
#include "tst_cli_station.moc"
