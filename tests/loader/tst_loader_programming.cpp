// Programming an image file: flash begin, blocks, header patch, progress, failures.
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <set>

#include "erase_plan.h"
#include "loader_rig.h"
#include "loader_timing.h"

namespace {

constexpr uint8_t kFlashBegin = 0x02;
constexpr uint8_t kFlashData = 0x03;
constexpr size_t kBlock = 1024;
constexpr size_t kDataHeader = 24;

// Image bytes that include values needing escapes on the line.
Bytes imageBytes(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return bytes;
}

std::string writeFile(const QTemporaryDir& dir, const QString& name, const Bytes& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()))
            != static_cast<qint64>(bytes.size())) {
        qFatal("cannot write %s", qPrintable(path));
    }
    return path.toStdString();
}

// A file of the given size that takes no room on disk.
std::string sparseFile(const QTemporaryDir& dir, qint64 size)
{
    const QString path = dir.filePath("sparse.bin");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size)) {
        qFatal("cannot size %s", qPrintable(path));
    }
    return path.toStdString();
}

Bytes blockData(const Bytes& request)
{
    return Bytes(request.begin() + kDataHeader, request.end());
}

// Answers everything but the given opcode's failAt-th request (counted from 0),
// which is refused or left unanswered.
ScriptedModule::Answer failing(uint8_t opcode, int failAt, bool silent)
{
    auto seen = std::make_shared<int>(0);
    return [=](const Bytes& request) {
        if (request.at(1) != opcode || (*seen)++ != failAt) {
            return LoaderRig::answerAll(request, false);
        }
        return silent ? Bytes {} : slipFrame(response(opcode, false, 1, 8));
    };
}

}  // namespace

class TestProgramming : public QObject {
    Q_OBJECT

private slots:
    void blocksAndProgress_data();
    void blocksAndProgress();
    void headerPatch_data();
    void headerPatch();
    void esp8266RomErasesExactlyTheRegion();
    void esp8266FlashBegins_data();
    void esp8266FlashBegins();
    void eraseWait_data();
    void eraseWait();
    void eraseAnswerIsAwaitedUpToItsBound_data();
    void eraseAnswerIsAwaitedUpToItsBound();
    void noImageFileSendsNothing_data();
    void noImageFileSendsNothing();
    void failures_data();
    void failures();
    void progressOfImagesAbove42MB();
    void imageTooLargeForTheEraseSizeIsRefused();

private:
    QTemporaryDir dir_;
};

void TestProgramming::blocksAndProgress_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<uint>("blocks");
    QTest::addColumn<QList<int>>("percents");

    QTest::newRow("empty file") << 0 << 0u << QList<int> { 0, 100 };
    QTest::newRow("one byte") << 1 << 1u << QList<int> { 0, 0, 100 };
    QTest::newRow("one full block") << 1024 << 1u << QList<int> { 0, 0, 100 };
    QTest::newRow("one byte past a block") << 1025 << 2u << QList<int> { 0, 0, 100 };
    QTest::newRow("ten blocks") << 10 * 1024 << 10u << QList<int> { 0, 0, 100 };
    QTest::newRow("eleven blocks") << 11 * 1024 << 11u << QList<int> { 0, 0, 91, 100 };
}

void TestProgramming::blocksAndProgress()
{
    QFETCH(int, size);
    QFETCH(uint, blocks);
    QFETCH(QList<int>, percents);

    LogCapture log;
    // The ESP32 ROM erases what it is told: its flash begin announces the blocks.
    LoaderRig rig({ &loader::kEsp32 });
    ScriptedModule module(*rig.state, [](const Bytes& request) { return LoaderRig::answerAll(request, true); });
    const Bytes image = imageBytes(static_cast<size_t>(size));

    QCOMPARE(rig.loader.program_file(writeFile(dir_, "image.bin", image), 0x10000), 0);

    const auto begin = loader::flash_begin_packet(blocks * kBlock, blocks, kBlock, 0x10000);
    QCOMPARE(module.requests().at(0), Bytes(begin.begin(), begin.end()));
    QCOMPARE(module.requests().size(), size_t { 1 } + blocks);

    Bytes padded = image;
    padded.resize(blocks * kBlock, 0xFF);
    for (uint32_t index = 0; index < blocks; ++index) {
        const Bytes& request = module.requests().at(1 + index);
        QCOMPARE(request.at(1), kFlashData);
        QCOMPARE(le32(request, 8), uint32_t { kBlock });
        QCOMPARE(le32(request, 12), index);
        QCOMPARE(blockData(request), Bytes(padded.begin() + index * kBlock, padded.begin() + (index + 1) * kBlock));
    }
    QCOMPARE(QList<int>(rig.progress.percents.begin(), rig.progress.percents.end()), percents);
    QCOMPARE(missingInOrder(log, { "Start programming", "Finished programming" }), QString());
    // Erase and writes may take the module seconds: reads wait for the port.
    for (int limit : rig.state->read_limits) {
        QCOMPARE(limit, -1);
    }
}

void TestProgramming::headerPatch_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<bool>("esp32");
    QTest::addColumn<QByteArray>("header");

    QTest::newRow("address 0 takes the chosen mode and size") << 0 << false << QByteArray("E9 03 02 40");
    QTest::newRow("esp32 image at address 0 as well") << 0 << true << QByteArray("E9 03 02 40");
    QTest::newRow("address 0x10000 goes unchanged") << 0x10000 << false << QByteArray("E9 03 11 22");
    QTest::newRow("esp32 bootloader at 0x1000 claims 1 MB") << 0x1000 << true << QByteArray("E9 03 11 20");
    QTest::newRow("0x1000 outside esp32 goes unchanged") << 0x1000 << false << QByteArray("E9 03 11 22");
    QTest::newRow("esp32 partition table goes unchanged") << 0x8000 << true << QByteArray("E9 03 11 22");
}

void TestProgramming::headerPatch()
{
    QFETCH(int, offset);
    QFETCH(bool, esp32);
    QFETCH(QByteArray, header);

    loader::TargetOptions options;
    options.chip = esp32 ? &loader::kEsp32 : &loader::kEsp8266;
    options.image_header = { 0xE9, 0x00, 0x02, 0x40 };
    LoaderRig rig(options);
    ScriptedModule module(*rig.state, [esp32](const Bytes& request) { return LoaderRig::answerAll(request, esp32); });
    // The second block starts like a header too; only the first block is ever patched.
    Bytes image = imageBytes(2 * kBlock);
    const Bytes fileHeader = fromHex("E9 03 11 22");
    std::copy(fileHeader.begin(), fileHeader.end(), image.begin());
    std::copy(fileHeader.begin(), fileHeader.end(), image.begin() + kBlock);

    QCOMPARE(rig.loader.program_file(writeFile(dir_, "header.bin", image), offset), 0);

    Bytes expected = image;
    const Bytes patched = fromHex(header);
    std::copy(patched.begin(), patched.end(), expected.begin());
    QCOMPARE(blockData(module.requests().at(1)), Bytes(expected.begin(), expected.begin() + kBlock));
    QCOMPARE(blockData(module.requests().at(2)), Bytes(expected.begin() + kBlock, expected.end()));
}

// Against the ROM's rule (announced N sectors from S, it erases N + min(N, 16 - S
// mod 16)), every region of up to three 64 KiB blocks at every sector of a block
// is erased exactly by the begins planned for it; a single sector cannot be.
void TestProgramming::esp8266RomErasesExactlyTheRegion()
{
    constexpr uint32_t kSector = 4096;
    for (uint32_t start = 0; start < 16; ++start) {
        for (uint32_t sectors = 0; sectors <= 48; ++sectors) {
            const auto steps = loader::esp8266_erase_steps(0x30000 + start * kSector, sectors * kSector - sectors % 3);
            QVERIFY(!steps.empty());
            QCOMPARE(steps.back().offset, 0x30000 + start * kSector);
            std::set<uint32_t> erased;
            for (const loader::EraseStep& step : steps) {
                const uint32_t first = step.offset / kSector;
                const uint32_t announced = (step.announced_size + kSector - 1) / kSector;
                const uint32_t count = announced + std::min(announced, 16 - first % 16);
                for (uint32_t sector = first; sector < first + count; ++sector) {
                    erased.insert(sector);
                }
            }
            std::set<uint32_t> wanted;
            for (uint32_t sector = 0; sector < std::max(sectors, sectors == 1 ? 2u : 0u); ++sector) {
                wanted.insert(0x30 + start + sector);
            }
            QVERIFY2(erased == wanted, qPrintable(QString("%1 sectors from sector %2").arg(sectors).arg(start)));
        }
    }
}

void TestProgramming::esp8266FlashBegins_data()
{
    QTest::addColumn<uint>("offset");
    QTest::addColumn<int>("size");
    QTest::addColumn<QStringList>("begins");  // "offset erase-size blocks"

    QTest::newRow("whole blocks past a boundary: the head is announced once")
        << 0x0u << 0x40000 << QStringList { "0x0 0x30000 256" };
    QTest::newRow("three sectors: the last two first, then one announced for two")
        << 0x0u << 3000 + 2 * 4096 << QStringList { "0x1000 0x1000 4", "0x0 0x1000 11" };
    QTest::newRow("two sectors inside a block: half announced") << 0x8000u << 8192 << QStringList { "0x8000 0x1000 8" };
    QTest::newRow("one sector takes the next with it") << 0x8000u << 3072 << QStringList { "0x8000 0x1000 3" };
    QTest::newRow("empty image erases nothing") << 0x10000u << 0 << QStringList { "0x10000 0x0 0" };
}

// What goes on the line: every begin's fields, the data after the last one.
void TestProgramming::esp8266FlashBegins()
{
    QFETCH(uint, offset);
    QFETCH(int, size);
    QFETCH(QStringList, begins);
    LoaderRig rig;
    ScriptedModule module(*rig.state, [](const Bytes& request) { return LoaderRig::answerAll(request, false); });

    QCOMPARE(rig.loader.program_file(writeFile(dir_, "image.bin", imageBytes(static_cast<size_t>(size))), offset), 0);
    QStringList sent;
    for (const Bytes& request : module.requests()) {
        if (request.at(1) == kFlashBegin) {
            sent << QString("0x%1 0x%2 %3")
                        .arg(le32(request, 20), 0, 16)
                        .arg(le32(request, 8), 0, 16)
                        .arg(le32(request, 12));
        }
    }
    QCOMPARE(sent, begins);
    QCOMPARE(module.requests().size(), size_t(begins.size()) + (size_t(size) + kBlock - 1) / kBlock);
}

void TestProgramming::eraseWait_data()
{
    QTest::addColumn<uint>("eraseSize");
    QTest::addColumn<int>("waitMs");

    // Never less than the port's three 2 s reads.
    QTest::newRow("nothing to erase") << 0u << 6000;
    QTest::newRow("just below the floor") << 209715u << 6000;
    QTest::newRow("just above the floor") << 209751u << 6001;
    QTest::newRow("1 MiB") << 0x100000u << 30000;
    QTest::newRow("3 MiB") << 0x300000u << 90000;
    QTest::newRow("16 MiB") << 0x1000000u << 480000;
    QTest::newRow("largest erase size") << 0xFFFFFC00u << 122879970;
}

void TestProgramming::eraseWait()
{
    QFETCH(uint, eraseSize);
    QFETCH(int, waitMs);

    QCOMPARE(loader_timing::erase_wait(eraseSize).count(), std::chrono::milliseconds::rep { waitMs });
}

void TestProgramming::eraseAnswerIsAwaitedUpToItsBound_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<int>("answerAfterMs");  // -1: never
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("endsAtMs");

    constexpr int kMiB = 1024 * 1024;
    QTest::newRow("1 MiB answered after 20 s") << kMiB << 20000 << 0 << 20000;
    QTest::newRow("1 MiB answered just inside 30 s") << kMiB << 29999 << 0 << 29999;
    QTest::newRow("1 MiB answered after 31 s") << kMiB << 31000 << 1 << 30000;
    QTest::newRow("1 MiB never answered") << kMiB << -1 << 1 << 30000;
    QTest::newRow("3 MiB answered after 80 s") << 3 * kMiB << 80000 << 0 << 80000;
    QTest::newRow("8 KiB answered after 5 s") << 8192 << 5000 << 0 << 5000;
    QTest::newRow("8 KiB never answered: the port's own wait") << 8192 << -1 << 1 << 6000;
}

// On a clock that only the port moves: the answer is taken when it arrives, and
// a silent module is given up on exactly at the bound.
void TestProgramming::eraseAnswerIsAwaitedUpToItsBound()
{
    QFETCH(int, imageSize);
    QFETCH(int, answerAfterMs);
    QFETCH(int, result);
    QFETCH(int, endsAtMs);
    LogCapture log;
    FakeClock clock;
    LoaderRig rig({}, &clock);
    ScriptedModule module(*rig.state, [&](const Bytes& request) {
        if (request.at(1) != kFlashBegin) {
            return LoaderRig::answerAll(request, false);
        }
        if (answerAfterMs < 0) {
            return Bytes {};
        }
        rig.state->input_at = clock.elapsed() + std::chrono::milliseconds(answerAfterMs);
        return LoaderRig::answerAll(request, false);
    });

    QCOMPARE(rig.loader.program_file(writeFile(dir_, "erase.bin", Bytes(imageSize, 0x5A)), 0x10000), result);
    QCOMPARE(clock.elapsed().count(), std::chrono::milliseconds::rep { endsAtMs });
    if (result != 0) {
        QVERIFY(log.contains("Flash start operation failed."));
        QCOMPARE(module.requests().size(), size_t { 1 });
    }
}

void TestProgramming::noImageFileSendsNothing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing file") << "missing";
    // These exist, and a flash begin for them would erase the region before the read fails.
    QTest::newRow("directory") << "directory";
    QTest::newRow("FIFO, whose open would block") << "fifo";
    QTest::newRow("device node") << "device";
}

void TestProgramming::noImageFileSendsNothing()
{
    QFETCH(QString, kind);
    QString path = dir_.filePath(kind + ".bin");
    if (kind == "directory") {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "device") {
        path = "/dev/null";
    }
    LoaderRig rig;

    QCOMPARE(rig.loader.program_file(path.toStdString(), 0), 1);

    QCOMPARE(rig.progress.messages, std::vector<std::string> { "Файл не найден" });
    QVERIFY(rig.progress.percents.empty());
    QVERIFY(rig.state->writes.empty());
}

void TestProgramming::failures_data()
{
    QTest::addColumn<int>("opcode");
    QTest::addColumn<int>("failAt");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QList<int>>("percents");

    QTest::newRow("flash begin refused") << int { kFlashBegin } << 0 << false << "Flash start operation failed." << 1
                                         << QList<int> {};
    QTest::newRow("flash begin unanswered")
        << int { kFlashBegin } << 0 << true << "Flash start operation failed." << 1 << QList<int> {};
    QTest::newRow("second block refused")
        << int { kFlashData } << 1 << false << "Packet could not be written" << 3 << QList<int> { 0, 0 };
    QTest::newRow("second block unanswered")
        << int { kFlashData } << 1 << true << "Packet could not be written" << 3 << QList<int> { 0, 0 };
}

void TestProgramming::failures()
{
    QFETCH(int, opcode);
    QFETCH(int, failAt);
    QFETCH(bool, silent);
    QFETCH(QString, logLine);
    QFETCH(int, requests);
    QFETCH(QList<int>, percents);

    LogCapture log;
    LoaderRig rig;
    ScriptedModule module(*rig.state, failing(static_cast<uint8_t>(opcode), failAt, silent));

    QCOMPARE(rig.loader.program_file(writeFile(dir_, "three.bin", imageBytes(3 * kBlock)), 0x10000), 1);

    QVERIFY(log.contains(logLine.toStdString()));
    QVERIFY(!log.contains("Finished programming"));
    QCOMPARE(module.requests().size(), static_cast<size_t>(requests));
    QCOMPARE(QList<int>(rig.progress.percents.begin(), rig.progress.percents.end()), percents);
    QVERIFY(rig.progress.messages.empty());
}

// Block 10 of a 50 MiB image is sent with 52418560 bytes remaining: × 100 that
// passes 32 bits, which would report 82 % instead of 1 %.
void TestProgramming::progressOfImagesAbove42MB()
{
    LoaderRig rig;
    ScriptedModule module(*rig.state, failing(kFlashData, 11, false));

    QCOMPARE(rig.loader.program_file(sparseFile(dir_, 50 * 1024 * 1024), 0x10000), 1);

    QCOMPARE(rig.progress.percents, (std::vector<int> { 0, 0, 1 }));
}

// Rounded up to whole blocks, the size would wrap the 32-bit erase size to 0.
void TestProgramming::imageTooLargeForTheEraseSizeIsRefused()
{
    LogCapture log;
    LoaderRig rig;
    ScriptedModule module(*rig.state, failing(kFlashData, 0, false));

    QCOMPARE(rig.loader.program_file(sparseFile(dir_, 0xFFFFFC01LL), 0), 1);

    QVERIFY(module.requests().empty());
    QVERIFY(log.contains("image too large: 4294966273 bytes"));
}

QTEST_GUILESS_MAIN(TestProgramming)
#include "tst_loader_programming.moc"
