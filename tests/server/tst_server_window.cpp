// The flash button's service roads through the main window, against a stand-in
// service on 127.0.0.1: profile chosen or not, build, download, and the run that
// flashes the downloaded file.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "app_test_support.h"
#include "fake_orvanta_service.h"
#include "romsim_process.h"

using Answer = FakeOrvantaService::Answer;

namespace {

const QString kKey = QStringLiteral("window-key");
const QString kMissingPort = QStringLiteral("/nonexistent/ttyORV0");
constexpr int kRunWaitMs = 60000;

QByteArray firmwareImage(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 13 + 1);
    }
    bytes[0] = static_cast<char>(0xE9);  // image magic
    return bytes;
}

}  // namespace

class TestServerWindow : public QObject, public WindowTestBench {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void flashButtonRoads_data();
    void flashButtonRoads();
    void downloadedFirmwareReachesFlash();

private:
    // A window with the key entered and the profile list of esp8266 in its box.
    std::unique_ptr<MainWindow> openKeyedWindow();
    void pressFlash(MainWindow& window, int profileIndex, const QString& port);
};

void TestServerWindow::init()
{
    QVERIFY(setUp());
    writeSettingsFile("");  // not a first start: no key dialog from the constructor
    service->setApiKey(kKey.toUtf8());
    service->setAnswer("/api/app/profiles/esp8266", Answer::ok(R"({"esp8266":[{"id":17,"name":"Office"}]})"));
}

void TestServerWindow::cleanup()
{
    tearDown();
    setStoredKey(QString());  // the window keeps the key it was given
}

std::unique_ptr<MainWindow> TestServerWindow::openKeyedWindow()
{
    auto window = openWindow();
    enterApiKey(*window, kKey);
    auto* profiles = widget<QComboBox>(*window, "comboBox_5");
    [&] { QTRY_COMPARE(profiles->count(), 2); }();
    return QTest::currentTestFailed() ? nullptr : std::move(window);
}

void TestServerWindow::pressFlash(MainWindow& window, int profileIndex, const QString& port)
{
    widget<QCheckBox>(window, "checkBox_2")->setChecked(true);
    widget<QComboBox>(window, "comboBox_5")->setCurrentIndex(profileIndex);
    widget<QComboBox>(window, "comboBox_3")->setCurrentText(port);
    widget<QPushButton>(window, "pushButton")->click();
}

void TestServerWindow::flashButtonRoads_data()
{
    QTest::addColumn<int>("profileIndex");
    QTest::addColumn<QList<QByteArray>>("paths");

    QTest::newRow("latest firmware") << 0 << QList<QByteArray> { "/api/esp8266/latest" };
    QTest::newRow("profile built first") << 1 << QList<QByteArray> { "/api/esp8266/compile/17", "/api/esp8266/latest" };
}

void TestServerWindow::flashButtonRoads()
{
    QFETCH(int, profileIndex);
    QFETCH(QList<QByteArray>, paths);

    service->setAnswer("/api/esp8266/compile/17", Answer::ok("built"));
    service->setAnswer("/api/esp8266/latest", Answer::ok(firmwareImage(2048)));
    auto window = openKeyedWindow();
    QVERIFY(window);
    auto* button = widget<QPushButton>(*window, "pushButton");
    auto* status = widget<QLabel>(*window, "label_3");
    pressFlash(*window, profileIndex, kMissingPort);
    QVERIFY(!button->isEnabled());
    // The run on the downloaded file cannot open the port and frees the button.
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), kRunWaitMs);
    QCOMPARE(status->text(), QStringLiteral("Ошибка открытия порта"));
    QCOMPARE(widget<QLineEdit>(*window, "lineEdit")->text(), QStringLiteral("esp8266_temp.bin"));
    QList<QByteArray> commandPaths = service->requestedPaths();
    commandPaths.erase(std::remove_if(commandPaths.begin(), commandPaths.end(),
                           [](const QByteArray& path) { return path.startsWith("/api/app/profiles/"); }),
        commandPaths.end());
    QCOMPARE(commandPaths, paths);
}

void TestServerWindow::downloadedFirmwareReachesFlash()
{
    RomSimProcess romsim(RomSimProcess::Chip::Esp8266);
    QVERIFY2(romsim.start(), qPrintable(romsim.errorString()));
    const QByteArray firmware = firmwareImage(5000);
    Answer built = Answer::ok("{\"status\":\"ok\"}");
    built.pauseAfter = 0;
    service->setAnswer("/api/esp8266/compile/17", built);
    service->setAnswer("/api/esp8266/latest", Answer::ok(firmware));
    service->setAnswer("/api/app/profiles/esp32", Answer::ok("{}"));
    auto window = openKeyedWindow();
    QVERIFY(window);
    auto* button = widget<QPushButton>(*window, "pushButton");

    pressFlash(*window, 1, romsim.linkPath());
    // Another family chosen while the service builds: the esp8266 build is still
    // what is fetched and flashed, with the esp8266 plan.
    QTRY_COMPARE(service->pausedCount(), 1);
    widget<QComboBox>(*window, "comboBox_6")->setCurrentIndex(2);
    service->resumePaused();
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), kRunWaitMs);
    QVERIFY2(romsim.finish(), qPrintable(romsim.standardError()));
    QCOMPARE(widget<QLineEdit>(*window, "lineEdit")->text(), QStringLiteral("esp8266_temp.bin"));
    QVERIFY2(widget<QLabel>(*window, "label_3")->text() == QStringLiteral("Загрузка... 100%"),
        qPrintable(romsim.commandLog().join('\n')));

    // The window's flash mode qio and size 1M go into bytes 2 and 3 on the way.
    QByteArray expected = firmware;
    expected[2] = '\x00';
    expected[3] = '\x20';
    QCOMPARE(romsim.flashImage().left(expected.size()), expected);
}

QTEST_MAIN(TestServerWindow)
#include "tst_server_window.moc"
