// What a module tells of itself through its ROM: the MAC address and the chip
// revision in its eFuse words, decoded from words and read from the simulator.
#include <QtTest>

#include "efuse.h"
#include "flash_run.h"
#include "romsim_process.h"

namespace {

using MacWords = std::array<uint32_t, loader::kMacWords>;

}  // namespace

Q_DECLARE_METATYPE(loader::MacEncoding)
Q_DECLARE_METATYPE(MacWords)
Q_DECLARE_METATYPE(RomSimProcess::Chip)

class TestModuleFacts : public QObject {
    Q_OBJECT

private slots:
    void decodesMac_data();
    void decodesMac();
    void decodesRevision();
    void readsFromSimulator_data();
    void readsFromSimulator();
};

void TestModuleFacts::decodesMac_data()
{
    QTest::addColumn<loader::MacEncoding>("encoding");
    QTest::addColumn<MacWords>("words");
    QTest::addColumn<QString>("mac");
    QTest::addColumn<QString>("problem");

    using E = loader::MacEncoding;
    // ESP8266: the fixed bits of other fuses around the MAC's must not leak in.
    QTest::newRow("ESP8266, first maker OUI")
        << E::Esp8266Otp << MacWords { 0xC3A0F000, 0x0200A1B2, 0 } << "18:fe:34:a1:b2:c3"
        << "";
    QTest::newRow("ESP8266, second maker OUI")
        << E::Esp8266Otp << MacWords { 0x05000000, 0x02010304, 0x05000000 } << "ac:d0:74:03:04:05"
        << "";
    QTest::newRow("ESP8266, own OUI in DATA3")
        << E::Esp8266Otp << MacWords { 0x66000000, 0x00004455, 0x0724A0C4 } << "24:a0:c4:44:55:66"
        << "";
    QTest::newRow("ESP8266, unknown OUI index") << E::Esp8266Otp << MacWords { 0, 0x00020000, 0 } << ""
                                                << "the eFuses name no known OUI (index 2)";
    QTest::newRow("ESP32, CRC matches") << E::WordPairWithCrc << MacWords { 0xA453DCB1, 0x003D30AE, 0 }
                                        << "30:ae:a4:53:dc:b1"
                                        << "";
    QTest::newRow("ESP32, CRC differs")
        << E::WordPairWithCrc << MacWords { 0xA453DCB1, 0x00B230AE, 0 } << ""
        << "the MAC 30:ae:a4:53:dc:b1 fails its CRC in the eFuses (0xb2 kept, 0x3d computed)";
    QTest::newRow("word pair without CRC")
        << E::WordPair << MacWords { 0xA453DCB1, 0xFFB230AE, 0 } << "30:ae:a4:53:dc:b1"
        << "";
}

void TestModuleFacts::decodesMac()
{
    QFETCH(loader::MacEncoding, encoding);
    QFETCH(MacWords, words);
    QFETCH(QString, mac);
    QFETCH(QString, problem);

    const loader::MacDecoding decoded = loader::decode_mac(encoding, words);
    QCOMPARE(QString::fromStdString(decoded.problem), problem);
    if (problem.isEmpty()) {
        QCOMPARE(QString::fromStdString(loader::mac_text(decoded.address)), mac);
    }
}

void TestModuleFacts::decodesRevision()
{
    using R = loader::RevisionEncoding;
    QCOMPARE(loader::decode_revision(R::Esp32VersionBits, { 0, 1u << 20 }), std::string("0"));
    QCOMPARE(loader::decode_revision(R::Esp32VersionBits, { 1u << 15, 0 }), std::string("1"));
    QCOMPARE(loader::decode_revision(R::Esp32VersionBits, { 1u << 15, 1u << 20 }), std::string("2 or later"));
    QCOMPARE(loader::decode_revision(R::None, { 0xFFFFFFFF, 0xFFFFFFFF }), std::string());
}

void TestModuleFacts::readsFromSimulator_data()
{
    QTest::addColumn<RomSimProcess::Chip>("chip");
    QTest::addColumn<QString>("mac");
    QTest::addColumn<QString>("revision");

    QTest::newRow("ESP8266, maker OUI") << RomSimProcess::Chip::Esp8266 << "ac:d0:74:0a:0b:0c"
                                        << "";
    QTest::newRow("ESP8266, own OUI") << RomSimProcess::Chip::Esp8266 << "5c:cf:7f:80:90:a0"
                                      << "";
    QTest::newRow("ESP32") << RomSimProcess::Chip::Esp32 << "24:0a:c4:fe:dc:ba"
                           << "1";
}

// The whole road a command line takes: connect, identify the chip, read its eFuses.
void TestModuleFacts::readsFromSimulator()
{
    QFETCH(RomSimProcess::Chip, chip);
    QFETCH(QString, mac);
    QFETCH(QString, revision);

    RomSimProcess sim(chip, { "--mac", mac.toUpper() });
    QVERIFY2(sim.start(), qPrintable(sim.errorString()));
    serial::SerialPort port(serial::make_system_backend());
    QCOMPARE(port.serial_open(sim.linkPath().toStdString(), opening_rate(nullptr, 115200)), 0);
    QuietObserver observer;
    loader::StopRequest stop;
    loader::TargetOptions target;
    target.chip_unknown = true;
    ModuleSession session(port, observer, stop, target);
    QCOMPARE(session.connect(115200), RunOutcome::Succeeded);
    const loader::Chip* found = nullptr;
    QCOMPARE(session.identify(found), RunOutcome::Succeeded);
    std::string readMac;
    std::string readRevision = "unset";
    QCOMPARE(session.read_mac(readMac), RunOutcome::Succeeded);
    QCOMPARE(session.read_revision(readRevision), RunOutcome::Succeeded);
    QCOMPARE(QString::fromStdString(readMac), mac);
    QCOMPARE(QString::fromStdString(readRevision), revision);
    session.leave(RunOutcome::Succeeded);
    QVERIFY(sim.finish());
}

QTEST_GUILESS_MAIN(TestModuleFacts)
#include "tst_module_facts.moc"
