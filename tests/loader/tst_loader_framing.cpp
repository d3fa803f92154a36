// SLIP framing and the timed reads under it, on a real SerialPort over FakeBackend.
#include <QtTest>

#include "loader_rig.h"

using loader::BudgetScope;
using std::chrono::milliseconds;

Q_DECLARE_METATYPE(loader::BudgetScope)

class TestFraming : public QObject {
    Q_OBJECT

private slots:
    void frameGoesOutInOneWrite_data();
    void frameGoesOutInOneWrite();
    void receivePacket_data();
    void receivePacket();
    void readsCarryTheRemainingBudgetOnlyWhileConnecting_data();
    void readsCarryTheRemainingBudgetOnlyWhileConnecting();
    void huntGivesUpOnChatterOnceTheBudgetIsSpent();
};

void TestFraming::frameGoesOutInOneWrite_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("plain bytes") << QByteArray("00 08 01 02") << QByteArray() << QByteArray("C0 00 08 01 02 C0");
    QTest::newRow("END between plain bytes")
        << QByteArray("00 03 01 C0 02") << QByteArray() << QByteArray("C0 00 03 01 DB DC 02 C0");
    QTest::newRow("two ESC bytes") << QByteArray("00 03 DB DB") << QByteArray()
                                   << QByteArray("C0 00 03 DB DD DB DD C0");
    QTest::newRow("trailing END") << QByteArray("00 03 01 C0") << QByteArray() << QByteArray("C0 00 03 01 DB DC C0");
    QTest::newRow("header and data escaped into one frame")
        << QByteArray("00 03 05 00 12 00 00 00") << QByteArray("01 C0 02 DB 03")
        << QByteArray("C0 00 03 05 00 12 00 00 00 01 DB DC 02 DB DD 03 C0");
}

// The escaped frame is written whole and drained once, before its answer is awaited.
void TestFraming::frameGoesOutInOneWrite()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, wire);

    LoaderRig rig;
    const Bytes headerBytes = fromHex(header);
    const Bytes dataBytes = fromHex(data);
    rig.loader.start_budget(milliseconds(0), BudgetScope::ResponseHuntOnly);
    rig.loader.command_exchange_with_data(headerBytes.data(), headerBytes.size(), dataBytes.data(), dataBytes.size());

    const std::vector<std::string> expected { "write " + toHex(fromHex(wire).data(), fromHex(wire).size()), "drain" };
    QCOMPARE(rig.state->events, expected);
    QVERIFY(!rig.state->read_limits.empty());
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

    // The opening delimiter, the first byte, the rest in one read, the closing delimiter.
    QCOMPARE(rig.state->read_limits.size(), size_t { 4 });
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

QTEST_GUILESS_MAIN(TestFraming)
#include "tst_loader_framing.moc"
