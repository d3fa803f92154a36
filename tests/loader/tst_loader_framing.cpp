// SLIP framing and the timed reads under it, on a real SerialPort over FakeBackend.
#include <QtTest>

#include "loader_rig.h"

using loader::BudgetScope;
using std::chrono::milliseconds;

Q_DECLARE_METATYPE(loader::BudgetScope)

class TestFraming : public QObject {
    Q_OBJECT

private slots:
    void writeEscaped_data();
    void writeEscaped();
    void receivePacket_data();
    void receivePacket();
    void readsCarryTheRemainingBudgetOnlyWhileConnecting_data();
    void readsCarryTheRemainingBudgetOnlyWhileConnecting();
    void huntGivesUpOnChatterOnceTheBudgetIsSpent();
    void frameIsDrainedOnceAfterItsClosingDelimiter();
};

void TestFraming::writeEscaped_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("writes");

    QTest::newRow("plain bytes go out in one write") << QByteArray("01 02 03") << QStringList { "01 02 03" };
    QTest::newRow("END between plain bytes") << QByteArray("01 C0 02") << QStringList { "01", "DB DC", "02" };
    QTest::newRow("two ESC bytes and no plain run") << QByteArray("DB DB") << QStringList { "DB DD", "DB DD" };
    QTest::newRow("trailing END makes no empty write") << QByteArray("01 C0") << QStringList { "01", "DB DC" };
    QTest::newRow("leading ESC") << QByteArray("DB 05 06") << QStringList { "DB DD", "05 06" };
    QTest::newRow("nothing to send") << QByteArray() << QStringList {};
}

void TestFraming::writeEscaped()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, writes);

    LoaderRig rig;
    const Bytes bytes = fromHex(data);
    QCOMPARE(rig.loader.SLIP_write_escaped(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);

    // Drained only once the frame is closed.
    std::vector<std::string> expected;
    for (const QString& write : writes) {
        expected.push_back("write " + write.toStdString());
    }
    QCOMPARE(rig.state->events, expected);
}

void TestFraming::receivePacket_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<uint>("expectedLength");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("leading garbage is discarded") << QByteArray("FF FF C0 01 08 00 00 00 00 00 00 00 00 C0") << 10u << 0
                                                  << QByteArray("01 08 00 00 00 00 00 00 00 00") << QString();
    QTest::newRow("repeated delimiters are skipped")
        << QByteArray("C0 C0 C0 01 02 03 C0") << 3u << 0 << QByteArray("01 02 03") << QString();
    QTest::newRow("DB DD decodes to DB") << QByteArray("C0 01 DB DD 02 C0") << 3u << 0 << QByteArray("01 DB 02")
                                         << QString();
    QTest::newRow("DB DC decodes to C0") << QByteArray("C0 01 DB DC 02 C0") << 3u << 0 << QByteArray("01 C0 02")
                                         << QString();
    QTest::newRow("END inside the length is data")
        << QByteArray("C0 01 C0 02 C0") << 3u << 0 << QByteArray("01 C0 02") << QString();
    QTest::newRow("bad escape") << QByteArray("C0 01 DB 41 02 C0") << 3u << 6 << QByteArray()
                                << QString("ESP_LOADER_ERROR_INVALID_RESPONSE 65");
    QTest::newRow("frame one byte too long") << QByteArray("C0 01 02 03 04 C0") << 3u << 6 << QByteArray() << QString();
    QTest::newRow("silent line") << QByteArray() << 3u << 3 << QByteArray() << QString("read 0, requested 1");
    QTest::newRow("frame cut short") << QByteArray("C0 01 02") << 3u << 3 << QByteArray() << QString();
    QTest::newRow("line ends after ESC") << QByteArray("C0 01 DB") << 3u << 3 << QByteArray() << QString();
}

void TestFraming::receivePacket()
{
    QFETCH(QByteArray, input);
    QFETCH(uint, expectedLength);
    QFETCH(int, status);
    QFETCH(QByteArray, packet);
    QFETCH(QString, logLine);

    LogCapture log;
    LoaderRig rig;
    rig.state->feed(fromHex(input));
    rig.loader.start_budget(milliseconds(10000), BudgetScope::ResponseHuntOnly);

    Bytes buffer(expectedLength);
    QCOMPARE(rig.loader.SLIP_receive_packet(buffer.data(), expectedLength), status);
    if (status == 0) {
        QCOMPARE(buffer, fromHex(packet));
    }
    if (!logLine.isEmpty()) {
        QVERIFY(log.contains(logLine.toStdString()));
    }
}

void TestFraming::readsCarryTheRemainingBudgetOnlyWhileConnecting_data()
{
    QTest::addColumn<BudgetScope>("scope");
    QTest::addColumn<bool>("bounded");

    QTest::newRow("connection reads end with the budget") << BudgetScope::BoundsReads << true;
    QTest::newRow("flash phase reads wait for the port") << BudgetScope::ResponseHuntOnly << false;
}

void TestFraming::readsCarryTheRemainingBudgetOnlyWhileConnecting()
{
    QFETCH(BudgetScope, scope);
    QFETCH(bool, bounded);

    LoaderRig rig;
    rig.state->feed(slipFrame({ 0x01, 0x02, 0x03 }));
    rig.loader.start_budget(milliseconds(600), scope);
    Bytes buffer(3);
    QCOMPARE(rig.loader.SLIP_receive_packet(buffer.data(), 3), 0);

    QCOMPARE(rig.state->read_limits.size(), size_t { 5 });
    for (int limit : rig.state->read_limits) {
        if (bounded) {
            QVERIFY2(limit >= 0 && limit <= 600, qPrintable(QString::number(limit)));
        } else {
            QCOMPARE(limit, -1);
        }
    }
}

// A late frame that starts with its delimiter is still taken; bytes that would have
// to be passed over after the budget end the hunt instead.
void TestFraming::huntGivesUpOnChatterOnceTheBudgetIsSpent()
{
    LoaderRig rig;
    Bytes buffer(3);
    rig.loader.start_budget(milliseconds(0), BudgetScope::ResponseHuntOnly);

    rig.state->feed(slipFrame({ 0x01, 0x02, 0x03 }));
    QCOMPARE(rig.loader.SLIP_receive_packet(buffer.data(), 3), 0);

    rig.state->feed({ 0x55, 0x55, 0x55, 0xC0, 0x01, 0x02, 0x03, 0xC0 });
    QCOMPARE(rig.loader.SLIP_receive_packet(buffer.data(), 3), 3);
    QCOMPARE(rig.state->input.size(), size_t { 7 });

    rig.state->input.clear();
    rig.state->feed({ 0xC0, 0xC0, 0xC0, 0x01, 0x02, 0x03, 0xC0 });
    QCOMPARE(rig.loader.SLIP_receive_packet(buffer.data(), 3), 3);
}

void TestFraming::frameIsDrainedOnceAfterItsClosingDelimiter()
{
    LoaderRig rig;
    const Bytes header = fromHex("00 03 05 00 12 00 00 00");
    const Bytes data = fromHex("01 C0 02 DB 03");
    rig.loader.start_budget(milliseconds(0), BudgetScope::ResponseHuntOnly);
    rig.loader.command_exchange_with_data(header.data(), header.size(), data.data(), data.size());

    const std::vector<std::string> expected { "write C0", "write 00 03 05 00 12 00 00 00", "write 01", "write DB DC",
        "write 02", "write DB DD", "write 03", "write C0", "drain" };
    QCOMPARE(rig.state->events, expected);
}

QTEST_GUILESS_MAIN(TestFraming)
#include "tst_loader_framing.moc"
