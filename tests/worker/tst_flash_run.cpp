// The run on a recording port: whatever the road, once the port is open the
// module is reset into its firmware once and the port closed once, last.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>

#include "flash_run.h"
#include "loader_rig.h"

namespace {

// serial_reset_run as the line stand-in records it.
const std::vector<std::string> kResetIntoFirmware { "dtr 0", "rts 1", "sleep 5", "rts 0" };

// Counts the places where pattern appears as an unbroken run inside events; one foreign event
// between two of its entries and that place no longer matches. The callers compare the result with
// an exact number, so a repeated reset fails the test just as a missing one does.
int occurrences(const std::vector<std::string>& events, const std::vector<std::string>& pattern)
{
    int found = 0;
    // The search resumes one event after the start of a match, not after its end, so overlapping
    // matches would be counted too. kResetIntoFirmware holds "dtr 0" at its start alone, so two of
    // its matches cannot overlap. The increment is reached after a match only, when at still
    // points to an event.
    for (auto at = events.begin(); (at = std::search(at, events.end(), pattern.begin(), pattern.end())) != events.end();
         ++at) {
        ++found;
    }
    return found;
}

// The status texts and the run's steps, in the order they came.
struct RecordingObserver final : QuietObserver {
    void sendmsg(const std::string& text) override { events << QString::fromStdString(text); }
    void connected() override { events << "connected"; }
    // Leaves "image 0 app.bin" style entries. Together with image_done this shows how far an image
    // got: a start without its "done" means the run ended inside that image.
    void image_started(size_t index, const ImagePlanStep& step) override
    {
        events << QStringLiteral("image %1 %2").arg(index).arg(QString::fromStdString(step.file));
    }
    void image_done(size_t index) override { events << QStringLiteral("done %1").arg(index); }

    QStringList events;
};

}  // namespace

// QFETCH and addColumn need the enums known to the Qt meta-type system. The macro specialises a Qt
// template, so it has to stand outside the anonymous namespace and before the first use in a data
// function.
Q_DECLARE_METATYPE(RunOutcome)
Q_DECLARE_METATYPE(AfterRun)

class TestFlashRun : public QObject {
    Q_OBJECT

private slots:
    void everyRoadResetsAndClosesOnce_data();
    void everyRoadResetsAndClosesOnce();
    void failureCarriesItsReason_data();
    void failureCarriesItsReason();
    void resetsOnlyWhereAsked_data();
    void resetsOnlyWhereAsked();
    void identifiesThroughTheRomsRefusals_data();
    void identifiesThroughTheRomsRefusals();
};

// The columns choose what goes wrong, the last two what must be seen. In the expected events a
// failed image has its "image 0" entry but no "done 0", and nothing of the later images follows.
void TestFlashRun::everyRoadResetsAndClosesOnce_data()
{
    QTest::addColumn<int>("refusedOpcode");  // 0: none; the module refuses the first such command
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("erase");
    QTest::addColumn<bool>("writeFiles");
    QTest::addColumn<int>("stopAtBlock");  // -1: never; the stop is asked for once this block is answered
    QTest::addColumn<RunOutcome>("outcome");
    QTest::addColumn<QStringList>("events");

    const QString connecting = "Подключаемся...";
    const QString failed = "Ошибка прошивки";
    const QStringList bootloader { "Прошивка Bootloader...", "image 0 esp8266_bootloader.bin" };
    // Here the order is the whole point: the erase comes before the first image, and an image is
    // reported done before the text of the next appears. The partitions file is the 1MB one
    // because the test asks image_plan for "1M".
    QTest::newRow("success with erase") << 0 << false << true << true << -1 << RunOutcome::Succeeded
                                        << QStringList { connecting, "connected", "Очистка..." } + bootloader
            + QStringList { "done 0", "Прошивка Partitions...", "image 1 esp8266_partitions_1MB.bin", "done 1",
                  "Прошивка приложения...", "image 2 app.bin", "done 2" };
    QTest::newRow("silent module") << 0 << true << false << true << -1 << RunOutcome::NotConnected
                                   << QStringList { connecting, failed };
    // The erase and the start of an image use the same opcode, 0x02. With the erase on, the first
    // such command is the erase, so the refusal falls there and no image is started.
    QTest::newRow("erase refused") << 0x02 << false << true << true << -1 << RunOutcome::WriteFailed
                                   << QStringList { connecting, "connected", "Очистка...", failed };
    // Same refused opcode as the row above, but without an erase the first 0x02 belongs to the
    // bootloader image, so its start is already in the events when the run fails.
    QTest::newRow("flash begin refused") << 0x02 << false << false << true << -1 << RunOutcome::WriteFailed
                                         << QStringList { connecting, "connected" } + bootloader
            + QStringList { failed };
    QTest::newRow("data block refused") << 0x03 << false << false << true << -1 << RunOutcome::WriteFailed
                                        << QStringList { connecting, "connected" } + bootloader
            + QStringList { failed };
    // No file is created in the fresh working directory. The module is connected and the
    // bootloader announced before the file is found missing, which is why those entries come ahead
    // of the failure.
    QTest::newRow("image files missing") << 0 << false << false << false << -1 << RunOutcome::FileUnreadable
                                         << QStringList { connecting, "connected" } + bootloader
            + QStringList { "Файл не найден", failed };
    // Blocks are counted from 0, so 1 is the second block. The 3000-byte bootloader needs a third
    // one at 1024 bytes a block, and that one must not be sent.
    QTest::newRow("stop asked for while writing")
        << 0 << false << false << true << 1 << RunOutcome::Stopped
        << QStringList { connecting, "connected" } + bootloader + QStringList { failed };
}

void TestFlashRun::everyRoadResetsAndClosesOnce()
{
    QFETCH(int, refusedOpcode);
    QFETCH(bool, silent);
    QFETCH(bool, erase);
    QFETCH(bool, writeFiles);
    QFETCH(int, stopAtBlock);
    QFETCH(RunOutcome, outcome);
    QFETCH(QStringList, events);

    QTemporaryDir workDir;
    // The plan names its images without a directory, so they are looked up in the current one. A
    // fresh directory also makes sure that the row with missing files finds none.
    QVERIFY(QDir::setCurrent(workDir.path()));
    if (writeFiles) {
        for (const char* name : { "esp8266_bootloader.bin", "esp8266_partitions_1MB.bin", "app.bin" }) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(3000, '\x11'));
        }
    }

    // Shared, because the backend is handed over to run_flash and is gone when it returns, while
    // the recorded events are read afterwards.
    auto state = std::make_shared<FakeBackendState>();
    loader::StopRequest stop;
    bool refused = false;
    int dataBlocks = 0;
    // Plays the module's side: takes one request and returns the framed answer, or nothing for a
    // silent module. Byte 1 of the request is its opcode, which the answer has to repeat.
    ScriptedModule module(*state, [&](const Bytes& request) -> Bytes {
        if (silent) {
            return {};
        }
        // The counter moves on 0x03 requests only, since the right side of the && is skipped for
        // other opcodes. The block that triggers the stop is still answered with success, so the
        // run ends because of the stop and not because of a bad answer.
        if (request.at(1) == 0x03 && dataBlocks++ == stopAtBlock) {
            stop.request();
        }
        // Once one command was refused the flag stays set, and later commands with the same opcode
        // succeed. A run that carried on after the refusal would therefore get further and show
        // additional events.
        const bool refuse = !refused && request.at(1) == refusedOpcode;
        refused = refused || refuse;
        return slipFrame(response(request.at(1), false, refuse ? 1 : 0, refuse ? 0x06 : 0));
    });
    RunOptions run;
    run.port_name = "ttyFAKE0";
    run.family = FirmwareFamily::Esp8266Rtos;
    // An erase size of 0 means no erase step; 0x100000 is the whole 1 MiB of the flash size chosen
    // below.
    run.plan.erase_size = erase ? 0x100000 : 0;
    run.baud_rate = 115200;
    run.plan.images = image_plan(run.family, "app.bin", "1M");

    RecordingObserver observer;
    QCOMPARE(run_flash(run, observer, stop, std::make_unique<FakeBackend>(state)), outcome);
    if (stopAtBlock >= 0) {
        // With stopAtBlock 1 the module must have seen exactly two blocks, numbers 0 and 1.
        QCOMPARE(dataBlocks, stopAtBlock + 1);  // no block after the stop
    }
    QCOMPARE(observer.events, events);

    const std::vector<std::string>& port = state->events;
    // This also guards the check for late writes below: if the reset were absent, the search there
    // would return the end of the list and an empty range would pass unnoticed.
    QCOMPARE(occurrences(port, kResetIntoFirmware), 1);
    // Each open closed again: a silent module's port is opened once more to
    // hear its boot text after one more reset.
    const auto opens
        = std::count_if(port.begin(), port.end(), [](const std::string& e) { return e.rfind("open ", 0) == 0; });
    QCOMPARE(opens, silent ? 2 : 1);
    QCOMPARE(std::count(port.begin(), port.end(), "close"), opens);
    // Nothing reaches the port after the reset but the close's own drain and flush.
    const auto reset = std::search(port.begin(), port.end(), kResetIntoFirmware.begin(), kResetIntoFirmware.end());
    QVERIFY(std::none_of(reset, port.end(), [](const std::string& e) { return e.rfind("write", 0) == 0; }));
    QCOMPARE(port.back(), std::string("close"));
}

// The fault a row of failureCarriesItsReason puts on the line.
enum class Fault {
    WriteFailsWhileConnecting,
    ReadFailsAfterFirstBlock,
    BlockRefused,
    BlockUnanswered,
    Silent,
    Md5Differs
};

void TestFlashRun::failureCarriesItsReason_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("esp32");
    QTest::addColumn<RunOutcome>("outcome");
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("reason");

    // Takes the enums with their own types and casts them in one place, so a row with fault,
    // outcome and step in the wrong order does not compile.
    const auto row
        = [](const char* name, Fault fault, bool esp32, RunOutcome outcome, RunStep step, const QString& reason) {
              QTest::newRow(name) << static_cast<int>(fault) << esp32 << outcome << static_cast<int>(step) << reason;
          };
    row("write fails while connecting", Fault::WriteFailsWhileConnecting, false, RunOutcome::NotConnected,
        RunStep::Connecting, "the port failed: Input/output error");
    row("read fails after the first block", Fault::ReadFailsAfterFirstBlock, false, RunOutcome::WriteFailed,
        RunStep::Writing, "the port failed: Input/output error");
    row("block refused", Fault::BlockRefused, false, RunOutcome::WriteFailed, RunStep::Writing,
        "the module answered FLASH_WRITE_ERR");
    // Rests on the fake clock: the 6000 ms in the text is time that passed on it, so the number is
    // exact and does not depend on the speed of the machine.
    row("block unanswered", Fault::BlockUnanswered, false, RunOutcome::WriteFailed, RunStep::Writing,
        "no answer to FLASH_DATA in 6000 ms (its budget: 1000 ms)");
    row("silent module", Fault::Silent, false, RunOutcome::NotConnected, RunStep::Connecting,
        "no answer from the module");
    // The second digest is that of the image the test writes, so changing the size or the fill
    // byte of that file means changing this text as well. The zeros are the 32 characters the
    // scripted module puts in its answer.
    row("flash holds other bytes", Fault::Md5Differs, true, RunOutcome::WriteFailed, RunStep::Writing,
        "verify failed: the flash holds MD5 00000000000000000000000000000000, the image "
        "0b863113bf12acbdc1c8f44ab04dbd4b");
}

// The run's steps, composed as the command line does, on a line that fails in
// each way a real one can: the failure names the step and the reason.
void TestFlashRun::failureCarriesItsReason()
{
    QFETCH(int, fault);
    QFETCH(bool, esp32);
    QFETCH(RunOutcome, outcome);
    QFETCH(int, step);
    QFETCH(QString, reason);

    QTemporaryDir workDir;
    // A full path, so this test does not depend on the current directory.
    const QString image = workDir.filePath("app.bin");
    QFile file(image);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(3000, '\x11'));
    // QFile buffers what is written; closing it puts the bytes on disk before the session reads
    // them.
    file.close();

    // Time passes as on a real port, so that a wait is as long as it would be.
    FakeClock clock;
    auto state = std::make_shared<FakeBackendState>();
    // The state keeps a plain pointer to the clock and the port uses the same one. The clock is
    // declared ahead of both and so outlives them.
    state->clock = &clock;
    state->error_text = "Input/output error";
    if (static_cast<Fault>(fault) == Fault::WriteFailsWhileConnecting) {
        state->fail_write_at = 1;
    }
    ScriptedModule module(*state, [&](const Bytes& request) -> Bytes {
        const uint8_t opcode = request.at(1);
        switch (static_cast<Fault>(fault)) {
        case Fault::Silent:
            return {};
        case Fault::ReadFailsAfterFirstBlock:
            if (opcode == 0x03) {
                // Set from inside the answer, when the first block has just been sent. As many
                // reads as read_limits has entries are behind us, so size plus one is the next
                // read: after 7 reads, the 8th fails, which is the one waiting for this block's
                // answer.
                state->fail_read_at = static_cast<int>(state->read_limits.size()) + 1;
                return {};
            }
            break;
        case Fault::BlockRefused:
            if (opcode == 0x03) {
                return slipFrame(response(opcode, esp32, 1, 0x08));
            }
            break;
        case Fault::BlockUnanswered:
            if (opcode == 0x03) {
                return {};
            }
            break;
        case Fault::Md5Differs:
            if (opcode == 0x13) {
                Bytes answer = response(opcode, esp32);
                // The first 8 bytes of an answer are its header. The digest goes right behind them
                // and ahead of the status bytes, as 32 hexadecimal characters and not as 16 raw
                // bytes.
                answer.insert(answer.begin() + 8, 32, '0');
                return slipFrame(answer);
            }
            break;
        // Nothing to change in the answers: this fault was armed on the write side before the
        // module was set up.
        case Fault::WriteFailsWhileConnecting:
            break;
        }
        return slipFrame(response(opcode, esp32));
    });

    serial::SerialPort port(std::make_unique<FakeBackend>(state), clock);
    QCOMPARE(port.serial_open("ttyFAKE0", 115200), 0);
    RecordingObserver observer;
    loader::StopRequest stop;
    loader::TargetOptions target;
    target.chip = esp32 ? &loader::kEsp32 : &loader::kEsp8266;
    // The digest comparison is what the row with differing flash contents needs. The other rows
    // fail before they reach it.
    target.verify = true;
    ModuleSession session(port, observer, stop, target);
    WritePlan plan;
    plan.images = { { "", image.toStdString(), 0x10000 } };
    // The order a session needs: connect, write if that succeeded, and leave in both cases,
    // because leaving is what closes the port.
    RunOutcome result = session.connect(115200);
    if (result == RunOutcome::Succeeded) {
        result = session.write(plan);
    }
    // The outcome handed to leave has to come back unchanged. The failure is read only after it,
    // so closing the port must not overwrite the recorded step and reason.
    QCOMPARE(session.leave(result), outcome);
    QCOMPARE(static_cast<int>(session.failure().step), step);
    QCOMPARE(QString::fromStdString(describe(result, session.failure())), reason);
    QVERIFY(!port.is_open());
}

void TestFlashRun::identifiesThroughTheRomsRefusals_data()
{
    QTest::addColumn<int>("statusBytes");
    QTest::addColumn<int>("securityChipId");  // -1: the ROM does not know GET_SECURITY_INFO
    QTest::addColumn<bool>("refusesRegisterReads");
    QTest::addColumn<uint>("detectValue");
    QTest::addColumn<QString>("chip");  // empty: none, and no connection
    QTest::addColumn<bool>("secureDownload");

    // The value columns decide which way the chip is found: with a security chip id of -1 the
    // detect value has to name it, here 0xFFF0C101.
    QTest::newRow("ESP8266: eight refusals after the sync") << 2 << -1 << false << 0xFFF0C101u << "ESP8266" << false;
    QTest::newRow("ESP32: a refusal after the rate change, then 00 05 answers")
        << 4 << -1 << false << 0x00F01D83u << "ESP32" << false;
    QTest::newRow("ESP32-C3 named by its security info") << 4 << 5 << false << 0x1B31506Fu << "ESP32-C3" << false;
    QTest::newRow("a detect value no row knows, after a refusal") << 4 << -1 << false << 0x12345678u << "" << false;
    // The detect value cannot be read in this row, so the 0 is a filler; the name has to come from
    // the security chip id 5, as two rows above.
    QTest::newRow("secure download: register reads refused") << 4 << 5 << true << 0u << "ESP32-C3" << true;
}

void TestFlashRun::identifiesThroughTheRomsRefusals()
{
    QFETCH(int, statusBytes);
    QFETCH(int, securityChipId);
    QFETCH(bool, refusesRegisterReads);
    QFETCH(uint, detectValue);
    QFETCH(QString, chip);
    QFETCH(bool, secureDownload);

    RomModel rom;
    rom.statusBytes = static_cast<size_t>(statusBytes);
    // For -1 the model's field is left as constructed, which makes it a ROM without that command.
    // Casting -1 would give it a very large chip id instead.
    if (securityChipId >= 0) {
        rom.securityChipId = static_cast<uint32_t>(securityChipId);
    }
    rom.refusesRegisterReads = refusesRegisterReads;
    rom.detectValue = detectValue;
    auto state = std::make_shared<FakeBackendState>();
    ScriptedModule module(*state, [&](const Bytes& request) { return rom.answer(request); });
    serial::SerialPort port(std::make_unique<FakeBackend>(state));
    QCOMPARE(port.serial_open("ttyFAKE0", 115200), 0);
    RecordingObserver observer;
    loader::StopRequest stop;
    loader::TargetOptions target;
    // Lets the session connect without a chip being named, so that connect succeeds even in the
    // row where identify then finds none.
    target.chip_unknown = true;
    ModuleSession session(port, observer, stop, target);
    QCOMPARE(session.connect(115200), RunOutcome::Succeeded);

    const loader::Chip* found = nullptr;
    QCOMPARE(session.identify(found), chip.isEmpty() ? RunOutcome::NotConnected : RunOutcome::Succeeded);
    // A chip that was not found leaves the pointer null. The null QString built for it compares
    // equal to the empty text of the row.
    QCOMPARE(found ? QString(found->name) : QString(), chip);
    QCOMPARE(session.secure_download(), secureDownload);
    if (chip.isEmpty()) {
        QCOMPARE(session.detected_value(), detectValue);
    }
    // Every refusal's repeats were read: nothing is left for the next command.
    QVERIFY(state->input.empty());
    // Closes the port without the reset, so no further lines or commands are involved once the
    // checks are done.
    session.leave(RunOutcome::Succeeded, AfterRun::NoReset);
}

// Starts the tests on a QCoreApplication, so no display is needed. The moc output is included here
// because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestFlashRun)
#include "tst_flash_run.moc"

void TestFlashRun::resetsOnlyWhereAsked_data()
{
    QTest::addColumn<bool>("resetBefore");
    QTest::addColumn<AfterRun>("after");

    QTest::newRow("reset before and after") << true << AfterRun::HardReset;
    QTest::newRow("in its bootloader already") << false << AfterRun::HardReset;
    QTest::newRow("left in its bootloader") << true << AfterRun::NoReset;
    QTest::newRow("neither") << false << AfterRun::NoReset;
}

// --before no-reset syncs with a module as it is, --after no-reset leaves it in
// its bootloader: the lines that reset it are not touched then.
void TestFlashRun::resetsOnlyWhereAsked()
{
    QFETCH(bool, resetBefore);
    QFETCH(AfterRun, after);

    auto state = std::make_shared<FakeBackendState>();
    ScriptedModule module(*state, [](const Bytes& request) { return slipFrame(response(request.at(1), false)); });
    serial::SerialPort port(std::make_unique<FakeBackend>(state));
    QCOMPARE(port.serial_open("ttyFAKE0", 115200), 0);
    RecordingObserver observer;
    loader::StopRequest stop;
    loader::TargetOptions target;
    target.reset_into_bootloader = resetBefore;
    ModuleSession session(port, observer, stop, target);
    QCOMPARE(session.connect(115200), RunOutcome::Succeeded);
    // A copy, since the recorded list keeps growing in leave. It covers the opening of the port as
    // well as the connect, so opening must not move the lines either when no reset was asked for.
    const std::vector<std::string> beforeLeave = state->events;
    QCOMPARE(session.leave(RunOutcome::Succeeded, after), RunOutcome::Succeeded);

    const auto lineChanges = [](std::vector<std::string> events) {
        return std::count_if(events.begin(), events.end(),
            [](const std::string& e) { return e.rfind("dtr", 0) == 0 || e.rfind("rts", 0) == 0; });
    };
    QCOMPARE(lineChanges(beforeLeave) > 0, resetBefore);
    // Counted over the whole record, connect included. In the first row the module is also reset
    // into its bootloader, and that sequence must not match the one into the firmware, or the
    // count would be 2.
    QCOMPARE(occurrences(state->events, kResetIntoFirmware), after == AfterRun::HardReset ? 1 : 0);
    QVERIFY(!port.is_open());
}
