// The program's icon: every size the desktop asks for is drawn, none is scaled.
#include <QtTest>

#include "app_icon.h"

class TestAppIcon : public QObject {
    Q_OBJECT

private slots:
    void everySizeIsDrawn_data();
    void everySizeIsDrawn();
};

void TestAppIcon::everySizeIsDrawn_data()
{
    QTest::addColumn<int>("size");
    for (int size : { 16, 24, 32, 48, 64, 128, 256 }) {
        QTest::addRow("%dx%d", size, size) << size;
    }
}

void TestAppIcon::everySizeIsDrawn()
{
    QFETCH(int, size);
    const QIcon icon = applicationIcon();
    QVERIFY(icon.availableSizes().contains(QSize(size, size)));
    const QImage image = icon.pixmap(size, size).toImage();
    QCOMPARE(image.size(), QSize(size, size));
    // Drawn, not blank: the corner is transparent, the middle is not.
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(image.pixel(size / 2, size / 2)), 255);
}

QTEST_MAIN(TestAppIcon)
#include "tst_app_icon.moc"
