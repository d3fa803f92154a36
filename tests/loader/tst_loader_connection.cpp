// Reset into the bootloader, synchronisation, SPI attach and baud change.
#include <QtTest>
#include <algorithm>

#include "loader_rig.h"

namespace {

constexpr uint8_t kSync = 0x08;
constexpr uint8_t kSpiAttach = 0x0D;
constexpr uint8_t kChangeBaud = 0x0F;
// The ROM answers every sync eight times.
constexpr int kSyncAnswers = 8;

Bytes syncAnswers(bool esp32)
{
    Bytes out;
    for (int i = 0; i < kSyncAnswers; ++i) {
        const Bytes frame = slipFrame(response(kSync, esp32));
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

loader::TargetOptions options(bool esp32)
{
    loader::TargetOptions target;
    target.chip = esp32 ? &loader::kEsp32 : &loader::kEsp8266;
    return target;
}

int countEvents(const FakeBackendState& state, const std::string& event)
{
    return static_cast<int>(std::count(state.events.begin(), state.events.end(), event));
}

// Reads outside the flushes carry the remaining budget of their command: 600 ms
// for a sync, 1000 ms for SPI attach and baud change.
void verifyReadsBounded(const FakeBackendState& state, int budgetMs)
{
    int unbounded = 0;
    for (int limit : state.read_limits) {
        QVERIFY2(limit <= budgetMs, qPrintable(QString::number(limit)));
        unbounded += limit < 0 ? 1 : 0;
    }
    QCOMPARE(unbounded, countEvents(state, "purge"));
}

}  // namespace

class TestConnection : public QObject {
    Q_OBJECT

private slots:
    void connectsAfterSilentSyncs_data();
    void connectsAfterSilentSyncs();
    void silentModuleIsGivenUpOnAfterTenAttempts();
    void badSyncAnswerIsNotRetried_data();
    void badSyncAnswerIsNotRetried();
    void syncThroughNoise_data();
    void syncThroughNoise();
    void esp32AttachesFlashAndChangesRate_data();
    void esp32AttachesFlashAndChangesRate();
    void esp32Failures_data();
    void esp32Failures();
};

void TestConnection::connectsAfterSilentSyncs_data()
{
    QTest::addColumn<int>("silentSyncs");

    QTest::newRow("answers the first sync") << 0;
    QTest::newRow("answers the third sync") << 2;
}

void TestConnection::connectsAfterSilentSyncs()
{
    QFETCH(int, silentSyncs);

    LogCapture log;
    LoaderRig rig;
    int syncs = 0;
    ScriptedModule module(
        *rig.state, [&](const Bytes&) { return ++syncs > silentSyncs ? syncAnswers(false) : Bytes {}; });

    QCOMPARE(rig.loader.connect_target(115200), 0);

    QCOMPARE(log.count("loader_sync_cmd"), silentSyncs + 1);
    QCOMPARE(log.count("SLIP_receive_packet 3"), silentSyncs);
    QCOMPARE(missingInOrder(log, { "flush complete", "loader_sync_cmd", "Connected to target" }), QString());
    // No SPI attach and no baud change on an esp8266.
    QCOMPARE(module.opcodes(), std::vector<uint8_t>(static_cast<size_t>(silentSyncs) + 1, kSync));
    // The pause after the reset, then one between attempts.
    QCOMPARE(countEvents(*rig.state, "sleep 100"), 1 + silentSyncs);
    verifyReadsBounded(*rig.state, 600);
}

void TestConnection::silentModuleIsGivenUpOnAfterTenAttempts()
{
    LogCapture log;
    LoaderRig rig;
    ScriptedModule module(*rig.state, [](const Bytes&) { return Bytes {}; });

    QCOMPARE(rig.loader.connect_target(115200), 1);

    QCOMPARE(log.count("loader_sync_cmd"), 10);
    QCOMPARE(log.count("SLIP_receive_packet 3"), 10);
    QCOMPARE(log.count("loader_sync_cmd err 3"), 0);
    QCOMPARE(log.lines().back(), std::string("Cannot connect to target."));
    QCOMPARE(module.requests().size(), size_t { 10 });
    QCOMPARE(countEvents(*rig.state, "sleep 100"), 1 + 9);
    verifyReadsBounded(*rig.state, 600);
}

void TestConnection::badSyncAnswerIsNotRetried_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("sync refused") << QByteArray("C0 01 08 00 00 00 00 00 00 01 05 C0") << "INVALID_COMMAND";
    QTest::newRow("malformed answer") << QByteArray("C0 01 08 DB 41") << "ESP_LOADER_ERROR_INVALID_RESPONSE 65";
}

void TestConnection::badSyncAnswerIsNotRetried()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, logLine);

    LogCapture log;
    LoaderRig rig;
    ScriptedModule module(*rig.state, [&](const Bytes&) { return fromHex(answer); });

    QCOMPARE(rig.loader.connect_target(115200), 1);

    QCOMPARE(module.requests().size(), size_t { 1 });
    QCOMPARE(missingInOrder(log, { logLine, "loader_sync_cmd err 6", "Cannot connect to target." }), QString());
}

void TestConnection::syncThroughNoise_data()
{
    QTest::addColumn<QByteArray>("firstAnswer");
    QTest::addColumn<int>("goodAnswersAfter");
    QTest::addColumn<int>("syncsSent");
    QTest::addColumn<int>("result");

    const QByteArray cut("C0 01 08 DB 41");
    const QByteArray refused("C0 01 08 00 00 00 00 00 00 01 05 C0");
    QTest::newRow("cut answer, then the ROM's others") << cut << 7 << 1 << 0;
    QTest::newRow("refusal, then the ROM's others") << refused << 7 << 1 << 0;
    QTest::newRow("cut answer alone: the next sync is answered") << cut << 0 << 2 << 0;
    QTest::newRow("only ever noise") << cut << -1 << 10 << 1;
}

// The command line takes a spoilt answer for noise and goes on syncing.
void TestConnection::syncThroughNoise()
{
    QFETCH(QByteArray, firstAnswer);
    QFETCH(int, goodAnswersAfter);
    QFETCH(int, syncsSent);
    QFETCH(int, result);

    loader::TargetOptions target;
    target.sync_through_noise = true;
    LoaderRig rig(target);
    int syncs = 0;
    ScriptedModule module(*rig.state, [&](const Bytes&) {
        Bytes answer = fromHex(firstAnswer);
        if (goodAnswersAfter < 0) {
            return answer;
        }
        if (++syncs > 1) {
            return syncAnswers(false);
        }
        for (int i = 0; i < goodAnswersAfter; ++i) {
            const Bytes frame = slipFrame(response(kSync));
            answer.insert(answer.end(), frame.begin(), frame.end());
        }
        return answer;
    });

    QCOMPARE(rig.loader.connect_target(115200), result);
    QCOMPARE(module.requests().size(), size_t(syncsSent));
}

void TestConnection::esp32AttachesFlashAndChangesRate_data()
{
    QTest::addColumn<uint>("chosenRate");
    QTest::addColumn<uint>("rateSent");

    QTest::newRow("921600") << 921600u << 921600u;
    QTest::newRow("115200 is sent as well") << 115200u << 115200u;
    QTest::newRow("a rate the port cannot apply falls back on both ends") << 1000000u << 115200u;
}

void TestConnection::esp32AttachesFlashAndChangesRate()
{
    QFETCH(uint, chosenRate);
    QFETCH(uint, rateSent);

    LogCapture log;
    LoaderRig rig(options(true));
    ScriptedModule module(*rig.state, [](const Bytes& request) {
        return request.at(1) == kSync ? syncAnswers(true) : LoaderRig::answerAll(request, true);
    });

    QCOMPARE(rig.loader.connect_target(chosenRate), 0);

    QCOMPARE(missingInOrder(log, { "loader_sync_cmd", "loader_spi_attach_cmd", "Connected to target" }), QString());
    QCOMPARE(module.opcodes(), (std::vector<uint8_t> { kSync, kSpiAttach, kChangeBaud }));
    QCOMPARE(module.requests().at(1), fromHex("00 0D 08 00 00 00 00 00  00 00 00 00 00 00 00 00"));
    QCOMPARE(le32(module.requests().at(2), 8), rateSent);

    // The module's answer comes at the old rate; then the port switches and is flushed.
    const auto& events = rig.state->events;
    const auto lastWrite = std::find_if(events.rbegin(), events.rend(), [](const std::string& event) {
        return event.rfind("write ", 0) == 0;
    }).base();
    const auto rateChange = std::find(lastWrite, events.end(), "baud " + std::to_string(rateSent));
    QVERIFY(rateChange != events.end());
    QVERIFY(std::find(rateChange, events.end(), "purge") != events.end());
    QCOMPARE(rig.port.applied_rate(), rateSent);
    verifyReadsBounded(*rig.state, 1000);
}

void TestConnection::esp32Failures_data()
{
    QTest::addColumn<int>("failingOpcode");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QByteArray>("opcodesSent");

    QTest::newRow("SPI attach refused") << int { kSpiAttach } << false << "Cannot connect to target."
                                        << QByteArray("08 0D");
    QTest::newRow("SPI attach unanswered")
        << int { kSpiAttach } << true << "Cannot connect to target." << QByteArray("08 0D");
    QTest::newRow("baud change refused") << int { kChangeBaud } << false << "Unable to change baud rate on target."
                                         << QByteArray("08 0D 0F");
    QTest::newRow("baud change unanswered")
        << int { kChangeBaud } << true << "Unable to change baud rate on target." << QByteArray("08 0D 0F");
}

void TestConnection::esp32Failures()
{
    QFETCH(int, failingOpcode);
    QFETCH(bool, silent);
    QFETCH(QString, logLine);
    QFETCH(QByteArray, opcodesSent);

    LogCapture log;
    LoaderRig rig(options(true));
    ScriptedModule module(*rig.state, [&](const Bytes& request) {
        const uint8_t opcode = request.at(1);
        if (opcode == kSync) {
            return syncAnswers(true);
        }
        if (opcode != failingOpcode) {
            return LoaderRig::answerAll(request, true);
        }
        return silent ? Bytes {} : slipFrame(response(opcode, true, 1, 5));
    });

    QCOMPARE(rig.loader.connect_target(921600), 1);

    QVERIFY(log.contains(logLine.toStdString()));
    QCOMPARE(log.count("loader_sync_cmd err 6"), 0);
    QCOMPARE(module.opcodes(), fromHex(opcodesSent));
    QCOMPARE(rig.port.applied_rate(), 115200u);
}

QTEST_GUILESS_MAIN(TestConnection)
#include "tst_loader_connection.moc"
