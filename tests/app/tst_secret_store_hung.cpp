// A secret store that stops answering (its daemon frozen on a D-Bus session of this
// test's own): the window still comes up and goes down, each request costs one
// bounded wait, and a plain key of an older version is kept.
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include <signal.h>

#include "app_test_support.h"
#include "romsim_process.h"

// Runs the main window against a real keyring daemon that has been stopped while it still holds
// its place on a private bus. initTestCase builds this in a fixed order: the bus, its address in
// this process's environment, the daemon, one successful call into the store, then the stop. Both
// tests share the stopped daemon, work in a temporary directory of their own and close the window
// at the end of an inner scope, so that they can check the files it leaves. cleanupTestCase ends
// the daemon before the bus.
class TestSecretStoreHung : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void plainKeyIsUsedAndKept();
    void exitDuringADownloadStartsNoRun();

private:
    qint64 secretServiceOwner();

    QTemporaryDir home;
    QProcess bus;
    QProcess keyring;
    // Process ID of the daemon that owns the secrets name, 0 until it is found; cleanup relies on
    // that 0.
    qint64 frozen = 0;
};

// Asks the bus which process owns the secrets name. A reply holding "uint32 4242" gives 4242; with
// no owner there is no such text and the result is 0, so callers can poll.
qint64 TestSecretStoreHung::secretServiceOwner()
{
    QProcess query;
    query.start(QStringLiteral("dbus-send"),
        { QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
            QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
            QStringLiteral("string:org.freedesktop.secrets") });
    query.waitForFinished();
    const QRegularExpressionMatch pid
        = QRegularExpression(QStringLiteral("uint32 (\\d+)")).match(QString::fromLatin1(query.readAllStandardOutput()));
    return pid.hasMatch() ? pid.captured(1).toLongLong() : 0;
}

void TestSecretStoreHung::initTestCase()
{
    QVERIFY(home.isValid());
    // Without a fork the daemon stays this QProcess's own child, so kill() reaches it, and the
    // address arrives on the pipe read below.
    bus.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
    QVERIFY2(bus.waitForReadyRead(10000), "dbus-daemon did not start");
    const QByteArray address = bus.readLine().trimmed();
    QVERIFY(!address.isEmpty());
    // Before the first call into the store, which keeps its bus connection.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    // Copied after the address was set, so the keyring daemon joins the private bus; the changed
    // directories keep it away from the user's own keyrings.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    env.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));  // the test session's own daemon
    keyring.setProcessEnvironment(env);
    keyring.start(QStringLiteral("gnome-keyring-daemon"),
        { QStringLiteral("--foreground"), QStringLiteral("--components=secrets"), QStringLiteral("--unlock") });
    QVERIFY2(keyring.waitForStarted(), "gnome-keyring-daemon did not start");
    keyring.write("pw");
    // The daemon reads the password up to the end of its input, so the channel must be closed.
    keyring.closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT((frozen = secretServiceOwner()) != 0, 10000);
    qputenv("ORVANTA_PRIVATE_KEYRING", "1");
    QVERIFY(setStoredKey(QString()));
    // A stopped process keeps its connection and its name, so calls are delivered and never
    // answered. A killed one would lose the name.
    QCOMPARE(::kill(static_cast<pid_t>(frozen), SIGSTOP), 0);
}

void TestSecretStoreHung::cleanupTestCase()
{
    // The guard matters because kill() with 0 signals the whole process group. SIGKILL also ends a
    // stopped process, where SIGTERM would stay pending.
    if (frozen != 0) {
        ::kill(static_cast<pid_t>(frozen), SIGKILL);
    }
    keyring.kill();
    keyring.waitForFinished();
    bus.kill();
    bus.waitForFinished();
}

void TestSecretStoreHung::plainKeyIsUsedAndKept()
{
    QTemporaryDir workDir;
    QVERIFY(QDir::setCurrent(workDir.path()));
    writeSettingsFile("[global]\napikey=plain-key\nspeed=6\n");
    {
        FakeOrvantaService service;
        MainWindow window(service.baseUrl());
        QCOMPARE(offeredKey(window), QStringLiteral("plain-key"));
    }
    QCOMPARE(savedValue(QStringLiteral("global/apikey")).toString(), QStringLiteral("plain-key"));
    QCOMPARE(savedValue(QStringLiteral("global/speed")).toInt(), 6);
    QDir::setCurrent(QDir::tempPath());
}

void TestSecretStoreHung::exitDuringADownloadStartsNoRun()
{
    QTemporaryDir workDir;
    QVERIFY(QDir::setCurrent(workDir.path()));
    writeSettingsFile("[global]\napikey=plain-key\nserv=2\n");
    FakeOrvantaService service;
    service.setApiKey("plain-key");
    service.setAnswer("/api/app/profiles/esp8266", FakeOrvantaService::Answer::ok("{}"));
    FakeOrvantaService::Answer firmware = FakeOrvantaService::Answer::ok(QByteArray(1000, '\x33'));
    firmware.pauseAfter = 300;
    service.setAnswer("/api/esp8266/latest", firmware);
    RomSimProcess romsim(RomSimProcess::Chip::Esp8266);
    QVERIFY2(romsim.start(), qPrintable(romsim.errorString()));
    {
        MainWindow window(service.baseUrl());
        widget<QComboBox>(window, "comboBox_3")->setEditText(romsim.linkPath());
        QTRY_COMPARE(widget<QComboBox>(window, "comboBox_5")->count(), 1);
        widget<QPushButton>(window, "pushButton")->click();
        // 300 of the 1000 bytes on disk show that the download is under way and held.
        QTRY_COMPARE(QFileInfo(QStringLiteral("esp8266_temp.bin")).size(), qint64(300));
        // The rest of the firmware comes while the window waits for the store on its
        // way out: had the download not been cancelled, it would launch a run then.
        QTimer::singleShot(1000, &service, [&service] { service.resumePaused(); });
        QCOMPARE(execAfter([&window] { exitAction(window)->trigger(); }), 0);
    }
    // Still 300, so the other 700 bytes never reached the file.
    QCOMPARE(QFileInfo(QStringLiteral("esp8266_temp.bin")).size(), qint64(300));
    romsim.finish(500);
    QCOMPARE(romsim.commandLog(), QStringList());
    QDir::setCurrent(QDir::tempPath());
}

QTEST_MAIN(TestSecretStoreHung)
#include "tst_secret_store_hung.moc"
