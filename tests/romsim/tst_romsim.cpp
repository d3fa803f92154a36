// The ROM bootloader simulator itself, spoken to in raw SLIP through its
// pseudo-terminal: the chips' answers, the flash it writes, and its faults.
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "host_line.h"
#include "romsim_process.h"

using Chip = RomSimProcess::Chip;
// Lets a Chip travel through QVariant, which is how addColumn<Chip>() and QFETCH carry it from a
// data row to its test. The macro has to stand outside any namespace and ahead of the first test
// that uses the type.
Q_DECLARE_METATYPE(RomSimProcess::Chip)

namespace {

// Request opcodes, as they go into the second byte of a frame. They are quint8 because
// Response::opcode is, so a QCOMPARE of the two sets like against like without a cast.
constexpr quint8 kFlashBegin = 0x02;
constexpr quint8 kFlashData = 0x03;
constexpr quint8 kFlashEnd = 0x04;
constexpr quint8 kSync = 0x08;
constexpr quint8 kReadReg = 0x0A;
constexpr quint8 kSpiAttach = 0x0D;
constexpr quint8 kChangeBaudrate = 0x0F;
constexpr quint8 kFlashDeflBegin = 0x10;
constexpr quint8 kFlashDeflData = 0x11;
constexpr quint8 kFlashDeflEnd = 0x12;
constexpr quint8 kSpiFlashMd5 = 0x13;
constexpr quint8 kReadFlashSlow = 0x0E;
constexpr quint8 kGetSecurityInfo = 0x14;
constexpr quint8 kWriteReg = 0x09;
// One SYNC draws this many answer frames. A test has to read all of them before its next command,
// or the leftover ones would be taken for that command's answer.
constexpr int kSyncAnswers = 8;
// Bytes in a full flash block, and the largest the ESP32 ROM takes (0x400); a row of
// flashDataIsRejected sends twice as much to see it refused.
constexpr quint32 kBlock = 1024;
// The unit in which flash is erased. Offsets in the tests are often easier to read in it: 0x3000
// is sector 3, and a 256K flash has 64 of them.
constexpr quint32 kSector = 4096;
constexpr int kInflateBuffer = 0x8000;  // the ESP32 ROM's
// Long enough for any answer of the simulator to arrive; the silence checks wait this long.
constexpr int kAnswerWaitMs = 2000;
// Has to stay clearly below the 1000 ms delay in delayedAnswerArrivesLate, which counts on seeing
// nothing for this long and the answer afterwards.
constexpr int kSilenceWaitMs = 300;

// The 36 data bytes of a SYNC. The first four, read as a little-endian word, are 0x20120707; the
// ESP32 family repeats them in the value field of later answers, which is why 07071220 turns up
// all over romAnswers_data.
QByteArray syncData()
{
    return QByteArray("\x07\x07\x12\x20", 4) + QByteArray(32, char(0x55));
}

// Packs request parameters as consecutive little-endian 32-bit words: { 1024, 1 } becomes 00 04 00
// 00 01 00 00 00. An empty list gives no bytes.
QByteArray words(std::initializer_list<quint32> values)
{
    QByteArray bytes;
    for (quint32 value : values) {
        bytes += le32(value);
    }
    return bytes;
}

// XOR of the block's bytes, started at 0xEF. It covers the block alone, not the four words sent
// ahead of it. Equal bytes cancel in pairs, so 1024 of the same byte give plain 0xEF, while
// blockOf() gives 0xEF ^ 0xC0 ^ 0xDB = 0xF4. Widened to 32 bits for the request's checksum field.
quint32 checksumOf(const QByteArray& block)
{
    quint8 sum = 0xEF;
    for (char byte : block) {
        sum ^= quint8(byte);
    }
    return sum;
}

// The fixed seed makes the same bytes come out on every run, so a failure can be repeated. Tests
// use it for old flash contents, where a sector wrongly erased or wrongly kept shows at once, and
// for images that do not compress.
QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char& byte : bytes) {
        byte = static_cast<char>(generator.bounded(256));
    }
    return bytes;
}

// Writes the old contents a simulator's flash starts from; the path, or empty on failure.
QString writeFlashIn(const QTemporaryDir& dir, const QByteArray& contents)
{
    const QString path = dir.filePath("flash-in.bin");
    QFile file(path);
    // A short write counts as a failure too. The QFile closes, and so flushes, when the function
    // returns, before the simulator is started on the path. The caller's QTemporaryDir has to live
    // as long as the simulator may need the file.
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size()) {
        return {};
    }
    return path;
}

// A full block whose first two bytes are SLIP's END and ESC, so every block made here also
// exercises the escaping. Those two bytes matter to the checksums as well: they leave the XOR of
// the block at 0x1B, where a block of one repeated byte would come to 0.
QByteArray blockOf(char fill)
{
    QByteArray block(kBlock, fill);
    block[0] = char(0xC0);  // travels escaped
    block[1] = char(0xDB);
    return block;
}

// The requests the rows of romAnswers are made of, by name.
struct NamedRequest {
    // A member left out of a table entry keeps its default; of the requests below only FLASH_DATA
    // carries a checksum, the others send 0.
    quint8 opcode = 0;
    QByteArray data;
    quint32 checksum = 0;
};

// Looks a request up by the name the rows use. A name that is not in the table yields a default
// NamedRequest, opcode 0 without data, so names in romAnswers_data have to match these letter for
// letter.
NamedRequest namedRequest(const QString& name)
{
    const QByteArray block(kBlock, 'a');
    // The words of a FLASH_BEGIN are size, number of blocks, block size and offset; a fifth is the
    // encryption flag of the newer chips. The request past the flash end starts at 0x3FF000, the
    // last sector of 4 MiB, and announces two sectors, so it runs to 0x401000.
    const QHash<QString, NamedRequest> requests {
        { "SYNC", { kSync, syncData() } },
        { "SYNC of 0x55 bytes only", { kSync, QByteArray(36, char(0x55)) } },
        { "READ_REG chip-detect", { kReadReg, words({ 0x40001000 }) } },
        { "READ_REG chip-detect and a word more", { kReadReg, words({ 0x40001000, 0 }) } },
        { "SPI_ATTACH", { kSpiAttach, words({ 0, 0 }) } },
        { "CHANGE_BAUDRATE", { kChangeBaudrate, words({ 115200, 0 }) } },
        { "SPI_FLASH_MD5 of 1 KiB", { kSpiFlashMd5, words({ 0, kBlock, 0, 0 }) } },
        { "READ_FLASH_SLOW of 4 bytes", { kReadFlashSlow, words({ 0, 4 }) } },
        { "READ_FLASH_SLOW of 65 bytes", { kReadFlashSlow, words({ 0x1000, 65 }) } },
        { "READ_FLASH_SLOW at 2 MiB", { kReadFlashSlow, words({ 0x200000, 64 }) } },
        { "FLASH_BEGIN of 4 words", { kFlashBegin, words({ kBlock, 1, kBlock, 0 }) } },
        { "FLASH_BEGIN of 5 words", { kFlashBegin, words({ kBlock, 1, kBlock, 0, 0 }) } },
        { "FLASH_BEGIN past the flash end", { kFlashBegin, words({ 2 * kSector, 2, kBlock, 0x3FF000 }) } },
        { "FLASH_BEGIN past 2 MiB", { kFlashBegin, words({ kSector, 4, kBlock, 0x200000 }) } },
        { "SPI_SET_PARAMS of 4 MiB", { 0x0B, words({ 0, 0x400000, 0x10000, kSector, 256, 0xFFFF }) } },
        { "FLASH_DATA", { kFlashData, words({ kBlock, 0, 0, 0 }) + block, checksumOf(block) } },
        { "FLASH_DEFL_BEGIN", { kFlashDeflBegin, words({ kBlock, 1, kBlock, 0 }) } },
        { "FLASH_DEFL_END 1", { kFlashDeflEnd, words({ 1 }) } },
        { "GET_SECURITY_INFO", { kGetSecurityInfo, QByteArray() } },
        { "unknown 0x99", { 0x99, QByteArray() } },
    };
    return requests.value(name);
}

// Answer frames as hex, a run of equal ones as "N x frame".
QStringList foldedHex(const QList<QByteArray>& frames)
{
    // Turns the frames A, A, B into "2 x A" and "1 x B". Only neighbouring frames are folded, so
    // the order of the answers is still compared.
    QStringList lines;
    QByteArray last;
    int count = 0;
    // The empty frame added at the end differs from the last real one and so pushes out the final
    // run. With no frames at all it equals the empty starting value of last, nothing is pushed
    // out, and the list stays empty.
    for (const QByteArray& frame : frames + QList<QByteArray> { QByteArray() }) {
        if (frame == last) {
            ++count;
            continue;
        }
        // Zero only when the first frame arrives, when there is no earlier run to write down.
        if (count > 0) {
            lines << QString::number(count) + " x " + QString::fromLatin1(last.toHex());
        }
        last = frame;
        count = 1;
    }
    return lines;
}

// An answer taken apart. Status and error start at 0xFF, which no test expects, so a missing or
// short answer can pass neither for a success nor for one of the expected failures.
struct Response {
    int length = 0;
    quint8 direction = 0;
    quint8 opcode = 0;
    quint32 value = 0;
    quint8 status = 0xFF;
    quint8 error = 0xFF;
};

// Reads the fixed layout: direction in byte 0, opcode in 1, size in 2 and 3, value in 4 to 7, then
// the status and error bytes. That holds for answers without a body; when there is one, as after
// SPI_FLASH_MD5, bytes 8 and 9 belong to the body, and the tests that check a body look at the raw
// frame instead.
Response parse(const QByteArray& frame)
{
    Response response;
    response.length = frame.size();
    // Eight header bytes and two status bytes, the ESP8266's whole answer, are the least that can
    // be read. A shorter frame keeps only its length, and the other members stay at their
    // defaults.
    if (frame.size() >= 10) {
        response.direction = quint8(frame[0]);
        response.opcode = quint8(frame[1]);
        response.value = readLe32(frame, 4);
        response.status = quint8(frame[8]);
        response.error = quint8(frame[9]);
    }
    return response;
}

// Eight header bytes plus the status bytes, four on the ESP32 and two on the ESP8266. Its callers
// pass only these two chips.
int responseLength(Chip chip)
{
    return chip == Chip::Esp32 ? 12 : 10;
}

// One simulator and the host's line to it.
struct Rig {
    std::unique_ptr<RomSimProcess> sim;
    // Declared after sim and therefore destroyed before it: when a failed check leaves a test
    // early, the port is closed first and the simulator's object goes second.
    std::unique_ptr<HostLine> line;

    // Sends one request and collects the raw bytes of the given number of answer frames, still in
    // SLIP; slipFrames() splits them. The wait is an upper limit, so naming more frames than will
    // come costs all of kAnswerWaitMs.
    QByteArray exchange(quint8 opcode, const QByteArray& data, int frames = 1, quint32 checksum = 0)
    {
        line->sendRequest(opcode, data, checksum);
        return line->receive(frames, kAnswerWaitMs);
    }
    // For commands that are answered by exactly one frame. None, or more than one, gives a default
    // Response with status 0xFF, so a check for status 0 and a check for status 1 both fail.
    // Commands with several answers or a body go through exchange().
    Response command(quint8 opcode, const QByteArray& data, quint32 checksum = 0)
    {
        const QList<QByteArray> frames = slipFrames(exchange(opcode, data, 1, checksum));
        return frames.size() == 1 ? parse(frames[0]) : Response {};
    }
    // Counts the frames and does not look into them. A piece of junk ahead of the answers would be
    // counted as well, which is why usbSerialPortComesBack has its own way to synchronise behind
    // the boot text.
    bool synchronise() { return slipFrames(exchange(kSync, syncData(), kSyncAnswers)).size() == kSyncAnswers; }
    // The ESP32 ROM writes flash only once it is attached.
    bool attach() { return command(kSpiAttach, words({ 0, 0 })).status == 0; }
    // Synchronised, and on an ESP32 attached: ready for flash commands.
    bool prepare(Chip chip) { return synchronise() && (chip == Chip::Esp8266 || attach()); }
    // Sends one block of the image begun last.
    Response writeBlock(quint32 sequence, const QByteArray& block)
    {
        // The four words are the block's length, its sequence number and two zeros. The length is
        // that of the block given, so a short last block needs no padding. Where the block lands
        // is not said here: the chip puts it behind the one before.
        return command(kFlashData, words({ quint32(block.size()), sequence, 0, 0 }) + block, checksumOf(block));
    }
    // Closes the port and waits for the simulator to end by itself.
    bool finish()
    {
        // The order matters: without --keep-running it is the closing of the port that makes the
        // simulator end, so waiting first would only run into the time limit. The tests read
        // flashImage() only after this.
        line->close();
        return sim->finish();
    }
};

}  // namespace

// QtTest calls the private slots in the order of their declaration, and a slot with a partner
// ending in _data once for each row that partner adds. Every run starts a simulator of its own, so
// flash, baud rate and log never carry over from one row to the next. Most tests talk to the chip
// first, then finish(), then compare the command log or the flash image with what the conversation
// should have left.
class TestRomSim : public QObject {
    Q_OBJECT

private:
    // A started simulator with an open line; check rig.line->isOpen() in the test.
    Rig start(Chip chip, const QStringList& arguments = {}, quint32 rate = HostLine::kDefaultRate)
    {
        Rig rig;
        rig.sim = std::make_unique<RomSimProcess>(chip, arguments);
        // A failure to start cannot be reported by QVERIFY here, since that macro returns without
        // a value and would not compile in a function that returns a Rig.
        if (rig.sim->start()) {
            rig.line = std::make_unique<HostLine>(rig.sim->linkPath(), rate);
        } else {
            qWarning() << rig.sim->errorString();
            // A line on an empty path keeps rig.line from being null, so the caller's check of
            // isOpen() can report the failure instead of crashing on it.
            rig.line = std::make_unique<HostLine>(QString());
        }
        return rig;
    }

private slots:
    void syncIsAnsweredEightTimes_data();
    void syncIsAnsweredEightTimes();
    void beforeSyncTheRomHearsItsBootRate_data();
    void beforeSyncTheRomHearsItsBootRate();
    void romAnswers_data();
    void romAnswers();
    void flashBeginErases_data();
    void flashBeginErases();
    void writesOnlyClearBits_data();
    void writesOnlyClearBits();
    void endLeavesTheLoader_data();
    void endLeavesTheLoader();
    void reopeningResetsIntoTheLoader();
    void compressedWriteAndDigest_data();
    void compressedWriteAndDigest();
    void brokenStreamIsRefused();
    void flashDataIsRejected_data();
    void flashDataIsRejected();
    void blocksFollowOneAnother_data();
    void blocksFollowOneAnother();
    void baudChangeSwitchesTheLine();
    void baudRateOfZeroLeavesTheChipDeaf_data();
    void baudRateOfZeroLeavesTheChipDeaf();
    void malformedInputIsSurvived();
    void syncFromIgnoresEarlierSyncs();
    void failAtFailsTheChosenBlock();
    void dropAndStaleResponses();
    void corruptResponse_data();
    void corruptResponse();
    void bootTextAndGarbage();
    void bootTextIsTheChips_data();
    void bootTextIsTheChips();
    void connectionFaultsNeverSync_data();
    void connectionFaultsNeverSync();
    void macIsReadFromTheEfuses_data();
    void macIsReadFromTheEfuses();
    void trickleKeepsTheLineBusyThenStops();
    void paceFollowsTheHostRate();
    void esp32FlashWaitsForSpiAttach();
    void answerTakesTheFlashTime_data();
    void answerTakesTheFlashTime();
    void delayedAnswerArrivesLate();
    void hostClosingEndsTheWait();
    void newChipsIdentifyThemselves_data();
    void newChipsIdentifyThemselves();
    void newChipFlashesByteExact_data();
    void newChipFlashesByteExact();
    void secureDownloadRefuses_data();
    void secureDownloadRefuses();
    void usbSerialPortComesBack();
    void badValuesAreRefused_data();
    void badValuesAreRefused();
};

void TestRomSim::syncIsAnsweredEightTimes_data()
{
    QTest::addColumn<Chip>("chip");
    QTest::newRow("ESP8266: two status bytes") << Chip::Esp8266;
    QTest::newRow("ESP32: four status bytes") << Chip::Esp32;
}

void TestRomSim::syncIsAnsweredEightTimes()
{
    QFETCH(Chip, chip);
    Rig rig = start(chip);
    QVERIFY(rig.line->isOpen());

    // The raw exchange is used rather than synchronise() because each of the eight frames is to be
    // looked at, not just counted.
    const QList<QByteArray> frames = slipFrames(rig.exchange(kSync, syncData(), kSyncAnswers));
    QCOMPARE(frames.size(), kSyncAnswers);
    for (const QByteArray& frame : frames) {
        const Response response = parse(frame);
        QCOMPARE(response.length, responseLength(chip));
        QCOMPARE(response.direction, quint8(0x01));
        QCOMPARE(response.opcode, kSync);
        QCOMPARE(response.status, quint8(0));
    }

    // Taken while the simulator runs, to be able to ask after its exit whether the link is gone.
    const QString link = rig.sim->linkPath();
    QVERIFY(rig.finish());
    // The log has a line for each request, not for each answer: eight frames went out, but one
    // SYNC came in.
    QCOMPARE(rig.sim->commandLog(), QStringList { "SYNC" });
    QVERIFY2(!QFile::exists(link), "the link is removed at exit");
}

void TestRomSim::beforeSyncTheRomHearsItsBootRate_data()
{
    QTest::addColumn<Chip>("chip");
    QTest::addColumn<quint32>("rate");
    // The log line expected for a READ_REG sent before any SYNC. The test also reads from its
    // beginning whether an answer is due, so a row needs no separate column for that.
    QTest::addColumn<QString>("firstLine");

    const QString answered = "READ_REG 0x40001000";
    QTest::newRow("ESP32 at 115200: answered") << Chip::Esp32 << 115200u << answered;
    QTest::newRow("ESP32 at 921600: not understood") << Chip::Esp32 << 921600u << "GARBLED host=921600 chip=115200";
    // Its UART boots at 115200 x 26/40.
    QTest::newRow("ESP8266 at 115200: not understood") << Chip::Esp8266 << 115200u << "GARBLED host=115200 chip=74880";
    QTest::newRow("ESP8266 at 74880: answered") << Chip::Esp8266 << 74880u << answered;
}

void TestRomSim::beforeSyncTheRomHearsItsBootRate()
{
    QFETCH(Chip, chip);
    QFETCH(quint32, rate);
    QFETCH(QString, firstLine);
    Rig rig = start(chip, {}, rate);
    QVERIFY(rig.line->isOpen());

    // No SYNC is needed at the rate the ROM's UART is at from the reset; a
    // SYNC at any rate sets it to the host's.
    const bool answered = firstLine.startsWith("READ_REG");
    rig.line->sendRequest(kReadReg, words({ 0x40001000 }));
    // Both cases ask for one frame; the row only decides how long to wait for it. Where none may
    // come, the short wait is enough.
    const QList<QByteArray> frames = slipFrames(rig.line->receive(1, answered ? kAnswerWaitMs : kSilenceWaitMs));
    QCOMPARE(frames.size(), answered ? 1 : 0);
    QVERIFY(rig.synchronise());
    // The same request as before the SYNC. That it is answered now, in the rows where it was
    // garbled too, shows that the SYNC brought the chip to the host's rate.
    QCOMPARE(rig.command(kReadReg, words({ 0x40001000 })).status, quint8(0));

    QVERIFY(rig.finish());
    QCOMPARE(rig.sim->commandLog(), (QStringList { firstLine, "SYNC", "READ_REG 0x40001000" }));
}

void TestRomSim::romAnswers_data()
{
    QTest::addColumn<Chip>("chip");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("answer");  // "N x frame": N equal frames

    // Frames as the chips' own ROM code sends them (README: "Checked against
    // the ROM"): direction, opcode, size, value, body, status bytes.
    const QStringList sync { "SYNC" };
    const QStringList detect { "SYNC", "READ_REG chip-detect" };
    const QStringList attached { "SYNC", "SPI_ATTACH" };
    const QStringList afterMd5 { "SYNC", "SPI_ATTACH", "SPI_FLASH_MD5 of 1 KiB" };
    const QStringList afterFailure { "SYNC", "SPI_ATTACH", "FLASH_BEGIN past the flash end" };
    const QString unknown = "unknown 0x99";
    // How to read a frame, with this one: 01 is an answer, 08 the opcode, 0400 the size 4 in
    // little-endian, 07071220 the value, then status 01, error 05 and two more bytes. The size
    // counts what follows the value, here the four status bytes. An unknown command does not set
    // opcode or value, so those of the previous answer go out again, and after a SYNC all eight
    // frames do.
    QTest::newRow("ESP32: unknown after SYNC, refused eight times under SYNC's opcode and value")
        << Chip::Esp32 << sync << unknown << "8 x 0108040007071220 01050000";
    // The value is the register's content in little-endian, 0x00F01D83. The refusal comes once
    // because the answer it repeats, READ_REG's, came once.
    QTest::newRow("ESP32: unknown after READ_REG, refused once with the register's value")
        << Chip::Esp32 << detect << unknown << "1 x 010a0400831df000 01050000";
    QTest::newRow("ESP32: unknown after SPI_ATTACH")
        << Chip::Esp32 << attached << unknown << "1 x 010d040007071220 01050000";
    QTest::newRow("ESP32: unknown before any answer, under opcode 0")
        << Chip::Esp32 << QStringList() << unknown << "1 x 0100040000000000 01050000";
    QTest::newRow("ESP32: GET_SECURITY_INFO is unknown to its ROM") << Chip::Esp32 << attached << "GET_SECURITY_INFO"
                                                                    << "1 x 010d040007071220 01050000";
    // The digest and the status bytes share one buffer. The refusal sets the first two bytes,
    // status and error, and leaves the next two as the digest filled them: 0x38 and 0x39 are the
    // characters 8 and 9.
    QTest::newRow("ESP32: unknown after an MD5, status only, its digits left in the last two bytes")
        << Chip::Esp32 << afterMd5 << unknown << "1 x 0113040007071220 01053839";
    QTest::newRow("ESP32: a good answer after an MD5 keeps its digits there too")
        << Chip::Esp32 << afterMd5 << "SPI_ATTACH"
        << "1 x 010d040007071220 00003839";
    // 128 hex digits are 64 bytes: the whole buffer, still zero because no digest has been through
    // it in the rows that use this.
    const QString noBytes = QString(128, '0');
    // The size 0x44 is 68, 64 bytes of buffer and four of status. The four bytes read from empty
    // flash cover the first four digits of the digest, the other 28 and the zero behind them are
    // still there, and 31 zeros fill up the 64.
    QTest::newRow("ESP32: READ_FLASH_SLOW answers 64 bytes, the words read first, then what the MD5 left")
        << Chip::Esp32 << afterMd5 << "READ_FLASH_SLOW of 4 bytes"
        << "1 x 010e440007071220 ffffffff3138623131383738646135303666373631626331633963346365313700"
           "00000000000000000000000000000000000000000000000000000000000000 00000000";
    QTest::newRow("ESP32: READ_FLASH_SLOW of more than 64 bytes refused, the buffer sent all the same")
        << Chip::Esp32 << attached << "READ_FLASH_SLOW of 65 bytes"
        << "1 x 010e440007071220 " + noBytes + " 010a0000";
    QTest::newRow("ESP32: READ_FLASH_SLOW past 2 MiB refused until SPI_SET_PARAMS names the flash size")
        << Chip::Esp32 << attached << "READ_FLASH_SLOW at 2 MiB"
        << "1 x 010e440007071220 " + noBytes + " 01090000";
    QTest::newRow("ESP32: READ_REG before the first SYNC") << Chip::Esp32 << QStringList() << "READ_REG chip-detect"
                                                           << "1 x 010a0400831df000 00000000";
    QTest::newRow("ESP32: any SYNC is answered, its first word the value")
        << Chip::Esp32 << QStringList() << "SYNC of 0x55 bytes only"
        << "8 x 0108040055555555 00000000";
    QTest::newRow("ESP32: READ_REG's value stays in the answers after it") << Chip::Esp32 << detect << "SPI_ATTACH"
                                                                           << "1 x 010d0400831df000 00000000";
    QTest::newRow("ESP32: READ_REG takes the address of a longer request")
        << Chip::Esp32 << sync << "READ_REG chip-detect and a word more"
        << "1 x 010a0400831df000 00000000";
    QTest::newRow("ESP32: a five-word FLASH_BEGIN refused under its own opcode")
        << Chip::Esp32 << attached << "FLASH_BEGIN of 5 words"
        << "1 x 0102040007071220 01050000";
    QTest::newRow("ESP32: a region past the flash's end refused")
        << Chip::Esp32 << attached << "FLASH_BEGIN past the flash end"
        << "1 x 0102040007071220 01060000";
    QTest::newRow("ESP32: a region past 2 MiB refused until SPI_SET_PARAMS names the flash size")
        << Chip::Esp32 << attached << "FLASH_BEGIN past 2 MiB"
        << "1 x 0102040007071220 01060000";
    QTest::newRow("ESP32: taken once it has")
        << Chip::Esp32 << QStringList { "SYNC", "SPI_ATTACH", "SPI_SET_PARAMS of 4 MiB" } << "FLASH_BEGIN past 2 MiB"
        << "1 x 0102040007071220 00000000";
    // Status 00 beside error 06: the error byte means something only when the status is not 0.
    // Tests that expect success therefore compare the status, not the error.
    QTest::newRow("ESP32: FLASH_BEGIN keeps the last failure's error byte")
        << Chip::Esp32 << afterFailure << "FLASH_BEGIN of 4 words"
        << "1 x 0102040007071220 00060000";
    QTest::newRow("ESP32: SPI_ATTACH clears it") << Chip::Esp32 << afterFailure << "SPI_ATTACH"
                                                 << "1 x 010d040007071220 00000000";
    QTest::newRow("ESP32: FLASH_DATA with no FLASH_BEGIN refused") << Chip::Esp32 << attached << "FLASH_DATA"
                                                                   << "1 x 0103040007071220 01050000";
    QTest::newRow("ESP32-C3: unknown after SYNC")
        << Chip::Esp32C3 << sync << unknown << "8 x 0108040007071220 01050000";
    QTest::newRow("ESP32-C3: unknown after READ_REG")
        << Chip::Esp32C3 << detect << unknown << "1 x 010a04006f50311b 01050000";
    QTest::newRow("ESP32-C3: a four-word FLASH_BEGIN refused under its own opcode")
        << Chip::Esp32C3 << attached << "FLASH_BEGIN of 4 words"
        << "1 x 0102040007071220 01050000";
    // The size 0x18 is 24: twelve bytes, the words for chip ID and ECO version, and four status
    // bytes. The FLASH_BEGIN of four words among the steps before is there to be refused, which
    // leaves the 05 seen in the error byte.
    QTest::newRow("ESP32-C3: GET_SECURITY_INFO, chip 5, ECO 3, keeping the error byte")
        << Chip::Esp32C3 << QStringList { "SYNC", "SPI_ATTACH", "FLASH_BEGIN of 4 words" } << "GET_SECURITY_INFO"
        << "1 x 0114180007071220 000000000000000000000000 05000000 03000000 00050000";
    // The same request is refused with error 05 by the ESP32 in the row above its own chip's
    // group; the two ROMs differ here, so the rows must not be merged.
    QTest::newRow("ESP32-C3: FLASH_DATA with no FLASH_BEGIN acknowledged") << Chip::Esp32C3 << attached << "FLASH_DATA"
                                                                           << "1 x 0103040007071220 00000000";
    QTest::newRow("ESP8266: READ_REG with two status bytes") << Chip::Esp8266 << sync << "READ_REG chip-detect"
                                                             << "1 x 010a020001c1f0ff 0000";
    // Two status bytes make the size 2. The value after a SYNC is 0 on this chip, not the SYNC's
    // first word as on the ESP32.
    QTest::newRow("ESP8266: SPI_ATTACH is unknown to its ROM") << Chip::Esp8266 << sync << "SPI_ATTACH"
                                                               << "8 x 0108020000000000 0105";
    // This row and the next ones read a register first, so the refusal repeats a single answer
    // rather than the eight of a SYNC.
    QTest::newRow("ESP8266: CHANGE_BAUDRATE is unknown too") << Chip::Esp8266 << detect << "CHANGE_BAUDRATE"
                                                             << "1 x 010a020001c1f0ff 0105";
    QTest::newRow("ESP8266: so are the compressed writes") << Chip::Esp8266 << detect << "FLASH_DEFL_BEGIN"
                                                           << "1 x 010a020001c1f0ff 0105";
    QTest::newRow("ESP8266: FLASH_DEFL_END") << Chip::Esp8266 << detect << "FLASH_DEFL_END 1"
                                             << "1 x 010a020001c1f0ff 0105";
    QTest::newRow("ESP8266: and SPI_FLASH_MD5") << Chip::Esp8266 << detect << "SPI_FLASH_MD5 of 1 KiB"
                                                << "1 x 010a020001c1f0ff 0105";
}

// Each row brings the chip into a state with the requests of the column before, then sends one
// more and compares everything that comes back, byte for byte and with the number of frames.
void TestRomSim::romAnswers()
{
    QFETCH(Chip, chip);
    QFETCH(QStringList, before);
    QFETCH(QString, request);
    QFETCH(QString, answer);
    Rig rig = start(chip);
    QVERIFY(rig.line->isOpen());

    for (const QString& name : before) {
        const NamedRequest step = namedRequest(name);
        QVERIFY(rig.line->sendRequest(step.opcode, step.data, step.checksum));
        // Only that something came is checked, because some of these steps are meant to be
        // refused. All eight answers of a SYNC are read here; any left in the line would be
        // counted with the answer under test.
        QVERIFY(!rig.line->receive(step.opcode == kSync ? kSyncAnswers : 1, kAnswerWaitMs).isEmpty());
    }
    const NamedRequest step = namedRequest(request);
    QVERIFY(rig.line->sendRequest(step.opcode, step.data, step.checksum));
    // Everything until the line is quiet: a refusal may come more than once.
    const QStringList countAndFrame = answer.split(" x ");
    // The spaces inside a row's frame are for the reader only; toHex() writes none, so they are
    // taken out before comparing.
    const QString expected = countAndFrame[0] + " x " + QString(countAndFrame[1]).remove(' ');
    QCOMPARE(foldedHex(slipFrames(rig.line->readFor(kSilenceWaitMs))), QStringList { expected });
    QVERIFY(rig.finish());
}

// Each row gives the announced region and the sectors that should come out erased. The surplus on
// the ESP8266 depends on where the region starts within its group of 16 sectors, so the rows vary
// the start as well as the length.
void TestRomSim::flashBeginErases_data()
{
    QTest::addColumn<Chip>("chip");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<quint32>("offset");
    QTest::addColumn<quint32>("size");
    QTest::addColumn<int>("firstErased");
    QTest::addColumn<int>("sectorsErased");

    // N announced sectors from S; the ESP8266 ROM erases N + min(N, 16 - S mod 16).
    const QStringList rom;
    const QStringList exact { "--exact-erase" };
    // 1 + min(1, 16 - 3) = 2: as long as the rest of the group of 16 is no shorter than the
    // region, twice the announced number is erased.
    QTest::newRow("ESP8266: S 3, N 1 erases 2") << Chip::Esp8266 << rom << 0x3000u << kSector << 3 << 2;
    QTest::newRow("ESP8266: S 0, N 8 erases 16") << Chip::Esp8266 << rom << 0x0u << 8 * kSector << 0 << 16;
    // 20 + min(20, 16 - 4) = 20 + 12 = 32: the surplus is limited by the sectors left in the first
    // group.
    QTest::newRow("ESP8266: S 4, N 20 erases 32") << Chip::Esp8266 << rom << 0x4000u << 20 * kSector << 4 << 32;
    // 4 + min(4, 16 - 15) = 4 + 1 = 5: starting in the last sector of a group leaves a surplus of
    // one.
    QTest::newRow("ESP8266: S 15, N 4 erases 5") << Chip::Esp8266 << rom << 0xF000u << 4 * kSector << 15 << 5;
    // 5000 bytes reach into a second sector, so N is 2; sector 16 starts a new group, and 2 +
    // min(2, 16) = 4.
    QTest::newRow("ESP8266: a partial sector counts, S 16, N 2 erases 4")
        << Chip::Esp8266 << rom << 0x10000u << 5000u << 16 << 4;
    QTest::newRow("ESP8266: 10 announced from S 1 erase exactly 20, as a flasher compensates")
        << Chip::Esp8266 << rom << 0x1000u << 10 * kSector << 1 << 20;
    // By the formula 2 + min(2, 16 - 14) = 4 sectors would go, but the 256K flash of the test ends
    // after sector 63, so only 62 and 63 are erased.
    QTest::newRow("ESP8266: the surplus ends at the flash's end")
        << Chip::Esp8266 << rom << 62 * kSector << 2 * kSector << 62 << 2;
    QTest::newRow("ESP8266: size 0 erases nothing") << Chip::Esp8266 << rom << 0x8000u << 0u << 8 << 0;
    QTest::newRow("ESP8266 exact: S 3, N 1 erases 1") << Chip::Esp8266 << exact << 0x3000u << kSector << 3 << 1;
    QTest::newRow("ESP8266 exact: S 4, N 20 erases 20") << Chip::Esp8266 << exact << 0x4000u << 20 * kSector << 4 << 20;
    QTest::newRow("ESP32: S 3, N 1 erases 1") << Chip::Esp32 << rom << 0x3000u << kSector << 3 << 1;
    QTest::newRow("ESP32: S 4, N 20 erases 20") << Chip::Esp32 << rom << 0x4000u << 20 * kSector << 4 << 20;
}

void TestRomSim::flashBeginErases()
{
    QFETCH(Chip, chip);
    QFETCH(QStringList, arguments);
    QFETCH(quint32, offset);
    QFETCH(quint32, size);
    QFETCH(int, firstErased);
    QFETCH(int, sectorsErased);
    QTemporaryDir dir;
    // As large as the simulated flash, so each sector has known old contents and the comparison at
    // the end covers all of it.
    const QByteArray old = randomBytes(256 * 1024, 4);
    const QString flashIn = writeFlashIn(dir, old);
    QVERIFY(!flashIn.isEmpty());
    Rig rig = start(chip, arguments + QStringList { "--flash-size", "256K", "--flash-in", flashIn });
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.prepare(chip));

    const QByteArray block = blockOf('a');
    // Rounded up: 5000 bytes are announced as 5 blocks, and size 0 as none.
    const quint32 blocks = (size + kBlock - 1) / kBlock;
    QCOMPARE(rig.command(kFlashBegin, words({ size, blocks, kBlock, offset })).status, quint8(0));
    // The row with size 0 sends no block, so that an untouched flash is what it proves. In the
    // others one block is enough, as the erase has been done by the time it is sent.
    if (size >= kBlock) {
        QCOMPARE(rig.writeBlock(0, block).status, quint8(0));
    }
    QVERIFY(rig.finish());

    // The erased sectors read 0xFF but for the block written; everything else as it was.
    QByteArray expected = old;
    // Order matters: first the erased sectors, then the block over their beginning. The offsets in
    // the rows are all sector starts, so the block begins exactly at the first erased sector.
    expected.replace(firstErased * kSector, sectorsErased * kSector, QByteArray(sectorsErased * kSector, char(0xFF)));
    if (size >= kBlock) {
        expected.replace(offset, kBlock, block);
    }
    QCOMPARE(rig.sim->flashImage(), expected);
}

// Each row gives the first KiB of the flash before, the block sent over it without an erase, what
// the flash should hold then, and the error expected. The result is the AND of old and new, since
// programming turns ones into zeros and not back.
void TestRomSim::writesOnlyClearBits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<quint8>("error");

    // The END and ESC at its start keep the block's XOR at 0x1B. A block of 1024 equal bytes would
    // come to 0, the same as flash full of zeros, and the row for zeros would then slip past the
    // read-back.
    const QByteArray block = blockOf('a');
    QByteArray doubleFlip(kBlock, char(0xFF));
    // Two bytes lack the same bit, 0x01. Writing 0xFF over them changes nothing, and the two 0xFE
    // give the same XOR as two 0xFF, so the ROM finds the sums equal.
    doubleFlip[10] = char(0xFE);
    doubleFlip[11] = char(0xFE);
    QByteArray badCell = block;
    // Byte 5 of the block is the letter a, 0x61; the bad cell makes it 0x60. One flipped bit alone
    // does change the XOR, so this one is noticed.
    badCell[5] = static_cast<char>(badCell[5] ^ 0x01);
    const QByteArray erased(kBlock, char(0xFF));

    QTest::newRow("the same data again needs no erase") << QStringList() << block << block << block << quint8(0);
    // Byte by byte: 0xC0 & 0x0F = 0x00, 0xDB & 0x0F = 0x0B, 0x61 & 0x0F = 0x01. The XOR of the
    // result is 0x0B against the block's 0x1B, hence error 0x08.
    QTest::newRow("old contents AND the block: the read-back fails")
        << QStringList() << QByteArray(kBlock, char(0x0F)) << block
        << QByteArray("\x00\x0B", 2) + QByteArray(kBlock - 2, char(0x01)) << quint8(0x08);
    QTest::newRow("zeros stay zeros") << QStringList() << QByteArray(kBlock, '\0') << block << QByteArray(kBlock, '\0')
                                      << quint8(0x08);
    // The ROM compares 8-bit checksums: two flips in one bit position cancel out.
    QTest::newRow("two flips slip past the read-back: acknowledged, wrong data")
        << QStringList() << doubleFlip << erased << doubleFlip << quint8(0);
    QTest::newRow("a bad cell fails the read-back")
        << QStringList { "--bad-byte", "5" } << erased << block << badCell << quint8(0x08);
}

void TestRomSim::writesOnlyClearBits()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, block);
    QFETCH(QByteArray, written);
    QFETCH(quint8, error);
    QTemporaryDir dir;
    // Fills the file up to the 64K of the flash. Its random bytes are compared at the end too, so
    // a write that went past the block would show.
    const QByteArray rest = randomBytes(64 * 1024 - kBlock, 5);
    const QString flashIn = writeFlashIn(dir, old + rest);
    QVERIFY(!flashIn.isEmpty());
    Rig rig = start(Chip::Esp8266, arguments + QStringList { "--flash-size", "64K", "--flash-in", flashIn });
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.synchronise());

    // Size 0 erases nothing; the ESP8266 ROM writes the block all the same.
    QCOMPARE(rig.command(kFlashBegin, words({ 0, 1, kBlock, 0 })).status, quint8(0));
    const Response response = rig.writeBlock(0, block);
    // Status is 1 for any error. The error byte is compared separately, so a row fails as well
    // when the block is refused for another reason.
    QCOMPARE(response.status, quint8(error != 0 ? 1 : 0));
    QCOMPARE(response.error, error);
    QVERIFY(rig.finish());
    // Checked after a refusal too: the bits were already cleared when the read-back failed, so a
    // failed block does change the flash.
    QCOMPARE(rig.sim->flashImage(), written + rest);
}

void TestRomSim::endLeavesTheLoader_data()
{
    QTest::addColumn<Chip>("chip");
    QTest::addColumn<int>("blocksWritten");  // of two announced; -1: no FLASH_BEGIN
    QTest::addColumn<quint8>("opcode");
    QTest::addColumn<quint32>("flag");
    QTest::addColumn<quint8>("error");
    QTest::addColumn<QString>("exit");  // the log's LOADER_END line; empty: the loader goes on

    // FLASH_END ends a plain write: one not all written is refused, and the
    // chip leaves its loader all the same.
    QTest::newRow("ESP8266 FLASH_END 0 after a whole write reboots")
        << Chip::Esp8266 << 2 << kFlashEnd << 0u << quint8(0) << "LOADER_END reboot";
    QTest::newRow("ESP32 FLASH_END 1 after a whole write runs the firmware")
        << Chip::Esp32 << 2 << kFlashEnd << 1u << quint8(0) << "LOADER_END run";
    QTest::newRow("ESP32 FLASH_END 0 with a block still due: refused, and reboots")
        << Chip::Esp32 << 1 << kFlashEnd << 0u << quint8(0x06) << "LOADER_END reboot";
    QTest::newRow("ESP32 FLASH_END 1 with no write: refused, and runs the firmware")
        << Chip::Esp32 << -1 << kFlashEnd << 1u << quint8(0x06) << "LOADER_END run";
    // Unlike FLASH_END, this command is taken without any write begun, which is why these rows
    // need no blocks. The meaning of flag 0 is the same, but flag 1 keeps the loader going instead
    // of starting the firmware.
    QTest::newRow("ESP32 FLASH_DEFL_END 0 reboots")
        << Chip::Esp32 << -1 << kFlashDeflEnd << 0u << quint8(0) << "LOADER_END reboot";
    QTest::newRow("ESP32 FLASH_DEFL_END 1 stays in the loader")
        << Chip::Esp32 << -1 << kFlashDeflEnd << 1u << quint8(0) << QString();
}

// Ends a write in the way the row says and then asks for a register: an answer proves that the
// loader is still there, silence that the chip has left it.
void TestRomSim::endLeavesTheLoader()
{
    QFETCH(Chip, chip);
    QFETCH(int, blocksWritten);
    QFETCH(quint8, opcode);
    QFETCH(quint32, flag);
    QFETCH(quint8, error);
    QFETCH(QString, exit);
    Rig rig = start(chip, { "--flash-size", "64K" });
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.prepare(chip));
    if (blocksWritten >= 0) {
        QCOMPARE(rig.command(kFlashBegin, words({ 2 * kBlock, 2, kBlock, 0 })).status, quint8(0));
    }
    // Runs not at all for -1, where there was no FLASH_BEGIN for a block to follow.
    for (int sequence = 0; sequence < blocksWritten; ++sequence) {
        QCOMPARE(rig.writeBlock(sequence, blockOf('e')).status, quint8(0));
    }

    const Response response = rig.command(opcode, words({ flag }));
    QCOMPARE(response.opcode, opcode);
    QCOMPARE(response.status, quint8(error != 0 ? 1 : 0));
    QCOMPARE(response.error, error);
    // The probe. When the chip is expected to be gone the short wait will do, and the simulator
    // logs the request as ignored.
    rig.line->sendRequest(kReadReg, words({ 0x40001000 }));
    QCOMPARE(slipFrames(rig.line->receive(1, exit.isEmpty() ? kAnswerWaitMs : kSilenceWaitMs)).size(),
        exit.isEmpty() ? 1 : 0);

    QVERIFY(rig.finish());
    // The search text with "flag=" finds FLASH_END and FLASH_DEFL_END but not LOADER_END. There is
    // a line to find because the command was answered above; constFirst() must not be called on an
    // empty list.
    const QString end = rig.sim->commandLog().filter("_END flag=").constFirst();
    // Drops everything before the end command, so the row's number of blocks does not matter to
    // the comparison.
    const QStringList after = rig.sim->commandLog().mid(rig.sim->commandLog().indexOf(end));
    const QStringList expected = exit.isEmpty() ? QStringList { end, "READ_REG 0x40001000" }
                                                : QStringList { end, exit, "READ_REG 0x40001000 ignored" };
    QCOMPARE(after, expected);
    // The log names an error exactly when the answer carried one. The rows that fail all expect
    // 0x06, so it can be written out here.
    QCOMPARE(end.endsWith("error=0x06"), error != 0);
}

void TestRomSim::reopeningResetsIntoTheLoader()
{
    Rig rig = start(Chip::Esp32, { "--keep-running" });
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.prepare(Chip::Esp32));
    // Flag 0 reboots the chip out of its loader, so the SYNC further down can only be answered
    // after a new reset.
    QCOMPARE(rig.command(kFlashDeflEnd, words({ 0 })).status, quint8(0));

    // The port has no modem lines: a new connection stands for the reset into
    // the bootloader, once the simulator has seen the old one closed.
    rig.line->close();
    // Opening the new line before the simulator has noticed the end of the old one would not count
    // as a new connection. The totals it prints for a closed line are the sign to wait for.
    QTRY_VERIFY(rig.sim->standardError().contains("line totals"));
    rig.line = std::make_unique<HostLine>(rig.sim->linkPath());
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.synchronise());
    QCOMPARE(rig.command(kFlashBegin, words({ kBlock, 1, kBlock, 0 })).error, quint8(0x06));  // attach again first
    QVERIFY(rig.attach());

    rig.line->close();
    QVERIFY2(!rig.sim->finish(kSilenceWaitMs), "--keep-running outlives the host");
    // The second SYNC_ATTACH pair is the point: the refused FLASH_BEGIN between them shows that
    // the reset took back the attachment made before the reboot.
    QCOMPARE(rig.sim->commandLog(),
        (QStringList { "SYNC", "SPI_ATTACH", "FLASH_DEFL_END flag=0", "LOADER_END reboot", "SYNC",
            "FLASH_BEGIN size=1024 blocks=1 blocksize=1024 offset=0x0 error=0x06", "SPI_ATTACH" }));
}

// The sizes sit at the edges of the arithmetic: no stream at all, a single byte, one byte less
// than a sector, and random bytes that do not shrink and so need about twenty blocks.
void TestRomSim::compressedWriteAndDigest_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("badCell");
    const QByteArray random = randomBytes(20000, 9);
    QTest::newRow("empty image") << QByteArray() << false;
    QTest::newRow("one byte") << QByteArray(1, char(0x42)) << false;
    QTest::newRow("4095 bytes that compress well") << QByteArray(4095, 'z') << false;
    QTest::newRow("20000 random bytes, several blocks") << random << false;
    QTest::newRow("a bad flash cell shows in the digest") << random << true;
}

void TestRomSim::compressedWriteAndDigest()
{
    QFETCH(QByteArray, image);
    QFETCH(bool, badCell);
    constexpr quint32 offset = 0x10000;
    QTemporaryDir dir;
    const QByteArray old = randomBytes(256 * 1024, 6);
    const QString flashIn = writeFlashIn(dir, old);
    QVERIFY(!flashIn.isEmpty());
    QStringList arguments { "--flash-size", "256K", "--flash-in", flashIn };
    if (badCell) {
        // The option takes an address in the flash, so this is byte 5 of the image, the one the
        // test flips in its expectation below.
        arguments << "--bad-byte" << QString::number(offset + 5);
    }
    Rig rig = start(Chip::Esp32, arguments);
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.prepare(Chip::Esp32));

    const QByteArray stream = qCompress(image, 9).mid(4);  // the zlib stream behind Qt's length prefix
    // Rounded up to whole blocks. The empty image leaves an empty stream, so this is 0, the loop
    // sends nothing, and the digest is that of no bytes.
    const quint32 blocks = static_cast<quint32>((stream.size() + kBlock - 1) / kBlock);
    QCOMPARE(rig.command(kFlashDeflBegin, words({ quint32(image.size()), blocks, kBlock, offset })).status, quint8(0));
    for (quint32 sequence = 0; sequence < blocks; ++sequence) {
        const QByteArray block = stream.mid(static_cast<int>(sequence * kBlock), kBlock);
        const Response response
            = rig.command(kFlashDeflData, words({ quint32(block.size()), sequence, 0, 0 }) + block, checksumOf(block));
        // The bad cell does not show here: compressed blocks are acknowledged even in that row,
        // and only the digest read from the flash gives it away.
        QCOMPARE(response.status, quint8(0));
    }

    QByteArray written = image;
    if (badCell) {
        written[5] = static_cast<char>(written[5] ^ 0x01);
    }
    // In flash once the last block is acknowledged: 32 lowercase hexadecimal
    // digits between the value and the four status bytes.
    const QList<QByteArray> frames
        = slipFrames(rig.exchange(kSpiFlashMd5, words({ offset, quint32(image.size()), 0, 0 })));
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames[0].size(), 8 + 32 + 4);
    // The low byte of the size field: 32 digits and four status bytes.
    QCOMPARE(quint8(frames[0][2]), quint8(36));
    QCOMPARE(frames[0].mid(8, 32), QCryptographicHash::hash(written, QCryptographicHash::Md5).toHex());
    QCOMPARE(frames[0].mid(40), QByteArray(4, '\0'));

    QVERIFY(rig.finish());
    // The sectors the uncompressed size touches erased, the rest as it was,
    // but for the rest of the ROM's 32 KiB inflate buffer after the image:
    // programmed unerased with the buffer's stale bytes, 0x00 on a fresh ROM,
    // once a stream has ended (Qt makes none for no bytes).
    const int erasedEnd = (offset + image.size() + kSector - 1) / kSector * kSector;
    // The image is taken to end inside a 32 KiB buffer, and this is that buffer's end. For 20000
    // bytes it is 0x10000 + 32768 = 98304, so zeros follow the image for 12768 bytes, well beyond
    // the erased sectors.
    const int bufferEnd = offset + (image.size() / kInflateBuffer + 1) * kInflateBuffer;
    QByteArray expected = old;
    expected.replace(offset, erasedEnd - offset, QByteArray(erasedEnd - offset, char(0xFF)));
    expected.replace(offset, written.size(), written);
    if (blocks > 0) {
        // Comes last because the zeros overwrite part of the erased sectors as well as old
        // contents behind them. Zero can be programmed over anything, so the result does not
        // depend on what was there.
        expected.replace(offset + image.size(), bufferEnd - offset - image.size(),
            QByteArray(bufferEnd - offset - image.size(), '\0'));
    }
    QCOMPARE(rig.sim->flashImage(), expected);
}

void TestRomSim::brokenStreamIsRefused()
{
    Rig rig = start(Chip::Esp32);
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.synchronise());
    QVERIFY(rig.attach());
    const QByteArray stream = qCompress(QByteArray(5000, 'a')).mid(4);
    // The two bytes kept are the zlib header, so the stream starts out valid and fails in its
    // data: 0xFF opens a deflate block with the reserved type 3. With the 40 bytes behind it the
    // block is 42 long, as the log line says.
    const QByteArray broken = stream.left(2) + QByteArray(40, char(0xFF));
    QCOMPARE(rig.command(kFlashDeflBegin, words({ 5000, 1, kBlock, 0 })).status, quint8(0));
    const Response response
        = rig.command(kFlashDeflData, words({ quint32(broken.size()), 0, 0, 0 }) + broken, checksumOf(broken));
    QCOMPARE(response.status, quint8(1));
    QCOMPARE(response.error, quint8(0x0B));
    QVERIFY(rig.finish());
    QCOMPARE(rig.sim->commandLog().last(), QString("FLASH_DEFL_DATA seq=0 len=42 error=0x0b"));
}

// Each row breaks one rule and keeps the others, so the error can only come from that one. Where
// sizeField is -1 the size field is not tampered with; the row with 16 announces just the four
// words and leaves out the block, and the log then shows 1040 bytes of data, 16 + 1024.
void TestRomSim::flashDataIsRejected_data()
{
    QTest::addColumn<bool>("begin");
    QTest::addColumn<quint32>("blockSize");  // as FLASH_BEGIN announces it
    QTest::addColumn<quint32>("sequence");
    QTest::addColumn<quint32>("length");
    QTest::addColumn<bool>("badChecksum");
    QTest::addColumn<int>("sizeField");
    QTest::addColumn<quint8>("error");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("wrong checksum") << true << kBlock << 0u << kBlock << true << -1 << quint8(0x07)
                                    << "FLASH_DATA seq=0 len=1024 error=0x07";
    QTest::newRow("block out of sequence")
        << true << kBlock << 1u << kBlock << false << -1 << quint8(0x05) << "FLASH_DATA seq=1 len=1024 error=0x05";
    QTest::newRow("no flash begin") << false << kBlock << 0u << kBlock << false << -1 << quint8(0x05)
                                    << "FLASH_DATA seq=0 len=1024 error=0x05";
    QTest::newRow("size field without the block") << true << kBlock << 0u << kBlock << false << 16 << quint8(0x05)
                                                  << "FLASH_DATA seq=0 len=1024 sizefield=16 datasize=1040 error=0x05";
    // The announced block size is 2048 as well, so the length agrees with FLASH_BEGIN and only the
    // ROM's own limit can refuse it.
    QTest::newRow("block longer than the ROM's 0x400") << true << 2 * kBlock << 0u << 2 * kBlock << false << -1
                                                       << quint8(0x05) << "FLASH_DATA seq=0 len=2048 error=0x05";
    QTest::newRow("block longer than the announced block size")
        << true << kBlock / 2 << 0u << kBlock << false << -1 << quint8(0x05) << "FLASH_DATA seq=0 len=1024 error=0x05";
}

void TestRomSim::flashDataIsRejected()
{
    QFETCH(bool, begin);
    QFETCH(quint32, blockSize);
    QFETCH(quint32, sequence);
    QFETCH(quint32, length);
    QFETCH(bool, badChecksum);
    QFETCH(int, sizeField);
    QFETCH(quint8, error);
    QFETCH(QString, logLine);
    Rig rig = start(Chip::Esp32, { "--flash-size", "64K" });
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.synchronise());
    QVERIFY(rig.attach());
    if (begin) {
        // Two blocks are announced in every row, so the block with sequence 1 is refused for
        // coming first and not for lying outside the region.
        QCOMPARE(rig.command(kFlashBegin, words({ 2 * kBlock, 2, blockSize, 0 })).status, quint8(0));
    }

    // blockOf() is 1024 bytes long; this pads it with the same letter to the row's 2048 and leaves
    // it alone for 1024.
    const QByteArray block = blockOf('x').leftJustified(length, 'x');
    const QByteArray data = words({ length, sequence, 0, 0 }) + block;
    // Sent by hand because command() has no parameter for the size field. Flipping the lowest bit
    // is enough to make the checksum wrong.
    rig.line->sendRequest(kFlashData, data, checksumOf(block) ^ (badChecksum ? 1 : 0), sizeField);
    const QList<QByteArray> frames = slipFrames(rig.line->receive(1, kAnswerWaitMs));
    QCOMPARE(frames.size(), 1);
    const Response response = parse(frames[0]);
    QCOMPARE(response.opcode, kFlashData);
    QCOMPARE(response.status, quint8(1));
    QCOMPARE(response.error, error);

    QVERIFY(rig.finish());
    // Without --flash-in the flash starts out erased, so any byte other than 0xFF would come from
    // the refused block.
    QCOMPARE(rig.sim->flashImage(), QByteArray(64 * 1024, char(0xFF)));
    QCOMPARE(rig.sim->commandLog().last(), logLine);
}

void TestRomSim::blocksFollowOneAnother_data()
{
    QTest::addColumn<Chip>("chip");
    QTest::newRow("ESP32") << Chip::Esp32;
    QTest::newRow("ESP32-C3") << Chip::Esp32C3;
}

void TestRomSim::blocksFollowOneAnother()
{
    QFETCH(Chip, chip);
    Rig rig = start(chip, { "--flash-size", "64K" });
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.prepare(chip));
    // The ESP32-C3 requires the fifth word, the encryption flag, while the ESP32 refuses a
    // FLASH_BEGIN that has it.
    const QByteArray encryption = chip == Chip::Esp32 ? QByteArray() : words({ 0 });
    QCOMPARE(rig.command(kFlashBegin, words({ kBlock, 1, kBlock, 0x1000 }) + encryption).status, quint8(0));

    // A block that fails its checksum takes its number, not its place: sent
    // again under that number it is out of sequence, and the next one goes
    // where it would have gone.
    const QByteArray failed(kBlock, char(0xE5));
    // The checksum is spoiled on purpose, so command() is called directly; writeBlock() would
    // compute the right one.
    QCOMPARE(rig.command(kFlashData, words({ kBlock, 0, 0, 0 }) + failed, checksumOf(failed) ^ 1).error, quint8(0x07));
    QCOMPARE(rig.writeBlock(0, failed).error, quint8(0x05));
    // Each block goes right after the last, a short one too, and past the
    // announced size as far as the flash reaches.
    const QByteArray half(kBlock / 2, char(0xB2));
    const QByteArray beyond(kBlock, char(0xC3));
    QCOMPARE(rig.writeBlock(1, half).status, quint8(0));
    QCOMPARE(rig.writeBlock(2, beyond).status, quint8(0));

    QVERIFY(rig.finish());
    // The half block lies at 0x1000 to 0x1200 and the full one directly behind it up to 0x1600;
    // the last 512 bytes compared are still erased. None of the failed block's 0xE5 may appear.
    QCOMPARE(rig.sim->flashImage().mid(0x1000, 2 * kBlock), half + beyond + QByteArray(kBlock / 2, char(0xFF)));
}

void TestRomSim::baudChangeSwitchesTheLine()
{
    Rig rig = start(Chip::Esp32);
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.synchronise());

    // Answered at the old rate; from then on the ROM only understands the new one.
    QCOMPARE(rig.command(kChangeBaudrate, words({ 460800, 0 })).status, quint8(0));
    // The host is still at 115200 here, the chip already at 460800. The request is lost as a
    // GARBLED line in the log and does no harm to the one after it.
    rig.line->sendRequest(kSpiAttach, words({ 0, 0 }));
    QVERIFY(rig.line->receive(1, kSilenceWaitMs).isEmpty());
    QVERIFY(rig.line->setRate(460800));
    QCOMPARE(rig.command(kSpiAttach, words({ 0, 0 })).status, quint8(0));

    QVERIFY(rig.finish());
    QCOMPARE(rig.sim->commandLog(),
        (QStringList { "SYNC", "CHANGE_BAUDRATE 460800", "GARBLED host=115200 chip=460800", "SPI_ATTACH" }));
}

void TestRomSim::baudRateOfZeroLeavesTheChipDeaf_data()
{
    QTest::addColumn<Chip>("chip");
    QTest::addColumn<int>("answers");
    QTest::newRow("ESP32: its ROM stops unanswered") << Chip::Esp32 << 0;
    QTest::newRow("ESP32-C3: its ROM answers first") << Chip::Esp32C3 << 1;
}

void TestRomSim::baudRateOfZeroLeavesTheChipDeaf()
{
    QFETCH(Chip, chip);
    QFETCH(int, answers);
    Rig rig = start(chip);
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.synchronise());

    rig.line->sendRequest(kChangeBaudrate, words({ 0, 0 }));
    // Reads for a fixed time instead of waiting for a frame, since the expected number may be none
    // and a second frame would be wrong too.
    QCOMPARE(slipFrames(rig.line->readFor(kSilenceWaitMs)).size(), answers);
    // The chip that answered the change is now as deaf as the one that did not; both log this
    // request as ignored.
    rig.line->sendRequest(kReadReg, words({ 0x40001000 }));
    QVERIFY(rig.line->receive(1, kSilenceWaitMs).isEmpty());

    QVERIFY(rig.finish());
    QCOMPARE(rig.sim->commandLog(), (QStringList { "SYNC", "CHANGE_BAUDRATE 0", "READ_REG 0x40001000 ignored" }));
}

// Sends four kinds of broken input in a row and then a proper SYNC. Each has to cost exactly one
// log line and leave the decoder ready for the next frame.
void TestRomSim::malformedInputIsSurvived()
{
    Rig rig = start(Chip::Esp8266);
    QVERIFY(rig.line->isOpen());

    QVERIFY(rig.line->send(QByteArray("\x00\x08", 2) + QByteArray(1, char(0xC0))));  // too short for a header
    QVERIFY(rig.line->send(slipFrame(QByteArray(1, char(0x01)) + QByteArray(7, char(0)))));  // not a request
    QVERIFY(rig.line->send(QByteArray("\xC0\x00\x08\xDB\x41\xC0", 6)));  // bad escape
    // The size field has 16 bits, so the longest possible request is 8 + 65535 bytes before
    // escaping; 70000 is past that.
    QVERIFY(rig.line->send(slipFrame(QByteArray(70000, char(0x11)))));  // oversize
    QVERIFY(rig.synchronise());

    QVERIFY(rig.finish());
    QCOMPARE(rig.sim->commandLog(),
        (QStringList { "MALFORMED reason=short bytes=2", "MALFORMED reason=direction bytes=8",
            "MALFORMED reason=escape", "MALFORMED reason=oversize", "SYNC" }));
}

void TestRomSim::syncFromIgnoresEarlierSyncs()
{
    Rig rig = start(Chip::Esp8266, { "--sync-from", "3" });
    QVERIFY(rig.line->isOpen());

    // The first two attempts must bring nothing at all; the third, made by synchronise(), has to
    // bring all eight answers.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        rig.line->sendRequest(kSync, syncData());
        QVERIFY(rig.line->receive(1, kSilenceWaitMs).isEmpty());
    }
    QVERIFY(rig.synchronise());

    QVERIFY(rig.finish());
    QCOMPARE(rig.sim->commandLog(), (QStringList { "SYNC ignored", "SYNC ignored", "SYNC" }));
}

void TestRomSim::failAtFailsTheChosenBlock()
{
    // The number behind flash_data is the block's sequence number, so 1 is the second block sent.
    // The value behind the equals sign becomes the error byte.
    Rig rig = start(Chip::Esp32, { "--flash-size", "64K", "--fail-at", "flash_data:1=0x08" });
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.synchronise());
    QVERIFY(rig.attach());

    const QByteArray block = blockOf('z');
    QCOMPARE(rig.command(kFlashBegin, words({ 2 * kBlock, 2, kBlock, 0 })).status, quint8(0));
    QCOMPARE(rig.command(kFlashData, words({ kBlock, 0, 0, 0 }) + block, checksumOf(block)).status, quint8(0));
    const Response failed = rig.command(kFlashData, words({ kBlock, 1, 0, 0 }) + block, checksumOf(block));
    QCOMPARE(failed.status, quint8(1));
    QCOMPARE(failed.error, quint8(0x08));

    QVERIFY(rig.finish());
    // The block was sound and its checksum right, yet nothing of it may be written: a failure
    // ordered this way comes before the flash is touched.
    QCOMPARE(rig.sim->flashImage().left(2 * kBlock), block + QByteArray(kBlock, char(0xFF)));
    QCOMPARE(rig.sim->commandLog().last(), QString("FLASH_DATA seq=1 len=1024 error=0x08"));
}

void TestRomSim::dropAndStaleResponses()
{
    // The first SYNC gets no answer at all. The second is answered in full, and two more SYNC
    // answers stay behind to arrive ahead of the next command's.
    Rig rig = start(Chip::Esp8266, { "--drop-response", "sync:1", "--stale-responses", "2" });
    QVERIFY(rig.line->isOpen());

    rig.line->sendRequest(kSync, syncData());
    QVERIFY(rig.line->receive(1, kSilenceWaitMs).isEmpty());
    QVERIFY(rig.synchronise());
    // Three frames: the two stale ones and the real answer. A host that took the first frame for
    // its answer would read the wrong opcode.
    const QList<QByteArray> frames = slipFrames(rig.exchange(kReadReg, words({ 0x40001000 }), 3));
    QCOMPARE(frames.size(), 3);
    QCOMPARE(parse(frames[0]).opcode, kSync);
    QCOMPARE(parse(frames[1]).opcode, kSync);
    QCOMPARE(parse(frames[2]).opcode, kReadReg);

    QVERIFY(rig.finish());
    QCOMPARE(rig.sim->commandLog(), (QStringList { "SYNC dropped", "SYNC", "READ_REG 0x40001000" }));
}

void TestRomSim::corruptResponse_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("invalid escape") << "escape";
    QTest::newRow("wrong direction") << "direction";
    QTest::newRow("one byte long") << "long";
    QTest::newRow("one byte short") << "short";
}

// Only the first of the eight answers is spoiled; the second is checked to be whole, so a host can
// recover within the same SYNC.
void TestRomSim::corruptResponse()
{
    QFETCH(QString, kind);
    Rig rig = start(Chip::Esp32, { "--corrupt-response", "sync:1=" + kind });
    QVERIFY(rig.line->isOpen());

    const QList<QByteArray> frames = slipFrames(rig.exchange(kSync, syncData(), kSyncAnswers));
    QCOMPARE(frames.size(), kSyncAnswers);
    const QByteArray& spoiled = frames[0];
    if (kind == "escape") {
        // slipFrames() leaves an escape it cannot resolve as it is, so the two bytes can still be
        // found in the frame.
        QVERIFY(spoiled.contains("\xDB\x41"));
    } else if (kind == "direction") {
        QCOMPARE(spoiled[0], char(0x00));
    } else {
        // 13 bytes or 11, where a proper ESP32 answer has 12.
        QCOMPARE(spoiled.size(), responseLength(Chip::Esp32) + (kind == "long" ? 1 : -1));
    }
    QCOMPARE(parse(frames[1]).length, responseLength(Chip::Esp32));
    QCOMPARE(parse(frames[1]).direction, quint8(0x01));

    QVERIFY(rig.finish());
    QCOMPARE(rig.sim->commandLog(), QStringList { "SYNC corrupted" });
}

void TestRomSim::bootTextAndGarbage()
{
    Rig rig = start(Chip::Esp8266, { "--boot-text", "--garbage", "5" });
    QVERIFY(rig.line->isOpen());

    // The 74880-baud boot message, read at 115200: something arrives, but not the text.
    const QByteArray boot = rig.line->readFor(kSilenceWaitMs);
    QVERIFY(!boot.isEmpty());
    QVERIFY(!boot.contains("rst cause"));

    rig.line->sendRequest(kSync, syncData());
    const QByteArray raw = rig.line->receive(kSyncAnswers, kAnswerWaitMs);
    const QList<QByteArray> pieces = slipFrames(raw);
    // The garbage has no END of its own, but the next frame begins with one, so it is split off as
    // a piece: eight of garbage and eight answers.
    QCOMPARE(pieces.size(), 2 * kSyncAnswers);  // garbage before every frame
    QVERIFY(pieces[0].size() > 5);  // the first also behind boot junk
    // The answers are the odd pieces. The garbage ahead of the next answer follows each of them,
    // except behind the last, piece 15, where there is none to look at.
    for (int i = 1; i < pieces.size(); i += 2) {
        QCOMPARE(parse(pieces[i]).opcode, kSync);
        if (i + 1 < pieces.size()) {
            QCOMPARE(pieces[i + 1].size(), 5);
        }
    }
    QVERIFY(rig.finish());
}

// Each row names a text that must be readable at the host's rate and one that must not be. The
// second matters as much as the first: it tells download mode from a boot out of flash, and the
// ROM's output from the firmware's.
void TestRomSim::bootTextIsTheChips_data()
{
    QTest::addColumn<Chip>("chip");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<quint32>("hostRate");
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<QByteArray>("notShown");

    const QByteArray esp8266Download = "ets Jan  8 2013,rst cause:2, boot mode:(1,7)\r\n";
    const QByteArray esp32Download
        = "rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\nwaiting for download\r\n";
    QTest::newRow("ESP8266 download mode, read at 74880")
        << Chip::Esp8266 << QStringList { "--boot-text" } << 74880u << esp8266Download << QByteArray("load ");
    QTest::newRow("ESP32 download mode") << Chip::Esp32 << QStringList { "--boot-text" } << 115200u << esp32Download
                                         << QByteArray("SPI_FAST_FLASH_BOOT");
    QTest::newRow("ESP8266 with IO0 high boots from flash, read at 74880")
        << Chip::Esp8266 << QStringList { "--io0-not-wired" } << 74880u
        << QByteArray("rst cause:2, boot mode:(3,7)\r\n") << QByteArray("(1,7)");
    // The firmware talks at its own rate: readable where the ROM's text is not.
    QTest::newRow("ESP8266 with IO0 high: the firmware's lines at 115200")
        << Chip::Esp8266 << QStringList { "--io0-not-wired" } << 115200u << QByteArray("firmware started\r\n")
        << QByteArray("boot mode");
    QTest::newRow("ESP32 with IO0 high boots from flash")
        << Chip::Esp32 << QStringList { "--io0-not-wired" } << 115200u
        << QByteArray("rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n") << QByteArray("waiting");
    QTest::newRow("ESP8266 without TX still prints its download mode")
        << Chip::Esp8266 << QStringList { "--tx-not-wired" } << 74880u << esp8266Download << QByteArray("load ");
    QTest::newRow("ESP32 without TX still prints its download mode")
        << Chip::Esp32 << QStringList { "--tx-not-wired" } << 115200u << esp32Download
        << QByteArray("SPI_FAST_FLASH_BOOT");
    // 74880 baud meant on a 26 MHz crystal is 115200 on a 40 MHz one.
    QTest::newRow("ESP8266 on a 40 MHz crystal: the boot text at 115200")
        << Chip::Esp8266 << QStringList { "--wrong-crystal" } << 115200u << esp8266Download << QByteArray();
    QTest::newRow("ESP8266 on a 40 MHz crystal: garbage at 74880")
        << Chip::Esp8266 << QStringList { "--wrong-crystal" } << 74880u << QByteArray() << QByteArray("rst cause");
    // Chips without a value of their own in the column are chosen by an extra --chip among the
    // arguments, which then decides over the one given to start().
    QTest::newRow("ESP32-C3 download mode")
        << Chip::Esp32 << QStringList { "--boot-text", "--chip", "esp32c3" } << 115200u
        << QByteArray("ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\n"
                      "rst:0x1 (POWERON),boot:0x4 (DOWNLOAD(USB/UART0/1))\r\nwaiting for download\r\n")
        << QByteArray("SPI_FAST_FLASH_BOOT");
    QTest::newRow("ESP32-S3 with its boot pin high boots from flash")
        << Chip::Esp32 << QStringList { "--io0-not-wired", "--chip", "esp32s3" } << 115200u
        << QByteArray(
               "ESP-ROM:esp32s3-20210327\r\nBuild:Mar 27 2021\r\nrst:0x1 (POWERON),boot:0x8 (SPI_FAST_FLASH_BOOT)")
        << QByteArray("waiting for download");
}

void TestRomSim::bootTextIsTheChips()
{
    QFETCH(Chip, chip);
    QFETCH(QStringList, arguments);
    QFETCH(quint32, hostRate);
    QFETCH(QByteArray, shown);
    QFETCH(QByteArray, notShown);
    // Needs --keep-running because the port is closed and opened again while the same simulator
    // goes on.
    Rig rig = start(chip, arguments + QStringList { "--keep-running" }, hostRate);
    QVERIFY(rig.line->isOpen());

    // Every opening of the port is a reset, and every reset prints the text.
    for (int reset = 0; reset < 2; ++reset) {
        const QByteArray text = rig.line->readFor(kSilenceWaitMs);
        QVERIFY(!text.isEmpty());
        QVERIFY2(text.contains(shown), text.toHex(' ').constData());
        // QByteArray::contains() finds an empty array in any text, so a row without a forbidden
        // text has to skip this check. For the same reason an empty text in the other column
        // passes by itself.
        if (!notShown.isEmpty()) {
            QVERIFY(!text.contains(notShown));
        }
        rig.line->close();
        // The output keeps growing over both rounds, so it is the number of totals that tells
        // whether this closing has been seen; just finding the text would be satisfied by the
        // first round's.
        QTRY_VERIFY(rig.sim->standardError().count("line totals") == reset + 1);
        rig.line = std::make_unique<HostLine>(rig.sim->linkPath(), hostRate);
        QVERIFY(rig.line->isOpen());
    }
}

void TestRomSim::connectionFaultsNeverSync_data()
{
    QTest::addColumn<Chip>("chip");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("answersArrive");
    QTest::addColumn<QStringList>("log");

    // One line for each of the test's three attempts; a change to that loop has to be made here as
    // well.
    const QStringList ignored { "SYNC ignored", "SYNC ignored", "SYNC ignored" };
    QTest::newRow("ESP8266 with IO0 high: the firmware ignores syncs")
        << Chip::Esp8266 << "--io0-not-wired" << false << ignored;
    QTest::newRow("ESP32 with IO0 high: the firmware ignores syncs")
        << Chip::Esp32 << "--io0-not-wired" << false << ignored;
    // The log stays empty because not even the request arrives, whereas a chip running its
    // firmware receives the SYNC and ignores it.
    QTest::newRow("without TX nothing reaches the chip") << Chip::Esp32 << "--tx-not-wired" << false << QStringList();
    QTest::newRow("on a 40 MHz crystal the answers arrive spoiled")
        << Chip::Esp8266 << "--wrong-crystal" << true << (QStringList { "SYNC", "SYNC", "SYNC" });
}

void TestRomSim::connectionFaultsNeverSync()
{
    QFETCH(Chip, chip);
    QFETCH(QString, fault);
    QFETCH(bool, answersArrive);
    QFETCH(QStringList, log);
    Rig rig = start(chip, { fault });
    QVERIFY(rig.line->isOpen());
    // Read away first, or it would be counted as an answer in the rows that expect none.
    rig.line->readFor(kSilenceWaitMs);  // the boot text

    QByteArray answers;
    for (int attempt = 0; attempt < 3; ++attempt) {
        rig.line->sendRequest(kSync, syncData());
        answers += rig.line->receive(kSyncAnswers, kSilenceWaitMs);
    }
    QCOMPARE(!answers.isEmpty(), answersArrive);
    // Spoiled bytes may still split into pieces that look like frames. Each has to differ from a
    // true SYNC answer in at least one of length, direction and opcode, the marks a host can go
    // by.
    for (const QByteArray& frame : slipFrames(answers)) {
        const Response response = parse(frame);
        QVERIFY(response.length != responseLength(chip) || response.direction != 0x01 || response.opcode != kSync);
    }

    QVERIFY(rig.finish());
    QCOMPARE(rig.sim->commandLog(), log);
}

void TestRomSim::macIsReadFromTheEfuses_data()
{
    QTest::addColumn<Chip>("chip");
    QTest::addColumn<QString>("mac");
    QTest::addColumn<QString>("expected");

    QTest::newRow("ESP8266 default: Espressif's first OUI, by its index")
        << Chip::Esp8266 << QString() << "18:FE:34:A1:B2:C3";
    QTest::newRow("ESP8266: Espressif's second OUI, by its index") << Chip::Esp8266 << "ac:d0:74:01:02:03"
                                                                   << "AC:D0:74:01:02:03";
    QTest::newRow("ESP8266: an OUI written out") << Chip::Esp8266 << "24:62:AB:00:FF:10"
                                                 << "24:62:AB:00:FF:10";
    QTest::newRow("ESP32 default") << Chip::Esp32 << QString() << "18:FE:34:A1:B2:C3";
    QTest::newRow("ESP32 chosen") << Chip::Esp32 << "30:AE:A4:53:DC:B1"
                                  << "30:AE:A4:53:DC:B1";
}

namespace {

// CRC-8 with the reflected polynomial 0x31, as the ESP32 keeps beside its MAC.
quint8 crc8(const QByteArray& bytes)
{
    // Works from the lowest bit up, so the polynomial is used mirrored: 0x31 is 00110001, read
    // backwards 10001100, which is 0x8C.
    quint8 crc = 0;
    for (char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? quint8((crc >> 1) ^ 0x8C) : quint8(crc >> 1);
        }
    }
    return crc;
}

}  // namespace

void TestRomSim::macIsReadFromTheEfuses()
{
    QFETCH(Chip, chip);
    QFETCH(QString, mac);
    QFETCH(QString, expected);
    Rig rig = start(chip, mac.isEmpty() ? QStringList() : QStringList { "--mac", mac });
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.synchronise());
    // A refused read yields a number no row expects, so it shows up as a wrong address at the end.
    // QCOMPARE cannot be used in here, because the lambda returns a value.
    const auto readReg = [&rig](quint32 address) {
        const Response response = rig.command(kReadReg, words({ address }));
        return response.status == 0 ? response.value : 0xDEADBEEF;
    };

    QByteArray bytes;
    if (chip == Chip::Esp8266) {
        const quint32 otp0 = readReg(0x3FF00050);
        const quint32 otp1 = readReg(0x3FF00054);
        const quint32 otp3 = readReg(0x3FF0005C);
        // A zero fourth word stands for one of Espressif's OUIs, chosen by bits 16-23 of the second.
        quint32 oui = otp3;
        if (otp3 == 0) {
            const quint32 index = (otp1 >> 16) & 0xFF;
            // Only two indexes have an OUI here; without the check any other would silently be
            // read as the second.
            QVERIFY(index <= 1);
            oui = index == 0 ? 0x18FE34 : 0xACD074;
        }
        // After the three bytes of the OUI come the low half of the second word and the top byte
        // of the first. For the default address the second word ends in 0xA1B2 and the first
        // begins with 0xC3. The mask cuts each shifted value down to its one byte.
        for (quint32 value : { oui >> 16, oui >> 8, oui, otp1 >> 8, otp1, otp0 >> 24 }) {
            bytes += char(value & 0xFF);
        }
    } else {
        const quint32 low = readReg(0x3FF5A004);
        const quint32 high = readReg(0x3FF5A008);
        // For 30:AE:A4:53:DC:B1 the low half of the high word is 0x30AE and the low word is
        // 0xA453DCB1.
        for (quint32 value : { high >> 8, high, low >> 24, low >> 16, low >> 8, low }) {
            bytes += char(value & 0xFF);
        }
        // The byte above the address in the high word is its CRC, computed over the six bytes in
        // the order in which they are written.
        QCOMPARE(quint8(high >> 16), crc8(bytes));
        // CHIP_VER_REV1 set and CHIP_VER_REV2 clear: revision 1.
        QCOMPARE((readReg(0x3FF5A00C) >> 15) & 1, 1u);
        QCOMPARE((readReg(0x3FF5A014) >> 20) & 1, 0u);
    }
    QCOMPARE(QString::fromLatin1(bytes.toHex(':')).toUpper(), expected);
    QVERIFY(rig.finish());
}

// Instead of an answer the first SYNC brings a stream of bare END bytes: the line is busy, yet no
// frame ever comes of it. The next SYNC is answered as usual.
void TestRomSim::trickleKeepsTheLineBusyThenStops()
{
    constexpr int trickleMs = 200;
    Rig rig = start(Chip::Esp8266, { "--trickle", QStringLiteral("sync:1=%1").arg(trickleMs) });
    QVERIFY(rig.line->isOpen());

    rig.line->sendRequest(kSync, syncData());
    // A byte a millisecond, as long as a loaded machine lets it take; then nothing more.
    const QByteArray trickle = rig.line->readBytes(trickleMs, trickleMs + kAnswerWaitMs);
    // The exact number counts, not just the kind of byte: one for each millisecond asked for.
    QCOMPARE(trickle, QByteArray(trickleMs, char(0xC0)));
    QVERIFY(rig.line->readFor(kSilenceWaitMs).isEmpty());
    QVERIFY(rig.synchronise());

    QVERIFY(rig.finish());
    QCOMPARE(rig.sim->commandLog(), (QStringList { "SYNC trickled", "SYNC" }));
}

void TestRomSim::paceFollowsTheHostRate()
{
    constexpr quint32 rate = 9600;
    Rig rig = start(Chip::Esp8266, { "--pace" }, rate);
    QVERIFY(rig.line->isOpen());

    QElapsedTimer timer;
    timer.start();
    QVERIFY(rig.synchronise());
    // The request and the eight answers on a 10-bit-a-byte line; this is the
    // least the exchange can take, however fast the machine.
    const qint64 lineBytes = slipFrame(QByteArray(8, 0) + syncData()).size() + kSyncAnswers * (10 + 2);
    QVERIFY2(timer.elapsed() >= lineBytes * 10 * 1000 / rate, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(rig.finish());
}

void TestRomSim::esp32FlashWaitsForSpiAttach()
{
    Rig rig = start(Chip::Esp32, { "--flash-size", "64K" });
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.synchronise());

    const Response refused = rig.command(kFlashBegin, words({ kBlock, 1, kBlock, 0 }));
    QCOMPARE(refused.status, quint8(1));
    QCOMPARE(refused.error, quint8(0x06));
    QVERIFY(rig.attach());
    // The very request that was refused above, so the attachment is the only thing that can have
    // made the difference.
    QCOMPARE(rig.command(kFlashBegin, words({ kBlock, 1, kBlock, 0 })).status, quint8(0));
    QCOMPARE(rig.writeBlock(0, blockOf('a')).status, quint8(0));

    QVERIFY(rig.finish());
    QCOMPARE(rig.sim->flashImage().left(kBlock), blockOf('a'));
    QCOMPARE(
        rig.sim->commandLog().at(1), QString("FLASH_BEGIN size=1024 blocks=1 blocksize=1024 offset=0x0 error=0x06"));
}

void TestRomSim::answerTakesTheFlashTime_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<quint32>("offset");
    QTest::addColumn<quint32>("eraseSize");
    QTest::addColumn<int>("beginAtLeastMs");
    QTest::addColumn<int>("blockAtLeastMs");

    // 0x800 + 8193 bytes touch three sectors.
    QTest::newRow("erase time per sector touched")
        << QStringList { "--erase-time", "40" } << 0x800u << 8193u << 3 * 40 << 0;
    // One block is exactly a KiB and takes 150.5 ms. The timer counts whole milliseconds, so 150
    // is the bound.
    QTest::newRow("write time per KiB") << QStringList { "--write-time", "150.5" } << 0u << kBlock << 0 << 150;
    // 3 s over the 256 sectors of a MiB is a little under 12 ms each; the row asks for 11 ms over
    // 16 sectors, 176 ms in all.
    QTest::newRow("a real chip: about 3 s per MiB erased")
        << QStringList { "--real-pace" } << 0u << 64 * 1024u << 16 * 11 << 2;
    // The delay is added to the erase and does not run beside it: 40 + 200 = 240 ms.
    QTest::newRow("late answer after the erase")
        << QStringList { "--erase-time", "40", "--delay-response", "flash_begin=200" } << 0u << kBlock << 240 << 0;
}

void TestRomSim::answerTakesTheFlashTime()
{
    QFETCH(QStringList, arguments);
    QFETCH(quint32, offset);
    QFETCH(quint32, eraseSize);
    QFETCH(int, beginAtLeastMs);
    QFETCH(int, blockAtLeastMs);
    Rig rig = start(Chip::Esp8266, arguments);
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.synchronise());

    // Lower bounds only: the answer cannot come before the flash is done.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(rig.command(kFlashBegin, words({ eraseSize, 1, kBlock, offset })).status, quint8(0));
    // restart() returns the time so far and begins anew, so the second measurement covers the
    // block alone.
    QVERIFY2(timer.restart() >= beginAtLeastMs, "flash begin answered before its erase was done");
    QCOMPARE(rig.writeBlock(0, blockOf('b')).status, quint8(0));
    QVERIFY2(timer.elapsed() >= blockAtLeastMs, "flash data answered before its block was written");
    QVERIFY(rig.finish());
}

void TestRomSim::delayedAnswerArrivesLate()
{
    // The number behind flash_begin is the occurrence, so the first is answered at once and the
    // second after 1000 ms.
    Rig rig = start(Chip::Esp8266, { "--delay-response", "flash_begin:2=1000" });
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.synchronise());

    const QByteArray begin = words({ kBlock, 1, kBlock, 0 });
    QCOMPARE(rig.command(kFlashBegin, begin).status, quint8(0));
    rig.line->sendRequest(kFlashBegin, begin);
    // The delay has to outlast this wait and end within the next one: 300 < 1000 < 300 + 2000.
    // Changing any of the three times needs a look at the other two.
    QVERIFY(rig.line->receive(1, kSilenceWaitMs).isEmpty());
    const QList<QByteArray> late = slipFrames(rig.line->receive(1, kAnswerWaitMs));
    QCOMPARE(late.size(), 1);
    QCOMPARE(parse(late[0]).opcode, kFlashBegin);
    QCOMPARE(parse(late[0]).status, quint8(0));

    QVERIFY(rig.finish());
    QCOMPARE(rig.sim->commandLog(),
        (QStringList { "SYNC", "FLASH_BEGIN size=1024 blocks=1 blocksize=1024 offset=0x0",
            "FLASH_BEGIN size=1024 blocks=1 blocksize=1024 offset=0x0 delayed" }));
}

void TestRomSim::hostClosingEndsTheWait()
{
    // A minute's wait, as of a module that never answers; the simulator still
    // ends with the host, in the time finish() allows.
    Rig rig = start(Chip::Esp8266, { "--delay-response", "flash_begin=60000" });
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.synchronise());

    rig.line->sendRequest(kFlashBegin, words({ kBlock, 1, kBlock, 0 }));
    QVERIFY(rig.line->receive(1, kSilenceWaitMs).isEmpty());
    QVERIFY(rig.finish());
    // The word unanswered tells that the host went away during the delay, as against an answer
    // that was merely late.
    QCOMPARE(rig.sim->commandLog().last(),
        QString("FLASH_BEGIN size=1024 blocks=1 blocksize=1024 offset=0x0 delayed unanswered"));
}

// The detect value is what READ_REG returns at 0x40001000. The last column is the address of the
// first of two neighbouring words that hold the MAC.
void TestRomSim::newChipsIdentifyThemselves_data()
{
    QTest::addColumn<QString>("chip");
    QTest::addColumn<quint32>("detectValue");
    QTest::addColumn<int>("chipId");  // -1: the answer carries none, nor an ECO version
    QTest::addColumn<quint32>("eco");
    QTest::addColumn<quint32>("macWord");

    QTest::newRow("ESP32-S2: no chip ID") << "esp32s2" << 0x000007C6u << -1 << 0u << 0x3F41A044u;
    QTest::newRow("ESP32-S3") << "esp32s3" << 0x00000009u << 9 << 0u << 0x60007044u;
    QTest::newRow("ESP32-C3 revision 3") << "esp32c3" << 0x1B31506Fu << 5 << 3u << 0x60008844u;
    QTest::newRow("ESP32-C6") << "esp32c6" << 0x2CE0806Fu << 13 << 0u << 0x600B0844u;
}

void TestRomSim::newChipsIdentifyThemselves()
{
    QFETCH(QString, chip);
    QFETCH(quint32, detectValue);
    QFETCH(int, chipId);
    QFETCH(quint32, eco);
    QFETCH(quint32, macWord);
    Rig rig = start(Chip::Esp32, { "--chip", chip, "--mac", "24:62:AB:01:02:03" });
    QVERIFY(rig.line->isOpen());
    QVERIFY(rig.synchronise());

    const Response detect = rig.command(kReadReg, words({ 0x40001000 }));
    QCOMPARE(detect.length, 12);  // four status bytes, as on the ESP32
    QCOMPARE(detect.value, detectValue);

    // Flags, flash encryption count and seven key purposes; then chip ID and ECO version.
    const QList<QByteArray> info = slipFrames(rig.exchange(kGetSecurityInfo, QByteArray()));
    QCOMPARE(info.size(), 1);
    // 4 bytes of flags, 1 of count and 7 of purposes are 12; chip ID and ECO version add a word
    // each and make 20.
    const int body = chipId < 0 ? 12 : 20;
    QCOMPARE(info[0].size(), 8 + body + 4);
    QCOMPARE(quint8(info[0][2]), quint8(body + 4));
    QCOMPARE(info[0].mid(8 + body), QByteArray(4, '\0'));
    if (chipId >= 0) {
        QCOMPARE(readLe32(info[0], 8 + 12), quint32(chipId));
        QCOMPARE(readLe32(info[0], 8 + 16), eco);
    }

    // The factory MAC: bytes 2-5 in the first word, 0-1 in the second's low half.
    const quint32 low = rig.command(kReadReg, words({ macWord })).value;
    const quint32 high = rig.command(kReadReg, words({ macWord + 4 })).value;
    QByteArray mac;
    // For 24:62:AB:01:02:03 the first word reads 0xAB010203 and the low half of the second 0x2462.
    for (quint32 value : { high >> 8, high, low >> 24, low >> 16, low >> 8, low }) {
        mac += char(value & 0xFF);
    }
    QCOMPARE(mac.toHex(':'), QByteArray("24:62:ab:01:02:03"));

    // The ROM takes the second word of a baud change (the old rate a stub would want) and ignores it.
    QCOMPARE(rig.command(kChangeBaudrate, words({ 460800, 115200 })).status, quint8(0));
    QVERIFY(rig.finish());
}

void TestRomSim::newChipFlashesByteExact_data()
{
    QTest::addColumn<bool>("compressed");
    QTest::newRow("plain") << false;
    QTest::newRow("compressed") << true;
}

void TestRomSim::newChipFlashesByteExact()
{
    QFETCH(bool, compressed);
    constexpr quint32 offset = 0x10000;
    const QByteArray image = randomBytes(5000, 11);
    Rig rig = start(Chip::Esp32, { "--chip", "esp32c3", "--flash-size", "256K" });
    QVERIFY(rig.line->isOpen());
    // prepare() only asks whether the chip is an ESP8266, so the ESP32 stands here for the C3,
    // which has to be attached too.
    QVERIFY(rig.prepare(Chip::Esp32));

    // From here on the two rows differ only in the payload and the two opcodes. The size
    // announced, the digest and the final comparison are those of the uncompressed image in both.
    const QByteArray payload = compressed ? qCompress(image, 9).mid(4) : image;
    const quint8 begin = compressed ? kFlashDeflBegin : kFlashBegin;
    const quint8 data = compressed ? kFlashDeflData : kFlashData;
    // For the plain row 5000 bytes make five blocks, the last one 904 bytes long.
    const quint32 blocks = static_cast<quint32>((payload.size() + kBlock - 1) / kBlock);
    const QByteArray region = words({ quint32(image.size()), blocks, kBlock, offset });
    // This ROM wants the fifth word, the encryption flag.
    const Response fourWords = rig.command(begin, region);
    QCOMPARE(fourWords.status, quint8(1));
    QCOMPARE(fourWords.error, quint8(0x05));
    QCOMPARE(rig.command(begin, region + words({ 0 })).status, quint8(0));
    for (quint32 sequence = 0; sequence < blocks; ++sequence) {
        const QByteArray block = payload.mid(static_cast<int>(sequence * kBlock), kBlock);
        QCOMPARE(rig.command(data, words({ quint32(block.size()), sequence, 0, 0 }) + block, checksumOf(block)).status,
            quint8(0));
    }
    const QList<QByteArray> digest
        = slipFrames(rig.exchange(kSpiFlashMd5, words({ offset, quint32(image.size()), 0, 0 })));
    QCOMPARE(digest.size(), 1);
    QCOMPARE(digest[0].mid(8, 32), QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex());

    QVERIFY(rig.finish());
    QCOMPARE(rig.sim->flashImage().mid(offset, image.size()), image);
    // Only the accepted FLASH_BEGIN matches: the number of blocks is that of the payload, and
    // encrypted=0 is the fifth word that the refused one lacked.
    QVERIFY(rig.sim->commandLog().contains(QString(compressed ? "FLASH_DEFL_BEGIN" : "FLASH_BEGIN")
        + " size=5000 blocks=" + QString::number(blocks) + " blocksize=1024 offset=0x10000 encrypted=0"));
}

// The rows that are taken carry the fifth word where the chip wants one; without it the plain
// write would be refused for its length and prove nothing about the secure mode.
void TestRomSim::secureDownloadRefuses_data()
{
    QTest::addColumn<quint8>("opcode");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("refused");

    QTest::newRow("READ_REG, even of the chip-detect register") << kReadReg << words({ 0x40001000 }) << true;
    QTest::newRow("WRITE_REG") << kWriteReg << words({ 0x60008000, 0, 0xFFFFFFFF, 0 }) << true;
    QTest::newRow("SPI_FLASH_MD5") << kSpiFlashMd5 << words({ 0, kBlock, 0, 0 }) << true;
    QTest::newRow("a compressed write") << kFlashDeflBegin << words({ kBlock, 1, kBlock, 0, 0 }) << true;
    QTest::newRow("GET_SECURITY_INFO is taken") << kGetSecurityInfo << QByteArray() << false;
    QTest::newRow("a plain write is taken") << kFlashBegin << words({ kBlock, 1, kBlock, 0, 0 }) << false;
    QTest::newRow("a baud change is taken") << kChangeBaudrate << words({ 115200, 0 }) << false;
}

void TestRomSim::secureDownloadRefuses()
{
    QFETCH(quint8, opcode);
    QFETCH(QByteArray, data);
    QFETCH(bool, refused);
    Rig rig = start(Chip::Esp32, { "--chip", "esp32s3", "--secure-download", "--flash-size", "64K" });
    QVERIFY(rig.line->isOpen());
    // The attachment also matters to the refusals. They repeat the last answer, and after
    // SPI_ATTACH that is a single frame, whereas directly after a SYNC eight would come and
    // command() would reject them.
    QVERIFY(rig.prepare(Chip::Esp32));

    // Refused as a command the ROM does not know: under the last answer's
    // opcode and value (SPI_ATTACH's, SYNC's first word).
    const Response response = rig.command(opcode, data);
    QCOMPARE(response.opcode, refused ? kSpiAttach : opcode);
    QCOMPARE(response.status, quint8(refused ? 1 : 0));
    if (refused) {
        QCOMPARE(response.error, quint8(0x05));
        QCOMPARE(response.value, 0x20120707u);
    }
    QVERIFY(rig.finish());
}

// Follows the chip through three disappearances of its USB port. The log is read while the
// simulator runs, as its lines are the only sign of when the port has gone.
void TestRomSim::usbSerialPortComesBack()
{
    Rig rig = start(Chip::Esp32, { "--chip", "esp32c3", "--usb-serial", "--boot-text", "--keep-running" });
    QVERIFY(rig.line->isOpen());
    const QString link = rig.sim->linkPath();
    // Opening the port stands for the host's reset: the USB device goes, and
    // comes back with the chip in download mode.
    const auto reconnect = [&rig, &link](int reenumerations) {
        // The argument is the total since the start, not the number of new ones, so the calls have
        // to count up.
        QTRY_COMPARE(rig.sim->commandLog().filter("USB_REENUMERATION").size(), reenumerations);
        rig.line->close();
        // The link may not be back yet at the first try, so every round of the macro makes a new
        // HostLine until one opens.
        QTRY_VERIFY((rig.line = std::make_unique<HostLine>(link))->isOpen());
    };
    // The boot text leaves a few junk bytes ahead of the first answer frame.
    const auto synchroniseBehindBootText = [&rig]() {
        rig.line->sendRequest(kSync, syncData());
        // The junk forms one piece of its own ahead of the eight answers, so nine are asked for
        // and nine expected.
        return slipFrames(rig.line->receive(kSyncAnswers + 1, kAnswerWaitMs)).size() == kSyncAnswers + 1;
    };
    reconnect(1);
    QVERIFY(rig.line->readFor(kSilenceWaitMs).contains("rst:0x15 (USB_UART_CHIP_RESET),boot:0x5"));
    QVERIFY(synchroniseBehindBootText());
    QVERIFY(rig.attach());

    // Leaving the loader restarts the chip: the answer arrives (a failure, as
    // no write was begun), then the port goes again.
    QCOMPARE(rig.command(kFlashEnd, words({ 1 })).opcode, kFlashEnd);
    reconnect(2);
    // The chip runs its firmware now: this open is the host's reset again.
    reconnect(3);
    rig.line->readFor(kSilenceWaitMs);
    QVERIFY(synchroniseBehindBootText());

    rig.line->close();
    // The second entry for the port says firmware, the third download: leaving the loader starts
    // the firmware, and opening the port afterwards resets the chip into its loader once more.
    QCOMPARE(rig.sim->commandLog(),
        (QStringList { "USB_REENUMERATION download", "SYNC", "SPI_ATTACH", "FLASH_END flag=1 error=0x06",
            "LOADER_END run", "USB_REENUMERATION firmware", "USB_REENUMERATION download", "SYNC" }));
}

// Each row is one bad argument, or one that does not suit the chip, with a piece of the message
// that has to name the reason.
void TestRomSim::badValuesAreRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QString invalid = "invalid value";
    QTest::newRow("more than three decimals") << QStringList { "--erase-time", "11.7001" } << invalid;
    QTest::newRow("no digits after the point") << QStringList { "--write-time", "3." } << invalid;
    QTest::newRow("negative") << QStringList { "--erase-time", "-1" } << invalid;
    QTest::newRow("beyond ten minutes") << QStringList { "--erase-time", "600001" } << invalid;
    QTest::newRow("delay without a time") << QStringList { "--delay-response", "flash_begin" } << invalid;
    QTest::newRow("delay of an unknown command") << QStringList { "--delay-response", "erase=10" } << invalid;
    QTest::newRow("MAC of five bytes") << QStringList { "--mac", "AA:BB:CC:DD:EE" } << invalid;
    QTest::newRow("MAC with a non-hex digit") << QStringList { "--mac", "AA:BB:CC:DD:EE:FG" } << invalid;
    QTest::newRow("MAC without colons") << QStringList { "--mac", "AA-BB-CC-DD-EE-FF" } << invalid;
    QTest::newRow("a 40 MHz crystal on an ESP32") << QStringList { "--wrong-crystal" } << "ESP8266 only";
    QTest::newRow("an unknown chip") << QStringList { "--chip", "esp32p4" } << invalid;
    QTest::newRow("USB on a chip without USB Serial/JTAG")
        << QStringList { "--chip", "esp32s2", "--usb-serial" } << "no USB Serial/JTAG";
    QTest::newRow("secure download on the ESP32") << QStringList { "--secure-download" } << "ESP32-S2 and later";
}

void TestRomSim::badValuesAreRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QProcess process;
    // Started directly, because here the exit code and the message of a program that ends at once
    // are what counts. The ESP32 is named first and the row's arguments after it, so a row can put
    // another chip in its place. The path comes from the environment; without it nothing starts
    // and the next check fails.
    process.start(qEnvironmentVariable("ORVANTA_ROMSIM"), QStringList { "--chip", "esp32" } + arguments);
    QVERIFY(process.waitForFinished(RomSimProcess::kExitTimeoutMs));
    QCOMPARE(process.exitCode(), 2);
    // The exit code alone would be the same for every bad argument; the text makes sure that it
    // was refused for the reason the row is about.
    QVERIFY(QString::fromUtf8(process.readAllStandardError()).contains(message));
}

// A main() with a QCoreApplication only, so the tests run without a display. The moc include
// behind it is needed because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestRomSim)
#include "tst_romsim.moc"
