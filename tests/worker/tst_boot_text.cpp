// What a module printed after a reset, read as why it did not answer: real ROM
// boot texts of both kinds of ROM in both boot modes, at the rate they were read.
#include <QtTest>

#include "boot_text.h"

Q_DECLARE_METATYPE(BootSymptom)

class TestBootText : public QObject {
    Q_OBJECT

private slots:
    void symptomOfWhatWasHeard_data();
    void symptomOfWhatWasHeard();
};

void TestBootText::symptomOfWhatWasHeard_data()
{
    QTest::addColumn<QByteArray>("heard");
    QTest::addColumn<uint>("rate");
    QTest::addColumn<BootSymptom>("symptom");

    const QByteArray esp8266Download = "\r\n ets Jan  8 2013,rst cause:2, boot mode:(1,7)\r\n\r\n";
    const QByteArray esp8266Flash = "\r\n ets Jan  8 2013,rst cause:2, boot mode:(3,6)\r\n\r\n"
                                    "load 0x4010f000, len 3424, room 16 \r\ntail 0\r\nchksum 0x2e\r\n";
    QTest::newRow("ESP8266 download mode") << esp8266Download << 74880u << BootSymptom::DownloadMode;
    // A real ROM's first bytes after the reset are often noise.
    QTest::newRow("ESP8266 download mode after noise")
        << QByteArray("\x00\xf2\x8c") + esp8266Download << 74880u << BootSymptom::DownloadMode;
    QTest::newRow("ESP8266 from flash") << esp8266Flash << 74880u << BootSymptom::FirmwareBoot;
    QTest::newRow("ESP8266 from flash, its firmware at another rate")
        << esp8266Flash + "\x83\xfe\x1c\x9a\xe1\xc3" << 74880u << BootSymptom::FirmwareBoot;
    QTest::newRow("ESP8266 download text readable at 115200") << esp8266Download << 115200u << BootSymptom::FastCrystal;
    QTest::newRow("ESP8266 from flash readable at 115200") << esp8266Flash << 115200u << BootSymptom::FirmwareBoot;

    QTest::newRow("ESP32 download mode") << QByteArray(
        "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x3 "
        "(DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\nwaiting for download\r\n")
                                         << 115200u << BootSymptom::DownloadMode;
    QTest::newRow("ESP32 from flash") << QByteArray(
        "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
        "configsip: 0, SPIWP:0xee\r\nmode:DIO, clock div:2\r\nentry 0x400806f0\r\n")
                                      << 115200u << BootSymptom::FirmwareBoot;
    QTest::newRow("ESP32-C3 download mode, its last line not yet in") << QByteArray(
        "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\nrst:0x1 (POWERON),boot:0x4 "
        "(DOWNLOAD(USB/UART0/1))\r\n") << 115200u << BootSymptom::DownloadMode;
    QTest::newRow("ESP32-S3 through USB")
        << QByteArray("ESP-ROM:esp32s3-20210327\r\nBuild:Mar 27 2021\r\nrst:0x15 (USB_UART_CHIP_RESET),boot:0x23 "
                      "(DOWNLOAD(USB/UART0))\r\nSaved PC:0x40048de8\r\nwaiting for download\r\n")
        << 115200u << BootSymptom::DownloadMode;
    QTest::newRow("ESP32-C6 from flash") << QByteArray(
        "ESP-ROM:esp32c6-20220919\r\nBuild:Sep 19 2022\r\nrst:0x1 (POWERON),boot:0x6f "
        "(SPI_FAST_FLASH_BOOT)\r\nSPIWP:0xee\r\n")
                                         << 115200u << BootSymptom::FirmwareBoot;

    QTest::newRow("nothing") << QByteArray() << 115200u << BootSymptom::Nothing;
    QTest::newRow("a firmware's lines, no reset seen")
        << QByteArray("I (310) app: firmware started\r\nwifi: connecting\r\n") << 115200u << BootSymptom::OtherText;
    QTest::newRow("a modem's echo") << QByteArray("AT\r\r\nOK\r\n") << 115200u << BootSymptom::OtherText;
    QTest::newRow("garbage") << QByteArray("\x8c\xf2\x1e\x80\xfe\x9b\x00\xe3\x71\xc4\x8a\xd5") << 74880u
                             << BootSymptom::Garbage;
    QTest::newRow("text under one byte in ten of noise")
        << QByteArray("load 0x4010f000\xfe\xff, len 3424, room 16\x81") << 74880u << BootSymptom::OtherText;
    QTest::newRow("more noise than that") << QByteArray("load\xfe\xff\x80\x81 0x40") << 74880u << BootSymptom::Garbage;
}

void TestBootText::symptomOfWhatWasHeard()
{
    QFETCH(QByteArray, heard);
    QFETCH(uint, rate);
    QFETCH(BootSymptom, symptom);
    QCOMPARE(classify_boot_text(heard.toStdString(), rate), symptom);
}

QTEST_GUILESS_MAIN(TestBootText)
#include "tst_boot_text.moc"
