// The API key when no secret store can be reached (no D-Bus session here): it is
// never written in the clear, and a plain key of an older version is never lost.
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "app_test_support.h"

class TestSecretStoreUnreachable : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void plainKeyStaysUntilAStoreTakesIt();
    void typedKeyIsNotWrittenInTheClear();

private:
    std::unique_ptr<MainWindow> openWindow();

    std::unique_ptr<QTemporaryDir> workDir;
    FakeOrvantaService service;
};

void TestSecretStoreUnreachable::initTestCase()
{
    // Before the first call into the store, which keeps its bus connection.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvanta-test-bus");
    qunsetenv("DISPLAY");
    ApiKeyStore keys;
    QVERIFY(!keys.read());
    QVERIFY(!keys.write(QStringLiteral("probe")));
}

void TestSecretStoreUnreachable::init()
{
    workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir::setCurrent(workDir->path()));
}

void TestSecretStoreUnreachable::cleanup()
{
    QDir::setCurrent(QDir::tempPath());
    workDir.reset();
}

std::unique_ptr<MainWindow> TestSecretStoreUnreachable::openWindow()
{
    return std::make_unique<MainWindow>(service.baseUrl());
}

void TestSecretStoreUnreachable::plainKeyStaysUntilAStoreTakesIt()
{
    writeSettingsFile("[global]\napikey=plain-key\n");
    for (int run = 0; run < 2; ++run) {
        auto window = openWindow();
        QCOMPARE(offeredKey(*window), QStringLiteral("plain-key"));
        window.reset();
        QCOMPARE(savedValue(QStringLiteral("global/apikey")).toString(), QStringLiteral("plain-key"));
        QCOMPARE(savedValue(QStringLiteral("global/speed")).toInt(), 4);
    }
}

void TestSecretStoreUnreachable::typedKeyIsNotWrittenInTheClear()
{
    writeSettingsFile({});
    {
        auto window = openWindow();
        enterApiKey(*window, QStringLiteral("typed-key"));
        QCOMPARE(offeredKey(*window), QStringLiteral("typed-key"));
    }
    QVERIFY(!settingsFileBytes().contains("typed-key"));
    QVERIFY(!savedValue(QStringLiteral("global/apikey")).isValid());
    QCOMPARE(savedValue(QStringLiteral("global/speed")).toInt(), 4);

    auto window = openWindow();
    QCOMPARE(offeredKey(*window), QString());
}

QTEST_MAIN(TestSecretStoreUnreachable)
#include "tst_secret_store_unreachable.moc"
