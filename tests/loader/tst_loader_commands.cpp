// Command packets, the exchange and its response checks.
#include <QtTest>

#include "loader_rig.h"

using loader::BudgetScope;
using std::chrono::milliseconds;

class TestCommands : public QObject {
    Q_OBJECT

private slots:
    void syncPacketIsExact();
    void fixedPackets();
    void flashDataPacket_data();
    void flashDataPacket();
    void sequenceRestartsWithEachFlashBegin();
    void awaitResponse_data();
    void awaitResponse();
    void unknownCommandIsRefusedUnderThePreviousAnswer_data();
    void unknownCommandIsRefusedUnderThePreviousAnswer();
    void errorNames_data();
    void errorNames();
    void responseLength_data();
    void responseLength();
};

void TestCommands::syncPacketIsExact()
{
    LoaderRig rig;
    ScriptedModule module(*rig.state, [](const Bytes& request) { return LoaderRig::answerAll(request, false); });

    QCOMPARE(rig.loader.loader_sync_cmd(), 0);

    Bytes expected = fromHex("00 08 24 00 00 00 00 00 07 07 12 20");
    expected.resize(44, 0x55);
    expected.insert(expected.begin(), 0xC0);
    expected.push_back(0xC0);
    QCOMPARE(rig.state->writes, std::vector<Bytes> { expected });
}

void TestCommands::fixedPackets()
{
    QCOMPARE(loader::flash_begin_packet(0x100000, 512, 1024, 0x8000),
        (std::array<uint8_t, 24> { 0x00, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x02,
            0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00 }));

    LoaderRig rig;
    ScriptedModule module(*rig.state, [](const Bytes& request) { return LoaderRig::answerAll(request, false); });
    QCOMPARE(rig.loader.loader_begin_cmd(0x8000, 0x100000, 1024, 512), 0);
    QCOMPARE(rig.loader.loader_spi_attach_cmd(0), 0);
    QCOMPARE(rig.loader.loader_baud_cmd(921600), 0);
    QCOMPARE(rig.loader.loader_spi_set_params_cmd(0x400000), 0);

    const auto begin = loader::flash_begin_packet(0x100000, 512, 1024, 0x8000);
    QCOMPARE(module.requests(),
        (std::vector<Bytes> { Bytes(begin.begin(), begin.end()),
            fromHex("00 0D 08 00 00 00 00 00  00 00 00 00 00 00 00 00"),
            fromHex("00 0F 08 00 00 00 00 00  00 10 0E 00 00 00 00 00"),
            fromHex(
                "00 0B 18 00 00 00 00 00  00 00 00 00 00 00 40 00 00 00 01 00 00 10 00 00 00 01 00 00 FF FF 00 00") }));
}

void TestCommands::flashDataPacket_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<uint>("checksum");

    QTest::newRow("1024 bytes 0xFF cancel out") << QByteArray(1024, '\xFF') << 0xEFu;
    QTest::newRow("one byte") << QByteArray(1, '\x10') << 0xFFu;
    QTest::newRow("bytes that need escaping") << QByteArray::fromHex("C0 DB 02") << (0xEFu ^ 0xC0 ^ 0xDB ^ 0x02);
}

void TestCommands::flashDataPacket()
{
    QFETCH(QByteArray, data);
    QFETCH(uint, checksum);

    LoaderRig rig;
    ScriptedModule module(*rig.state, [](const Bytes& request) { return LoaderRig::answerAll(request, false); });
    const Bytes block(data.begin(), data.end());
    QCOMPARE(rig.loader.loader_data_cmd(block.data(), static_cast<uint32_t>(block.size())), 0);

    const Bytes& request = module.requests().at(0);
    QCOMPARE(Bytes(request.begin(), request.begin() + 2), fromHex("00 03"));
    // The size field counts the four words and the data block.
    QCOMPARE(static_cast<uint32_t>(request.at(2) | request.at(3) << 8), 16 + static_cast<uint32_t>(block.size()));
    QCOMPARE(le32(request, 4), checksum);
    QCOMPARE(le32(request, 8), static_cast<uint32_t>(block.size()));
    QCOMPARE(le32(request, 12), 0u);
    QCOMPARE(le32(request, 16), 0u);
    QCOMPARE(le32(request, 20), 0u);
    QCOMPARE(Bytes(request.begin() + 24, request.end()), block);
    QCOMPARE(rig.state->writes.size(), size_t { 1 });
}

void TestCommands::sequenceRestartsWithEachFlashBegin()
{
    LoaderRig rig;
    // The module refuses the second block; the counter moves on all the same.
    int blocks = 0;
    ScriptedModule module(*rig.state, [&blocks](const Bytes& request) {
        const bool refuse = request.at(1) == 0x03 && ++blocks == 2;
        return slipFrame(response(request.at(1), false, refuse ? 1 : 0, refuse ? 7 : 0));
    });
    const Bytes block(16, 0x00);
    auto sendBlock = [&] { return rig.loader.loader_data_cmd(block.data(), static_cast<uint32_t>(block.size())); };

    QCOMPARE(rig.loader.loader_begin_cmd(0, 1024, 1024, 1), 0);
    QCOMPARE(sendBlock(), 0);
    QCOMPARE(sendBlock(), 6);
    QCOMPARE(sendBlock(), 0);
    QCOMPARE(rig.loader.loader_begin_cmd(0, 1024, 1024, 1), 0);
    QCOMPARE(sendBlock(), 0);

    std::vector<uint32_t> sequence;
    for (const Bytes& request : module.requests()) {
        if (request.at(1) == 0x03) {
            sequence.push_back(le32(request, 12));
        }
    }
    QCOMPARE(sequence, (std::vector<uint32_t> { 0, 1, 2, 0 }));
}

void TestCommands::awaitResponse_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("budgetMs");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("logLines");
    QTest::addColumn<int>("unread");

    const auto frame = [](const Bytes& payload) {
        const Bytes bytes = slipFrame(payload);
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    };
    const QByteArray flashBegin = frame(response(0x02));
    const QByteArray sync = frame(response(0x08));

    QTest::newRow("the answer completes the wait") << flashBegin << 1000 << 0 << QStringList() << 0;
    QTest::newRow("stale sync answers are passed over") << sync + sync + flashBegin << 1000 << 0 << QStringList() << 0;
    QTest::newRow("a frame in the request direction is passed over")
        << frame(fromHex("00 02 00 00 00 00 00 00 00 00")) + flashBegin << 1000 << 0 << QStringList() << 0;
    QTest::newRow("a late answer is still taken") << flashBegin << 0 << 0 << QStringList() << 0;
    QTest::newRow("stale answers stop being passed over once the budget is spent")
        << sync + flashBegin << 0 << 3 << QStringList { "SLIP_receive_packet 3" } << flashBegin.size();
    QTest::newRow("failure status") << frame(response(0x02, false, 1, 7)) << 1000 << 6 << QStringList { "INVALID_CRC" }
                                    << 0;
    QTest::newRow("only the first status byte tells success")
        << frame(response(0x02, false, 0, 5)) << 1000 << 0 << QStringList() << 0;
    QTest::newRow("a refusal under another opcode is this command's refusal") << frame(response(0x08, false, 1, 5))
            + flashBegin << 1000 << 6 << QStringList { "INVALID_COMMAND" } << flashBegin.size();
    QTest::newRow("another opcode's failure of another kind is stale")
        << frame(response(0x08, false, 1, 7)) + flashBegin << 1000 << 0 << QStringList() << 0;
    QTest::newRow("malformed frame") << QByteArray::fromHex("C0 01 02 DB 41") << 1000 << 6
                                     << QStringList { "ESP_LOADER_ERROR_INVALID_RESPONSE 65", "SLIP_receive_packet 6" }
                                     << 0;
    QTest::newRow("no answer") << QByteArray() << 1000 << 3 << QStringList { "SLIP_receive_packet 3" } << 0;
}

void TestCommands::awaitResponse()
{
    QFETCH(QByteArray, input);
    QFETCH(int, budgetMs);
    QFETCH(int, status);
    QFETCH(QStringList, logLines);
    QFETCH(int, unread);

    LogCapture log;
    LoaderRig rig;
    rig.state->feed(Bytes(input.begin(), input.end()));
    rig.loader.start_budget(milliseconds(budgetMs), BudgetScope::ResponseHuntOnly);

    QCOMPARE(rig.loader.await_response(0x02), status);
    QCOMPARE(missingInOrder(log, logLines), QString());
    QCOMPARE(rig.state->input.size(), static_cast<size_t>(unread));
}

void TestCommands::unknownCommandIsRefusedUnderThePreviousAnswer_data()
{
    QTest::addColumn<bool>("afterReadReg");

    QTest::newRow("after SYNC: eight refusals") << false;
    QTest::newRow("after READ_REG: one refusal") << true;
}

// The refusal ends the command at once, and its repeats are not taken for the
// answer to the command after it.
void TestCommands::unknownCommandIsRefusedUnderThePreviousAnswer()
{
    QFETCH(bool, afterReadReg);

    loader::TargetOptions options;
    options.chip = &loader::kEsp32;
    LoaderRig rig(options);
    // It knows no GET_SECURITY_INFO, as the ESP32's ROM.
    RomModel rom;
    rom.detectValue = 0x6F;
    ScriptedModule module(*rig.state, [&](const Bytes& request) { return rom.answer(request); });
    rig.loader.start_budget(milliseconds(1000), BudgetScope::BoundsReads);
    QCOMPARE(rig.loader.loader_sync_cmd(), 0);
    uint32_t value = 0;
    if (afterReadReg) {
        QCOMPARE(rig.loader.read_register(0x40001000, value), 0);
    }

    rig.loader.start_budget(milliseconds(1000), BudgetScope::BoundsReads);
    std::optional<uint32_t> chipId;
    QCOMPARE(rig.loader.loader_security_info_cmd(chipId), 6);
    const loader::CommandFailure& failure = rig.loader.last_failure();
    QCOMPARE(failure.cause, loader::CommandFailure::Cause::RomError);
    QCOMPARE(failure.opcode, uint8_t { 0x14 });
    QCOMPARE(failure.rom_error, uint8_t { 0x05 });

    QCOMPARE(rig.loader.read_register(0x40001000, value), 0);
    QCOMPARE(value, 0x6Fu);
    QVERIFY(rig.state->input.empty());
}

void TestCommands::errorNames_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("name");

    QTest::newRow("5") << 5 << "INVALID_COMMAND";
    QTest::newRow("6") << 6 << "COMMAND_FAILED";
    QTest::newRow("7") << 7 << "INVALID_CRC";
    QTest::newRow("8") << 8 << "FLASH_WRITE_ERR";
    QTest::newRow("9") << 9 << "FLASH_READ_ERR";
    QTest::newRow("10") << 10 << "READ_LENGTH_ERR";
    QTest::newRow("11") << 11 << "DEFLATE_ERROR";
    QTest::newRow("0 below the table") << 0 << "UNKNOWN ERROR";
    QTest::newRow("4 just below the table") << 4 << "UNKNOWN ERROR";
    QTest::newRow("12 just above the table") << 12 << "UNKNOWN ERROR";
    QTest::newRow("255") << 255 << "UNKNOWN ERROR";
}

void TestCommands::errorNames()
{
    QFETCH(int, code);
    QFETCH(QString, name);

    LoaderRig rig;
    LogCapture log;
    rig.state->feed(slipFrame(response(0x02, false, 1, static_cast<uint8_t>(code))));
    rig.loader.start_budget(milliseconds(1000), BudgetScope::ResponseHuntOnly);

    QCOMPARE(rig.loader.await_response(0x02), 6);
    QCOMPARE(log.lines(), std::vector<std::string> { name.toStdString() });
}

void TestCommands::responseLength_data()
{
    QTest::addColumn<bool>("esp32");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");

    QTest::newRow("esp8266 takes 10 bytes") << false << QByteArray("01 02 00 00 00 00 00 00 00 00") << 0;
    QTest::newRow("esp32 takes 12 bytes") << true << QByteArray("01 02 00 00 00 00 00 00 00 00 00 00") << 0;
    QTest::newRow("esp32 extra status bytes are not examined")
        << true << QByteArray("01 02 00 00 00 00 00 00 00 00 FF FF") << 0;
    QTest::newRow("esp8266 given 12 bytes") << false << QByteArray("01 02 00 00 00 00 00 00 00 00 00 00") << 6;
    QTest::newRow("esp32 given 10 bytes") << true << QByteArray("01 02 00 00 00 00 00 00 00 00") << 3;
}

void TestCommands::responseLength()
{
    QFETCH(bool, esp32);
    QFETCH(QByteArray, answer);
    QFETCH(int, status);

    loader::TargetOptions options;
    options.chip = esp32 ? &loader::kEsp32 : &loader::kEsp8266;
    LoaderRig rig(options);
    QCOMPARE(rig.loader.response_length(), esp32 ? 12u : 10u);
    rig.state->feed(slipFrame(fromHex(answer)));
    rig.loader.start_budget(milliseconds(1000), BudgetScope::ResponseHuntOnly);
    QCOMPARE(rig.loader.await_response(0x02), status);
}

QTEST_GUILESS_MAIN(TestCommands)
#include "tst_loader_commands.moc"
