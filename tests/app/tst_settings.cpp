// The choices kept in "options.ini" and the API key kept in the secret store:
// restore at construction, save at the end, the move of a plain key into the store.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "app_test_support.h"
#include "fake_orvanta_service.h"

namespace {

// Starts and ends the main window around a prepared options.ini, the secret store and a fake web
// service, then checks the widgets, the saved values, the store and the keys sent. The usual path
// is to write the file, open a window in an inner scope and read everything back after the scope,
// because destroying the window is what saves the choices. The _data slots feed rows to the test
// of the same name. Tests that look at log output share this list: they clear it, install
// collectDebugLine, and put the former handler back before they judge the lines.
QStringList debugLines;

// Qt takes a plain function pointer as message handler, which can't carry state, so the lines go
// to a global. Messages of every severity are kept, and none is printed while this is installed.
void collectDebugLine(QtMsgType, const QMessageLogContext&, const QString& text)
{
    debugLines << text;
}

}  // namespace

// QObject has to be the first base, as moc requires. The bench supplies what is used here without
// a declaration, such as openWindow(), service and presentPorts.
class TestSettings : public QObject, public WindowTestBench {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    // QtTest runs the tests in the order declared here, with init() and cleanup() around each one
    // and, for a test with data, around each row.
    void firstStartHasDefaultsAndAsksForTheKeyFirst();
    void everyChoiceSurvivesARestart();
    void portRestore_data();
    void portRestore();
    void indexRestore_data();
    void indexRestore();
    void serverSwitch_data();
    void serverSwitch();
    void damagedFile_data();
    void damagedFile();
    void earlierSetAsideFileIsKept();
    void fileSpoiledWhileRunningDoesNotStopTheEnd();
    void plainKeyMovesIntoTheStore();
    void storedKeyWinsOverThePlainOne();
    void keyIsKeptExactlyAndNeverShown();
    void unwritableWorkingDirectory();

private:
    QList<QByteArray> sentKeys() const;
};

// Writes a probe and reads it back. If this fails, QtTest runs none of the tests, so a missing
// store shows up as one failure here and not as many misleading ones later.
void TestSettings::initTestCase()
{
    // Every test here needs a secret store that answers.
    QVERIFY(setStoredKey(QStringLiteral("probe")));
    QCOMPARE(storedKey(), QStringLiteral("probe"));
}

void TestSettings::init()
{
    QVERIFY(setUp());
}

void TestSettings::cleanup()
{
    tearDown();
}

void TestSettings::cleanupTestCase()
{
    setStoredKey(QString());
}

// Collects the key header of the requests in the order they came, so last() belongs to the newest
// request and comparing the whole list also proves that nothing else was sent.
QList<QByteArray> TestSettings::sentKeys() const
{
    QList<QByteArray> keys;
    for (const FakeOrvantaService::Request& request : service->requests()) {
        keys << request.headerValues("X-Auth-Token");
    }
    return keys;
}

void TestSettings::firstStartHasDefaultsAndAsksForTheKeyFirst()
{
    QString dialogName;
    // Starts as true so that the check below passes only if the handler really found the main
    // window and saw it hidden; a window that was not found would fail the test.
    bool windowShown = true;
    // Must be in place before openWindow(), since the modal dialog opens during that call and
    // holds it up until someone answers.
    ModalAnswer answer([&](QWidget* modal) {
        dialogName = modal->objectName();
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (qobject_cast<MainWindow*>(top)) {
                windowShown = top->isVisible();
            }
        }
        apiKeyAnswer(std::nullopt)(modal);
    });
    auto window = openWindow();
    QVERIFY(answer.wasAnswered());
    QCOMPARE(dialogName, QStringLiteral("DialogUI"));
    QVERIFY(!windowShown);
    // Opening the window writes nothing; the file appears only when the window ends.
    QVERIFY(!QFile::exists(kSettingsFile));

    auto* port = widget<QComboBox>(*window, "comboBox_3");
    // With no saved port an empty row follows the present ones and is selected, so no device is
    // picked by accident.
    QCOMPARE(comboItems(port), presentPorts + QStringList { QString() });
    QCOMPARE(port->currentIndex(), port->count() - 1);
    QCOMPARE(port->currentText(), QString());
    QCOMPARE(widget<QComboBox>(*window, "comboBox_4")->currentText(), QStringLiteral("115200"));
    QCOMPARE(widget<QLineEdit>(*window, "lineEdit")->text(), QStringLiteral("esp8266.bin"));
    QCOMPARE(widget<QComboBox>(*window, "comboBox")->currentText(), QStringLiteral("1M"));
    QCOMPARE(widget<QComboBox>(*window, "comboBox_2")->currentText(), QStringLiteral("qio"));
    QCOMPARE(widget<QComboBox>(*window, "comboBox_6")->currentText(), QStringLiteral("esp8266"));
    QVERIFY(!widget<QCheckBox>(*window, "checkBox_2")->isChecked());
    QCOMPARE(offeredKey(*window), QString());

    // The first orderly end creates the file with every default.
    window.reset();
    // The lists are saved as row numbers, not as texts: 4 is the row that showed 115200 above.
    // Port and file name are saved as texts.
    QCOMPARE(savedValue(QStringLiteral("global/speed")).toInt(), 4);
    QCOMPARE(savedValue(QStringLiteral("global/flashsize")).toInt(), 0);
    QCOMPARE(savedValue(QStringLiteral("global/flashmode")).toInt(), 0);
    QCOMPARE(savedValue(QStringLiteral("global/comport")).toString(), QString());
    QCOMPARE(savedValue(QStringLiteral("global/mode")).toInt(), 0);
    QCOMPARE(savedValue(QStringLiteral("global/serv")).toInt(), 0);
    QCOMPARE(savedValue(QStringLiteral("global/file")).toString(), QStringLiteral("esp8266.bin"));
    QVERIFY(!savedValue(QStringLiteral("global/apikey")).isValid());
    // With no key given, not a single request went out.
    QVERIFY(service->requests().isEmpty());
}

void TestSettings::everyChoiceSurvivesARestart()
{
    const QString port = QStringLiteral("/dev/ttyUSB7");
    // Holds a blank and a comma on purpose: QSettings splits an unquoted INI value at commas, so
    // the path survives only if it is written and read with that in mind.
    const QString file = QStringLiteral("/srv/fw dir/a, b.bin");
    // An empty file is enough to make this no first start; with no file the key dialog would open
    // and nothing here would answer it.
    writeSettingsFile({});
    {
        auto window = openWindow();
        widget<QComboBox>(*window, "comboBox_3")->setEditText(port);
        widget<QLineEdit>(*window, "lineEdit")->setText(file);
        // The rows chosen here differ from the defaults (4 for the speed, 0 for the others), so a
        // default that was saved by mistake can't pass for the choice.
        widget<QComboBox>(*window, "comboBox_4")->setCurrentIndex(7);
        widget<QComboBox>(*window, "comboBox")->setCurrentIndex(2);
        widget<QComboBox>(*window, "comboBox_2")->setCurrentIndex(3);
        widget<QComboBox>(*window, "comboBox_6")->setCurrentIndex(2);
        widget<QCheckBox>(*window, "checkBox_2")->setChecked(true);
        enterApiKey(*window, QStringLiteral("key-123"));
    }
    QCOMPARE(savedValue(QStringLiteral("global/speed")).toInt(), 7);
    QCOMPARE(savedValue(QStringLiteral("global/flashsize")).toInt(), 2);
    QCOMPARE(savedValue(QStringLiteral("global/flashmode")).toInt(), 3);
    QCOMPARE(savedValue(QStringLiteral("global/comport")).toString(), port);
    QCOMPARE(savedValue(QStringLiteral("global/mode")).toInt(), 2);
    QCOMPARE(savedValue(QStringLiteral("global/serv")).toInt(), 2);
    QCOMPARE(savedValue(QStringLiteral("global/file")).toString(), file);
    QVERIFY(!savedValue(QStringLiteral("global/apikey")).isValid());
    QCOMPARE(storedKey(), QStringLiteral("key-123"));

    const QByteArray before = settingsFileBytes();
    // The first window may have sent requests of its own, so only the increase counts below.
    const int requestsBefore = service->requests().size();
    auto window = openWindow();
    auto* portBox = widget<QComboBox>(*window, "comboBox_3");
    QCOMPARE(portBox->currentText(), port);
    // This port is not among the present ones, so it gets a row of its own at the end.
    QCOMPARE(portBox->currentIndex(), portBox->count() - 1);
    QCOMPARE(widget<QLineEdit>(*window, "lineEdit")->text(), file);
    QCOMPARE(widget<QComboBox>(*window, "comboBox_4")->currentText(), QStringLiteral("921600"));
    QCOMPARE(widget<QComboBox>(*window, "comboBox")->currentText(), QStringLiteral("16M"));
    QCOMPARE(widget<QComboBox>(*window, "comboBox_2")->currentText(), QStringLiteral("dout"));
    QCOMPARE(widget<QComboBox>(*window, "comboBox_6")->currentText(), QStringLiteral("esp32"));
    QVERIFY(widget<QCheckBox>(*window, "checkBox_2")->isChecked());
    QCOMPARE(offeredKey(*window), QStringLiteral("key-123"));

    // The family handler asked with no key yet, so only the request at the end of
    // construction went out, with the restored key.
    QTRY_COMPARE(service->requests().size(), requestsBefore + 1);
    QCOMPARE(service->requests().last().path, QByteArray("/api/app/profiles/esp32"));
    QCOMPARE(sentKeys().last(), QByteArray("key-123"));
    // Compared byte for byte: restoring the choices must not rewrite the file while the window is
    // open.
    QCOMPARE(settingsFileBytes(), before);
}

// "appended" says whether the saved name needs a row of its own after the present ports. An
// invalid QVariant stands for a file with no port entry.
void TestSettings::portRestore_data()
{
    QTest::addColumn<QVariant>("saved");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("appended");
    // The bench's ports are ttyUSB0 and ttyACM1.

    QTest::newRow("no saved port") << QVariant() << QString() << true;
    QTest::newRow("port not present") << QVariant(QStringLiteral("COM7")) << QStringLiteral("COM7") << true;
    const QString longName = QStringLiteral("/dev/serial/by-id/") + QString(400, QLatin1Char('x'));
    QTest::newRow("name of hundreds of characters") << QVariant(longName) << longName << true;
    // The blanks at both ends must come back too, so the name may not be trimmed anywhere on the
    // way.
    QTest::newRow("non-ASCII name with blanks")
        << QVariant(QStringLiteral(" порт № 1 ")) << QStringLiteral(" порт № 1 ") << true;
    QTest::newRow("port present") << QVariant(QStringLiteral("ttyUSB0")) << QStringLiteral("ttyUSB0") << false;
    QTest::newRow("port present, not the first")
        << QVariant(QStringLiteral("ttyACM1")) << QStringLiteral("ttyACM1") << false;
    // Names are compared with their case: TTYUSB0 does not match ttyUSB0 and becomes a third row
    // after the two present ports.
    QTest::newRow("present port in other case")
        << QVariant(QStringLiteral("TTYUSB0")) << QStringLiteral("TTYUSB0") << true;
}

void TestSettings::portRestore()
{
    QFETCH(QVariant, saved);
    QFETCH(QString, expected);
    QFETCH(bool, appended);

    writeSettingsFile({});
    if (saved.isValid()) {
        // Going through QSettings gives blanks and non-ASCII letters the escaping Qt expects. The
        // temporary object is destroyed at the end of the statement, which puts the value on disk
        // before the window reads it.
        QSettings(kSettingsFile, QSettings::IniFormat).setValue(QStringLiteral("global/comport"), saved);
    }
    {
        auto window = openWindow();
        auto* port = widget<QComboBox>(*window, "comboBox_3");
        QCOMPARE(comboItems(port), appended ? presentPorts + QStringList { expected } : presentPorts);
        QCOMPARE(port->currentText(), expected);
        // The box is editable, so its text alone could be loose input; this proves that a real row
        // is selected.
        QCOMPARE(port->itemText(port->currentIndex()), expected);
    }
    QCOMPARE(savedValue(QStringLiteral("global/comport")).toString(), expected);
}

// Two rules meet here. A number outside the list selects nothing, which is -1: the speeds have
// rows 0 to 7, so 8 and -3 both end there. A text that is no whole number reads as 0 and selects
// the first row, so "4.5" gives 0 and not 4.
void TestSettings::indexRestore_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("box");
    QTest::addColumn<int>("expected");

    QTest::newRow("speed past the list") << QByteArray("speed=8") << QByteArray("comboBox_4") << -1;
    QTest::newRow("negative speed") << QByteArray("speed=-3") << QByteArray("comboBox_4") << -1;
    QTest::newRow("speed not a number") << QByteArray("speed=fast") << QByteArray("comboBox_4") << 0;
    QTest::newRow("speed as a fraction") << QByteArray("speed=4.5") << QByteArray("comboBox_4") << 0;
    QTest::newRow("empty speed") << QByteArray("speed=") << QByteArray("comboBox_4") << 0;
    QTest::newRow("flash size past the list") << QByteArray("flashsize=3") << QByteArray("comboBox") << -1;
    QTest::newRow("last flash mode") << QByteArray("flashmode=3") << QByteArray("comboBox_2") << 3;
    // Row 3 is disabled for the user, but a saved 3 still selects it, because setCurrentIndex()
    // does not look at the item's flags.
    QTest::newRow("family that cannot be chosen") << QByteArray("mode=3") << QByteArray("comboBox_6") << 3;
    QTest::newRow("family by name") << QByteArray("mode=esp32") << QByteArray("comboBox_6") << 0;
}

void TestSettings::indexRestore()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, box);
    QFETCH(int, expected);

    writeSettingsFile("[global]\n" + line + "\n");
    {
        auto window = openWindow();
        auto* combo = widget<QComboBox>(*window, box.constData());
        QCOMPARE(combo->currentIndex(), expected);
        // No selection must show as an empty box and not as the first row's text.
        if (expected < 0) {
            QCOMPARE(combo->currentText(), QString());
        }
        if (box == "comboBox_6" && expected == 3) {
            QCOMPARE(combo->currentText(), QStringLiteral("nrf24le1"));
            auto* model = qobject_cast<QStandardItemModel*>(combo->model());
            QVERIFY(!(model->item(3)->flags() & Qt::ItemIsEnabled));
        }
    }
    // Turns "speed=8" into "global/speed". The value saved at the end is the row shown, so the 8
    // has become -1 in the file.
    const QByteArray key = "global/" + line.left(line.indexOf('='));
    QCOMPARE(savedValue(QString::fromLatin1(key)).toInt(), expected);
}

// The value is read as a number and anything but 0 counts as checked. What is written back is Qt's
// check state, so 1 and -1 come back as 2, while "yes" reads as 0.
void TestSettings::serverSwitch_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<int>("saved");

    QTest::newRow("unchecked") << QByteArray("0") << false << 0;
    QTest::newRow("one counts as checked") << QByteArray("1") << true << 2;
    QTest::newRow("checked") << QByteArray("2") << true << 2;
    QTest::newRow("negative counts as checked") << QByteArray("-1") << true << 2;
    QTest::newRow("not a number") << QByteArray("yes") << false << 0;
}

void TestSettings::serverSwitch()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, checked);
    QFETCH(int, saved);

    writeSettingsFile("[global]\nserv=" + stored + "\n");
    {
        auto window = openWindow();
        QCOMPARE(widget<QCheckBox>(*window, "checkBox_2")->isChecked(), checked);
    }
    QCOMPARE(savedValue(QStringLiteral("global/serv")).toInt(), saved);
}

namespace {

// A stored value that nests lists depth levels deep, in the raw bytes of Qt's stream.
QByteArray nestedList(int depth)
{
    // The length is passed because the bytes contain NULs, at which a plain C string would end.
    // Each level adds 8 bytes, so a depth of 8000 makes 64000 bytes of nesting.
    QByteArray level("\0\0\0\x09\0\0\0\x01", 8);  // a list of one item
    return "[global]\nspeed=2\nx=@Variant(" + level.repeated(depth) + QByteArray("\0\0\0\x02\0\0\0\x05", 8) + ")\n";
}

}  // namespace

// With setAside false the file is used as far as it can be read, and only what can't be converted
// falls back. With setAside true nothing is taken from it: those rows hold speed=2 and still
// expect the default 4.
void TestSettings::damagedFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("setAside");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("speed");

    QByteArray noise(8192, '\0');
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    QRandomGenerator random(20240601);
    for (char& byte : noise) {
        byte = static_cast<char>(random.bounded(256));
    }
    const QString defaultFile = QStringLiteral("esp8266.bin");
    QTest::newRow("binary noise") << noise << false << defaultFile << QString() << 4;
    // A byte array converts to text, but a point does not, which leaves the port empty; the
    // rectangle and the size read as 0.
    QTest::newRow("values of other types")
        << QByteArray("[global]\nfile=@ByteArray(fw.bin)\ncomport=@Point(1 2)\nspeed=@Rect(1 2 3 4)\nserv=@Size(3 4)\n")
        << false << QStringLiteral("fw.bin") << QString() << 0;
    // QSettings hands these over as lists, whose parts are joined again with a comma and a blank.
    // That is why COM1,COM2 comes back as "COM1, COM2". A list where a number belongs reads as 0,
    // as the next row shows.
    QTest::newRow("lists where texts belong")
        << QByteArray("[global]\nfile=a, b.bin\ncomport=COM1,COM2\nspeed=2\n") << false << QStringLiteral("a, b.bin")
        << QStringLiteral("COM1, COM2") << 2;
    QTest::newRow("every value a list") << QByteArray(
        "[global]\ncomport=a,b\nfile=c,d\nspeed=1,2\nflashsize=1,2\nflashmode=1,2\nmode=1,2\nserv=1,2\n")
                                        << false << QStringLiteral("c, d") << QStringLiteral("a, b") << 0;
    QTest::newRow("keys outside the group")
        << QByteArray("speed=2\nfile=x.bin\n") << false << defaultFile << QString() << 4;
    QTest::newRow("unterminated group") << QByteArray("[global\nspeed=2\n") << false << defaultFile << QString() << 2;
    QTest::newRow("text after the end") << QByteArray("[global]\nspeed=1\n") + QByteArray("\0\0\xff\xfe garbage", 12)
                                        << false << defaultFile << QString() << 1;
    QTest::newRow("empty file") << QByteArray() << false << defaultFile << QString() << 4;
    QTest::newRow("NUL byte in a value") << QByteArray("[global]\nspeed=2\nfile=a\0b.bin\n", 29) << false
                                         << QStringLiteral("a") + QChar(0) + QStringLiteral("b.bin") << QString() << 2;
    // The last of the repeated entries wins, so 6.
    QTest::newRow("key repeated") << QByteArray("[global]\nspeed=2\nspeed=5\nspeed=6\n") << false << defaultFile
                                  << QString() << 6;

    QTest::newRow("stored list of billions of items")
        << QByteArray("[global]\nspeed=2\nx=@Variant(\\0\\0\\0\\x0bx7f)\n") << true << defaultFile << QString() << 4;
    // The group holding the bad value is not the one read for the choices, yet the file as a whole
    // is set aside.
    QTest::newRow("undecodable value in another group")
        << QByteArray("[global]\nspeed=2\n[other]\nx=@Variant(\\0\\0\\0\\x0bx7f)\n") << true << defaultFile << QString()
        << 4;
    // The literal is split because a C++ hex escape takes every hex digit that follows, and the b
    // would become part of it.
    QTest::newRow("stored value of a cut stream") << QByteArray("[g]\nspeed=2\nx=@Variant(\\0\\0\\0\\x\xa8"
                                                                "bx?f)\n")
                                                  << true << defaultFile << QString() << 4;
    // Qt reads nested lists by recursion, one round for each level, so this depth strains the
    // stack and not the memory.
    QTest::newRow("list nested thousands deep") << nestedList(8000) << true << defaultFile << QString() << 4;
    // \x40 is "@" and octal 151 is "i", so the marker appears only after unescaping; a search of
    // the raw bytes for "@Variant(" would miss it.
    QTest::newRow("stored value behind an escape")
        << QByteArray("[global]\nspeed=2\nx=\\x40Var\\151ant(\\0\\0\\0\\x0bx7f)\n") << true << defaultFile << QString()
        << 4;
    // Here the quotes break the marker up, and it stands in the second item of a list, not at the
    // start of the value.
    QTest::newRow("stored value in quotes, in a list")
        << QByteArray("[global]\nspeed=2\nx=a, \"@Var\"iant(\\0\\0\\0\\x0bx7f)\n") << true << defaultFile << QString()
        << 4;
    // Nothing but comment lines of 10 bytes, 1048576 of them, follows the speed. The syntax is
    // fine, so it is the size alone that gets this file set aside.
    QTest::newRow("10 MB") << "[global]\nspeed=2\n" + QByteArray("; padding\n").repeated(1024 * 1024) << true
                           << defaultFile << QString() << 4;
}

void TestSettings::damagedFile()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, setAside);
    QFETCH(QString, file);
    QFETCH(QString, port);
    QFETCH(int, speed);

    writeSettingsFile(content);
    debugLines.clear();
    // Installed before the window opens and removed after it is gone, so messages from both the
    // reading and the saving are caught.
    const QtMessageHandler previous = qInstallMessageHandler(collectDebugLine);
    {
        auto window = openWindow();
        QCOMPARE(widget<QLineEdit>(*window, "lineEdit")->text(), file);
        QCOMPARE(widget<QComboBox>(*window, "comboBox_3")->currentText(), port);
        QCOMPARE(widget<QComboBox>(*window, "comboBox_4")->currentIndex(), speed);
        QCOMPARE(widget<QComboBox>(*window, "comboBox")->currentIndex(), 0);  // no row holds a flash size that reads
        QVERIFY(!widget<QCheckBox>(*window, "checkBox_2")->isChecked());
    }
    qInstallMessageHandler(previous);

    const QStringList setAsideLines = debugLines.filter(QStringLiteral("could not be read"));
    if (setAside) {
        // Comparing the whole list also checks that the message comes just once.
        QCOMPARE(setAsideLines,
            QStringList { QStringLiteral(
                "options.ini could not be read and is kept as options.ini.bad; the defaults stand in for it") });
        QFile kept(QStringLiteral("options.ini.bad"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QVERIFY(kept.readAll() == content);
    } else {
        QCOMPARE(setAsideLines, QStringList());
        QVERIFY(!QFile::exists(QStringLiteral("options.ini.bad")));
    }
    // The end of the program writes a file that reads back.
    QCOMPARE(savedValue(QStringLiteral("global/speed")).toInt(), speed);
    QCOMPARE(savedValue(QStringLiteral("global/file")).toString(), file);
}

void TestSettings::earlierSetAsideFileIsKept()
{
    const QByteArray unreadable("[global]\nx=@Variant(\\0\\0\\0\\x0bx7f)\n");
    QFile earlier(QStringLiteral("options.ini.bad"));
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier");
    earlier.close();
    // options.ini.bad is taken, so the first pass must end up in .1 and the second in .2. Each
    // pass writes the bad file anew, because the window that ended before it left a readable one.
    for (const QString& name : { QStringLiteral("options.ini.bad.1"), QStringLiteral("options.ini.bad.2") }) {
        writeSettingsFile(unreadable);
        openWindow().reset();
        QFile kept(name);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), unreadable);
    }
    QVERIFY(earlier.open(QIODevice::ReadOnly));
    QCOMPARE(earlier.readAll(), QByteArray("earlier"));
    QCOMPARE(savedValue(QStringLiteral("global/speed")).toInt(), 4);
}

void TestSettings::fileSpoiledWhileRunningDoesNotStopTheEnd()
{
    writeSettingsFile("[global]\nspeed=2\n");
    auto window = openWindow();
    // Three different speeds tell the sources apart: 2 was read at the start, 6 is chosen here and
    // 1 comes from the other program. Only 6 may be saved.
    widget<QComboBox>(*window, "comboBox_4")->setCurrentIndex(6);
    // Another program writes the file meanwhile; reading it back at the end would throw.
    const QByteArray spoiled("[global]\nspeed=1\n[other]\nx=@Variant(\\0\\0\\0\\x0bx7f)\n");
    writeSettingsFile(spoiled);
    window.reset();
    QCOMPARE(savedValue(QStringLiteral("global/speed")).toInt(), 6);
    QFile kept(QStringLiteral("options.ini.bad"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    // The other program's content is not lost either: it is moved aside before the new file is
    // written.
    QCOMPARE(kept.readAll(), spoiled);
}

void TestSettings::plainKeyMovesIntoTheStore()
{
    writeSettingsFile("[global]\napikey=plain-key\nspeed=2\n");
    {
        auto window = openWindow();
        QCOMPARE(offeredKey(*window), QStringLiteral("plain-key"));
        // The plain key is in use at once, although it moves to the store only when the window
        // ends.
        QTRY_COMPARE(sentKeys(), QList<QByteArray> { "plain-key" });
        // Still where it was until the store has it.
        QCOMPARE(savedValue(QStringLiteral("global/apikey")).toString(), QStringLiteral("plain-key"));
        QCOMPARE(storedKey(), QString());
    }
    QCOMPARE(storedKey(), QStringLiteral("plain-key"));
    QVERIFY(!savedValue(QStringLiteral("global/apikey")).isValid());
    // Looks through the raw bytes, so a copy under some other entry would be found as well.
    QVERIFY(!settingsFileBytes().contains("plain-key"));
    QCOMPARE(savedValue(QStringLiteral("global/speed")).toInt(), 2);
}

void TestSettings::storedKeyWinsOverThePlainOne()
{
    QVERIFY(setStoredKey(QStringLiteral("stored-key")));
    writeSettingsFile("[global]\napikey=stale-key\n");
    {
        auto window = openWindow();
        // The request goes out asynchronously, hence the polling. The stale key must not be sent
        // even once.
        QTRY_COMPARE(sentKeys(), QList<QByteArray> { "stored-key" });
    }
    QCOMPARE(storedKey(), QStringLiteral("stored-key"));
    QVERIFY(!settingsFileBytes().contains("stale-key"));
}

void TestSettings::keyIsKeptExactlyAndNeverShown()
{
    // Blanks at both ends and letters outside ASCII show any trimming or lossy conversion.
    // "Secret" is the plain ASCII part that would stay readable in an INI file even where the
    // other letters are escaped, so the searches below use it.
    const QString key = QStringLiteral("  ключ Secret-Ω-42 с пробелами  ");
    debugLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectDebugLine);
    writeSettingsFile({});
    {
        auto window = openWindow();
        enterApiKey(*window, key);
    }
    QCOMPARE(storedKey(), key);
    QString offered;
    {
        auto window = openWindow();
        // Read while the collector is still installed, so the log check covers restoring the key
        // as well as entering it.
        offered = offeredKey(*window);
    }
    qInstallMessageHandler(previous);
    QCOMPARE(offered, key);
    QCOMPARE(storedKey(), key);
    QVERIFY(!settingsFileBytes().contains("Secret"));
    for (const QString& line : qAsConst(debugLines)) {
        QVERIFY2(!line.contains(QLatin1String("Secret")), qPrintable(line));
    }
}

void TestSettings::unwritableWorkingDirectory()
{
    // Not even root may create a file here.
    const QString unwritable = QStringLiteral("/proc");
    QVERIFY(QDir::setCurrent(unwritable));
    QVERIFY(!QFile::exists(kSettingsFile));
    {
        // With no options.ini in this directory the window treats it as a first start and asks for
        // the key.
        ModalAnswer firstStart(apiKeyAnswer(QStringLiteral("ro-key")));
        auto window = openWindow();
        QVERIFY(firstStart.wasAnswered());
        QCOMPARE(widget<QComboBox>(*window, "comboBox_4")->currentText(), QStringLiteral("115200"));
        // Closes a message box if one should appear, so that a wrong one fails the check below and
        // does not hang the test.
        ModalAnswer anyMessage([](QWidget* modal) { modal->close(); });
        debugLines.clear();
        const QtMessageHandler previous = qInstallMessageHandler(collectDebugLine);
        window.reset();
        qInstallMessageHandler(previous);
        // Gives a dialog that was only queued during the end a chance to open before the check.
        QCoreApplication::processEvents();
        QVERIFY(!anyMessage.wasAnswered());
    }
    QVERIFY(!QFile::exists(kSettingsFile));
    // Said once, with the file's whole path and the system's reason (procfs creates nothing).
    QCOMPARE(debugLines.filter(QStringLiteral("could not be written")),
        QStringList { QStringLiteral(
            "/proc/options.ini could not be written (No such file or directory); the choices are lost") });
    // The key goes to the store independently of the file, so it is kept even though the choices
    // are lost.
    QCOMPARE(storedKey(), QStringLiteral("ro-key"));
}

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
