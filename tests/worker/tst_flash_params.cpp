// Flash mode and size names, their codes, the header template and the debug lines.
#include <QtTest>

#include "flash_params.h"
#include "log_capture.h"

class TestFlashParams : public QObject {
    Q_OBJECT

private slots:
    void modeCodes_data();
    void modeCodes();
    void sizeCodes_data();
    void sizeCodes();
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
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("code");
    QTest::newRow("512K") << QByteArray("512K") << 0x00;
    QTest::newRow("256K") << QByteArray("256K") << 0x10;
    QTest::newRow("1M") << QByteArray("1M") << 0x20;
    QTest::newRow("2M") << QByteArray("2M") << 0x30;
    QTest::newRow("4M") << QByteArray("4M") << 0x40;
    QTest::newRow("8M") << QByteArray("8M") << 0x80;
    QTest::newRow("16M") << QByteArray("16M") << 0x90;
    QTest::newRow("16m in small letters") << QByteArray("16m") << 0x90;
    QTest::newRow("32M is not in the table") << QByteArray("32M") << -1;
    QTest::newRow("empty") << QByteArray("") << -1;
}

void TestFlashParams::sizeCodes()
{
    QFETCH(QByteArray, name);
    QFETCH(int, code);
    QCOMPARE(flash_size_code(loader::kEsp8266, name.toStdString()), code);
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
