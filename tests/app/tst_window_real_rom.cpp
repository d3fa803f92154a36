// The window's own run through a chip's real ROM: scripts/real-rom-tests.sh starts
// an emulated ESP32 in its download mode, lays out a working directory as a user's
// (options.ini naming the port, the esp32 family, 921600 baud, 4M and dio, the
// bootloader, partition table and application beside it) and compares the flash
// after the emulator has gone. Here the window is opened there and "Прошить" pressed.
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "fake_orvanta_service.h"
#include "mainwindow.h"

class TestWindowRealRom : public QObject {
    Q_OBJECT

private slots:
    void flashesThroughTheRom();
};

void TestWindowRealRom::flashesThroughTheRom()
{
    const QString dir = qEnvironmentVariable("ORVANTA_REAL_ROM_DIR");
    if (dir.isEmpty()) {
        QSKIP("needs the emulated chip scripts/real-rom-tests.sh sets up (ORVANTA_REAL_ROM_DIR)");
    }
    QVERIFY(QDir::setCurrent(dir));
    // Nothing is downloaded; the stand-in keeps the window's start away from the live service.
    FakeOrvantaService service;
    MainWindow window(service.baseUrl(), [] { return QList<PortEntry>(); });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    auto* button = window.findChild<QPushButton*>(QStringLiteral("pushButton"));
    auto* status = window.findChild<QLabel*>(QStringLiteral("label_3"));
    QVERIFY(button && status);
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!button->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), 120000);
    QCOMPARE(status->text(), QStringLiteral("Загрузка... 100%"));
}

QTEST_MAIN(TestWindowRealRom)
#include "tst_window_real_rom.moc"
