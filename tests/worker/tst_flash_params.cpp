// Flash mode and size names, their codes, the header template and the debug lines.
#include <QtTest>

#include "firmware_family.h"
#include "flash_params.h"
#include "log_capture.h"

class TestFlashParams : public QObject {
    Q_OBJECT

private slots:
    void modeCodes_data();
    void modeCodes();
    void sizeCodes_data();
    void sizeCodes();
    void laterChipsHaveFamiliesTheWindowDoesNotList_data();
    void laterChipsHaveFamiliesTheWindowDoesNotList();
    void templateFromWindowChoices_data();
    void templateFromWindowChoices();
};

void TestFlashParams::modeCodes_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("code");
    QTest::newRow("qio") << QByteArray("qio") << 0;
    QTest::newRow("qout") << QByteArray("qout") << 1;
    QTest::newRow("dio") << QByteArray("dio") << 2;
    QTest::newRow("DIO in capitals") << QByteArray("DIO") << 2;
    QTest::newRow("dout mixed case") << QByteArray("dOuT") << 3;
    QTest::newRow("empty") << QByteArray("") << -1;
    QTest::newRow("prefix only") << QByteArray("qo") << -1;
    QTest::newRow("trailing blank") << QByteArray("dio ") << -1;
    QTest::newRow("non-ASCII letter") << QByteArray("dіo") << -1;
}

void TestFlashParams::modeCodes()
{
    QFETCH(QByteArray, name);
    QFETCH(int, code);
    QCOMPARE(flash_mode_code(name.toStdString()), code);
}

void TestFlashParams::sizeCodes_data()
{
    QTest::addColumn<QByteArray>("chip");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("code");
    QTest::newRow("512K") << QByteArray("esp8266") << QByteArray("512K") << 0x00;
    QTest::newRow("256K") << QByteArray("esp8266") << QByteArray("256K") << 0x10;
    QTest::newRow("1M") << QByteArray("esp8266") << QByteArray("1M") << 0x20;
    QTest::newRow("2M") << QByteArray("esp8266") << QByteArray("2M") << 0x30;
    QTest::newRow("4M") << QByteArray("esp8266") << QByteArray("4M") << 0x40;
    QTest::newRow("8M") << QByteArray("esp8266") << QByteArray("8M") << 0x80;
    QTest::newRow("16M") << QByteArray("esp8266") << QByteArray("16M") << 0x90;
    QTest::newRow("16m in small letters") << QByteArray("esp8266") << QByteArray("16m") << 0x90;
    QTest::newRow("32M is not in the table") << QByteArray("esp8266") << QByteArray("32M") << -1;
    QTest::newRow("empty") << QByteArray("esp8266") << QByteArray("") << -1;
    // The later chips' bootloaders read the size index from 1M on.
    QTest::newRow("ESP32-S2 1M") << QByteArray("esp32s2") << QByteArray("1M") << 0x00;
    QTest::newRow("ESP32-S3 2M") << QByteArray("esp32s3") << QByteArray("2M") << 0x10;
    QTest::newRow("ESP32-C3 4M") << QByteArray("esp32c3") << QByteArray("4M") << 0x20;
    QTest::newRow("ESP32-C6 8M") << QByteArray("esp32c6") << QByteArray("8M") << 0x30;
    QTest::newRow("ESP32-S3 16M") << QByteArray("esp32s3") << QByteArray("16M") << 0x40;
    QTest::newRow("ESP32-C3 has no 512K") << QByteArray("esp32c3") << QByteArray("512K") << -1;
}

void TestFlashParams::sizeCodes()
{
    QFETCH(QByteArray, chip);
    QFETCH(QByteArray, name);
    QFETCH(int, code);
    const loader::Chip* row = loader::chip_by_id(chip.constData());
    QVERIFY(row != nullptr);
    QCOMPARE(flash_size_code(*row, name.toStdString()), code);
}

void TestFlashParams::laterChipsHaveFamiliesTheWindowDoesNotList_data()
{
    QTest::addColumn<QByteArray>("chip");
    QTest::addColumn<uint>("bootloaderAddress");
    QTest::newRow("ESP32-S2") << QByteArray("esp32s2") << 0x1000u;
    QTest::newRow("ESP32-S3") << QByteArray("esp32s3") << 0x0u;
    QTest::newRow("ESP32-C3") << QByteArray("esp32c3") << 0x0u;
    QTest::newRow("ESP32-C6") << QByteArray("esp32c6") << 0x0u;
}

void TestFlashParams::laterChipsHaveFamiliesTheWindowDoesNotList()
{
    QFETCH(QByteArray, chip);
    QFETCH(uint, bootloaderAddress);
    const loader::Chip* row = loader::chip_by_id(chip.constData());
    QVERIFY(row != nullptr);
    const std::optional<FirmwareFamily> family = family_for_chip(*row);
    QVERIFY(family);
    QCOMPARE(QByteArray(family_name(*family)), chip);
    const std::vector<ImagePlanStep> plan = image_plan(*family, "app.bin", "4M");
    QCOMPARE(plan.size(), size_t(3));
    QCOMPARE(QString::fromStdString(plan[0].file), QString(chip + "_bootloader.bin"));
    QCOMPARE(plan[0].address, bootloaderAddress);
    QCOMPARE(QString::fromStdString(plan[1].file), QString(chip + "_partitions_4MB.bin"));
    QCOMPARE(plan[1].address, 0x8000u);
    QCOMPARE(plan[2].address, 0x10000u);
    // The window's list keeps its four items: no index reaches the later families.
    for (int index = -1; index <= 8; ++index) {
        QVERIFY(family_from_index(index) != *family);
    }
}

void TestFlashParams::templateFromWindowChoices_data()
{
    QTest::addColumn<QByteArray>("size");
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QStringList>("log");

    QTest::newRow("dio and 4M") << QByteArray("4M") << QByteArray("dio") << QByteArray("\xE9\x00\x02\x40", 4)
                                << QStringList { "setting flash size from 1M to 4M",
                                       "setting flash mode from qio to dio" };
    QTest::newRow("unchanged values still log")
        << QByteArray("1M") << QByteArray("qio") << QByteArray("\xE9\x00\x00\x20", 4)
        << QStringList { "setting flash size from 1M to 1M", "setting flash mode from qio to qio" };
    QTest::newRow("unknown values keep the defaults")
        << QByteArray("3M") << QByteArray("") << QByteArray("\xE9\x00\x00\x20", 4)
        << QStringList { "invalid flash size value: 3M", "invalid flash mode value: " };
    QTest::newRow("16m dout") << QByteArray("16m") << QByteArray("DOUT") << QByteArray("\xE9\x00\x03\x90", 4)
                              << QStringList { "setting flash size from 1M to 16M",
                                     "setting flash mode from qio to dout" };
}

void TestFlashParams::templateFromWindowChoices()
{
    QFETCH(QByteArray, size);
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, header);
    QFETCH(QStringList, log);

    LogCapture capture;
    FlashParameters params(loader::kEsp8266);
    const int sizeSet = params.set_flash_size(size.toStdString());
    const int modeSet = params.set_flash_mode(mode.toStdString());
    QCOMPARE(sizeSet, log[0].startsWith("setting") ? 1 : 0);
    QCOMPARE(modeSet, log[1].startsWith("setting") ? 1 : 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(params.image_header.data()), 4), header);
    QStringList lines;
    for (const std::string& line : capture.lines()) {
        lines << QString::fromStdString(line);
    }
    QCOMPARE(lines, log);
}

QTEST_GUILESS_MAIN(TestFlashParams)
#include "tst_flash_params.moc"
