// The main window's form, menu, status slots and the launch of a run.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

#include "app_test_support.h"
#include "line_recording_backend.h"
#include "mainwindow.h"
#include "pty_pair.h"
#include "romsim_process.h"

namespace {

// QAbstractButton covers push buttons, tool buttons and check boxes alike. A widget of another
// kind, such as a combo box, gives an empty string.
QString widgetText(const QWidget* w)
{
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) {
        return b->text();
    }
    if (auto* l = qobject_cast<const QLabel*>(w)) {
        return l->text();
    }
    if (auto* e = qobject_cast<const QLineEdit*>(w)) {
        return e->text();
    }
    return {};
}

// Kept outside the test class because a Qt message handler is a plain function pointer and cannot
// carry a capture or an object.
QStringList threadWarnings;

void collectThreadWarning(QtMsgType, const QMessageLogContext&, const QString& text)
{
    // While this handler is installed, messages that do not mention QThread are dropped, so it
    // should stay in place just for the stretch being watched.
    if (text.contains(QLatin1String("QThread"))) {
        threadWarnings << text;
    }
}

int liveThreadCount()
{
    // Linux keeps one directory per thread of the process here, so the number of entries is the
    // number of live threads, the main one included.
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

}  // namespace

// Each test, and each data row, gets a fresh window from init(). Tests of the form read the
// widgets through child(). Tests of a run fill in the port, file and speed fields, press the flash
// button and take its return to the enabled state as the end of the run, with a simulated module,
// a bare pseudo-terminal or no port at all on the other side. QObject stays the first base class,
// as moc requires.
class TestMainWindow : public QObject, public WindowTestBench {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void widgetTable_data();
    void widgetTable();
    void window();
    void captionsFit_data();
    void captionsFit();
    void menu();
    void unsupportedFamilyIsGreyedOut();
    void statusSlots();
    void quitEndsTheEventLoop();
    void closingDuringARun_data();
    void closingDuringARun();
    void launchOnMissingPortReportsOpenError();
    void launchOnPseudoTerminalConnects();
    void portListNamesAdaptersAndFollowsThePorts();
    void failedRunSaysWhy_data();
    void failedRunSaysWhy();

private:
    std::unique_ptr<MainWindow> window_;

    // Gives nullptr when the name is unknown or the widget is not a T, which is why tests that
    // check for existence do so before using the result.
    template <typename T> T* child(const char* name) const { return window_->findChild<T*>(QLatin1String(name)); }
    void waitForRunEnd();
};

void TestMainWindow::init()
{
    QVERIFY(setUp());
    writeSettingsFile({});  // not a first start: no key dialog
    window_ = openWindow();
}

void TestMainWindow::cleanup()
{
    // The window goes before the bench is taken down, because it was opened with what the bench
    // set up, the service address among it.
    window_.reset();
    tearDown();
}

void TestMainWindow::widgetTable_data()
{
    // The position among the children of the central widget, which is the order of creation. Qt
    // also stacks siblings in that order, a later one above an earlier one, and some of these
    // rectangles overlap.
    QTest::addColumn<int>("order");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QRect>("geometry");

    const QStringList none;
    QTest::newRow("pushButton") << 0 << "QPushButton"
                                << "Прошить" << none << QRect(280, 200, 80, 26);
    QTest::newRow("lineEdit") << 1 << "QLineEdit"
                              << "esp8266.bin" << none << QRect(10, 50, 311, 26);
    QTest::newRow("comboBox") << 2 << "QComboBox"
                              << "" << QStringList { "1M", "4M", "16M" } << QRect(120, 140, 61, 26);
    QTest::newRow("label") << 3 << "QLabel"
                           << "Размер памяти" << none << QRect(20, 140, 101, 18);
    QTest::newRow("toolButton") << 4 << "QToolButton"
                                << "..." << none << QRect(330, 50, 25, 25);
    QTest::newRow("comboBox_2") << 5 << "QComboBox"
                                << "" << QStringList { "qio", "qout", "dio", "dout" } << QRect(300, 140, 61, 26);
    QTest::newRow("label_2") << 6 << "QLabel"
                             << "Режим памяти" << none << QRect(200, 140, 111, 21);
    QTest::newRow("label_3") << 7 << "QLabel"
                             << "Flasher for ESP8266/ESP32 Orvanta" << none << QRect(10, 210, 261, 18);
    // The items stay empty because widgetTable() does not compare them for this box.
    QTest::newRow("comboBox_3") << 8 << "PortBox"
                                << "" << QStringList {} << QRect(60, 170, 121, 26);
    QTest::newRow("comboBox_4") << 9 << "QComboBox"
                                << ""
                                << QStringList { "9600", "19200", "38400", "57600", "115200", "230400", "460800",
                                       "921600" }
                                << QRect(280, 170, 81, 26);
    QTest::newRow("label_4") << 10 << "QLabel"
                             << "Порт" << none << QRect(20, 170, 58, 18);
    QTest::newRow("label_5") << 11 << "QLabel"
                             << "Скорость" << none << QRect(210, 170, 58, 18);
    QTest::newRow("checkBox") << 12 << "QCheckBox"
                              << "Стереть чип перед прошивкой" << none << QRect(10, 110, 231, 24);
    QTest::newRow("checkBox_2") << 13 << "QCheckBox"
                                << "Загрузить прошивку с сайта" << none << QRect(10, 80, 211, 24);
    QTest::newRow("comboBox_5") << 14 << "QComboBox"
                                << "" << QStringList { "По умолчанию" } << QRect(220, 80, 141, 26);
    QTest::newRow("comboBox_6") << 15 << "QComboBox"
                                << "" << QStringList { "esp8266", "esp8266rtos", "esp32", "nrf24le1" }
                                << QRect(220, 10, 141, 26);
    QTest::newRow("label_6") << 16 << "QLabel"
                             << "Выберете конструктор: " << none << QRect(60, 10, 151, 18);
}

void TestMainWindow::widgetTable()
{
    QFETCH(int, order);
    QFETCH(QString, className);
    QFETCH(QString, text);
    QFETCH(QStringList, items);
    QFETCH(QRect, geometry);

    // The tag of the row doubles as the object name, so a row cannot be renamed without the
    // widget.
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    auto* central = child<QWidget>("centralWidget");
    QVERIFY(central);
    QCOMPARE(window_->centralWidget(), central);
    const QObjectList created = central->children();
    // Guards the at() below, which asserts on an index past the end.
    QVERIFY(order < created.size());
    auto* w = qobject_cast<QWidget*>(created.at(order));
    QVERIFY(w);
    QCOMPARE(w->objectName(), name);
    // The name from the meta-object is the exact class, so a plain QComboBox in place of PortBox
    // fails here although a cast to QComboBox would accept it.
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), className);
    QCOMPARE(w->geometry(), geometry);
    if (auto* box = qobject_cast<QComboBox*>(w)) {
        // The port list holds whatever ports this machine has; the rest is fixed.
        if (name != QLatin1String("comboBox_3")) {
            QCOMPARE(comboItems(box), items);
        }
        // The port box is the one box that takes typed text. The tests of a run depend on that, as
        // they enter paths that are not in its list.
        QCOMPARE(box->isEditable(), name == QLatin1String("comboBox_3"));
    } else {
        QCOMPARE(widgetText(w), text);
    }
}

void TestMainWindow::window()
{
    QCOMPARE(window_->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window_->windowTitle(), QStringLiteral("Orvanta Flasher"));
    QCOMPARE(window_->size(), QSize(370, 257));
    // Minimum and maximum equal the size, so the window cannot be resized and the fixed geometry
    // of its widgets always applies.
    QCOMPARE(window_->minimumSize(), QSize(370, 257));
    QCOMPARE(window_->maximumSize(), QSize(370, 257));
    QVERIFY(window_->findChildren<QStatusBar*>().isEmpty());
    QVERIFY(window_->findChildren<QToolBar*>().isEmpty());
    QVERIFY(child<QPushButton>("pushButton")->isEnabled());
    QVERIFY(!child<QCheckBox>("checkBox")->isChecked());
}

void TestMainWindow::captionsFit_data()
{
    QTest::addColumn<QString>("name");

    for (const char* name :
        { "label", "label_2", "label_3", "label_4", "label_5", "label_6", "checkBox", "checkBox_2" }) {
        QTest::newRow(name) << QString::fromLatin1(name);
    }
}

void TestMainWindow::captionsFit()
{
    QFETCH(QString, name);

    auto* caption = window_->findChild<QWidget*>(name);
    QVERIFY(caption);
    // The room is in the caption's own coordinates, starting near 0, while geometry() below is in
    // those of the parent.
    QRect room = caption->contentsRect();
    if (auto* box = qobject_cast<QCheckBox*>(caption)) {
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        // The style is asked for the part of the check box left for its text, without the
        // indicator and the gap after it.
        room = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
    }
    // A widget lying over the caption's right part hides what reaches under it.
    for (QWidget* other : caption->parentWidget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Direct children of the same parent share its coordinates, so the rectangles can be
        // compared. A widget that starts at or left of the caption's x is not counted as covering
        // its right part.
        if (other != caption && other->geometry().intersects(caption->geometry()) && other->x() > caption->x()) {
            // The last free pixel lies just before the other widget. label_2 starts at x 200 and
            // is 111 wide, and comboBox_2 starts at 300, so the right edge moves from 110 to 300 -
            // 200 - 1 = 99, which leaves 100 px.
            room.setRight(std::min(room.right(), other->x() - caption->x() - 1));
        }
    }
    const QString text = widgetText(caption);
    const QFontMetrics metrics(caption->font());
    const int width = metrics.horizontalAdvance(text);
    // The message names the font, since the width of the text depends on the font the machine
    // supplies.
    QVERIFY2(width <= room.width(),
        qPrintable(QStringLiteral("%1 px of text in %2 px, font %3")
                       .arg(width)
                       .arg(room.width())
                       .arg(caption->font().toString())));
    QVERIFY(metrics.height() <= room.height());
}

void TestMainWindow::menu()
{
    const QList<QAction*> menus = window_->menuBar()->actions();
    // The exact counts here and below protect the indexing that follows and also catch an added
    // entry or separator.
    QCOMPARE(menus.size(), 2);
    QCOMPARE(menus[0]->text(), QStringLiteral("Файл"));
    QCOMPARE(menus[1]->text(), QStringLiteral("Справка"));

    const QList<QAction*> file = menus[0]->menu()->actions();
    QCOMPARE(file.size(), 2);
    QCOMPARE(file[0]->text(), QStringLiteral("Настройки"));
    QCOMPARE(file[0]->shortcut(), QKeySequence(QStringLiteral("Ctrl+N")));
    QCOMPARE(file[1]->text(), QStringLiteral("Выход"));
    QCOMPARE(file[1]->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));

    const QList<QAction*> help = menus[1]->menu()->actions();
    QCOMPARE(help.size(), 1);
    QCOMPARE(help[0]->text(), QStringLiteral("О программе"));
    QVERIFY(help[0]->shortcut().isEmpty());
    for (QAction* action : { file[0], file[1], help[0] }) {
        // With the window as parent the actions are deleted together with it.
        QCOMPARE(action->parent(), window_.get());
    }
}

void TestMainWindow::unsupportedFamilyIsGreyedOut()
{
    auto* family = child<QComboBox>("comboBox_6");
    // The default model of a QComboBox is a QStandardItemModel, and its items carry the flags and
    // colour checked here. A box given some other model fails at the next line.
    auto* model = qobject_cast<QStandardItemModel*>(family->model());
    QVERIFY(model);
    // Picked by position, so the text is checked first to make sure that the flags belong to the
    // right family.
    const QStandardItem* nrf = model->item(3);
    QCOMPARE(nrf->text(), QStringLiteral("nrf24le1"));
    QVERIFY(!(nrf->flags() & Qt::ItemIsEnabled));
    QVERIFY(!(nrf->flags() & Qt::ItemIsSelectable));
    // The grey is taken from the palette of another box, not written as a fixed colour, so the
    // check holds under any desktop theme.
    QCOMPARE(
        nrf->foreground().color(), child<QComboBox>("comboBox")->palette().color(QPalette::Disabled, QPalette::Text));
    // The entry before it is the counterexample: a model that disabled the whole list would pass
    // the checks above.
    QVERIFY(model->item(2)->flags() & Qt::ItemIsEnabled);
}

void TestMainWindow::statusSlots()
{
    auto* status = child<QLabel>("label_3");
    auto* button = child<QPushButton>("pushButton");
    // The slots are called directly, without a run, at both ends of the percentage range.
    window_->recvst(0);
    QCOMPARE(status->text(), QStringLiteral("Загрузка... 0%"));
    window_->recvst(100);
    QCOMPARE(status->text(), QStringLiteral("Загрузка... 100%"));
    window_->recvmsg(QStringLiteral("Очистка..."));
    QCOMPARE(status->text(), QStringLiteral("Очистка..."));

    // Puts the button in the state it has during a run, so that endflash() has something to undo.
    button->setEnabled(false);
    window_->endflash();
    QVERIFY(button->isEnabled());
    // The end of a run leaves the last message alone, so the user can still read how it went.
    QCOMPARE(status->text(), QStringLiteral("Очистка..."));
}

void TestMainWindow::quitEndsTheEventLoop()
{
    QCOMPARE(execAfter([this] { exitAction(*window_)->trigger(); }), 0);
}

void TestMainWindow::closingDuringARun_data()
{
    QTest::addColumn<QString>("how");

    // The strings are matched in the lambda of closingDuringARun(): "exit" triggers the menu
    // action, the other two close the window once or twice.
    QTest::newRow("close button") << QStringLiteral("close");
    QTest::newRow("close button pressed twice") << QStringLiteral("close twice");
    QTest::newRow("Выход") << QStringLiteral("exit");
}

void TestMainWindow::closingDuringARun()
{
    QFETCH(QString, how);

    // At the line's real pace the run takes many seconds; the window goes in its middle.
    RomSimProcess romsim(RomSimProcess::Chip::Esp8266, { QStringLiteral("--pace") });
    QVERIFY2(romsim.start(), qPrintable(romsim.errorString()));
    // With blocks of 1024 bytes this makes an image of 131072 bytes. The count is used again below
    // as the upper limit for the blocks written.
    constexpr int kBlocks = 128;
    QByteArray image(kBlocks * 1024, '\x33');
    image[0] = static_cast<char>(0xE9);
    QFile file(QStringLiteral("app.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(image) == image.size());
    file.close();
    // Shared between the test and the backend, so the events can still be read after the run has
    // ended and its backend is gone.
    auto lines = std::make_shared<LineLog>();
    // Set before the click, since the run gets its serial backend from this factory. The lambda
    // holds its own reference to the log.
    window_->setSerialBackendFactory([lines] { return std::make_unique<LineRecordingBackend>(lines); });
    // Typed in as text, because the link of the simulator need not be among the ports the box
    // lists.
    child<QComboBox>("comboBox_3")->setEditText(romsim.linkPath());
    child<QLineEdit>("lineEdit")->setText(file.fileName());
    window_->show();
    child<QPushButton>("pushButton")->click();
    // This text shows that writing has begun. Closing earlier would test the connection phase, and
    // the check for written blocks below could fail.
    QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>("label_3")->text().startsWith(QStringLiteral("Загрузка... ")), 30000);

    // Emptied before the handler goes in, so that warnings from an earlier row are not counted in
    // this one.
    threadWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectThreadWarning);
    const int exitCode = execAfter([this, how] {
        if (how == QLatin1String("exit")) {
            exitAction(*window_)->trigger();
            return;
        }
        window_->close();
        if (how == QLatin1String("close twice")) {
            // The second close arrives while the first is still waiting for the run, and must
            // neither end the loop early nor upset the shutdown.
            window_->close();
        }
    });
    // Restored before the first check: a failing QCOMPARE returns from the test and would leave
    // the collecting handler installed for the tests that follow.
    qInstallMessageHandler(previous);
    QCOMPARE(exitCode, 0);

    // The loop ended only after the run: the module was reset into its firmware
    // (IO0 released, EN pulsed) and the port closed last.
    const std::vector<std::string> events = lines->events();
    // Without four events, end() - 4 below would point before the beginning of the vector.
    QVERIFY(events.size() >= 4);
    QCOMPARE(std::vector<std::string>(events.end() - 4, events.end()),
        (std::vector<std::string> { "dtr 0", "rts 1", "rts 0", "close" }));
    QVERIFY2(romsim.finish(), qPrintable(romsim.standardError()));
    // One log line per block received. Zero would mean that the window closed before writing
    // began, 128 that the run went to its end, so anything between shows that it was cut short.
    const int written = romsim.commandLog().filter(QRegularExpression(QStringLiteral("^FLASH_DATA "))).size();
    QVERIFY2(written > 0 && written < kBlocks, qPrintable(QString::number(written)));
    // Qt names QThread in its complaints about thread misuse, for example about one destroyed
    // while still running.
    QVERIFY2(threadWarnings.isEmpty(), qPrintable(threadWarnings.join('\n')));
}

void TestMainWindow::waitForRunEnd()
{
    // Call this after the click: the wait relies on the button having been disabled by then,
    // otherwise it returns at once. A timeout returns from this helper alone, and the caller goes
    // on to its own checks.
    QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>("pushButton")->isEnabled(), 60000);
}

void TestMainWindow::launchOnMissingPortReportsOpenError()
{
    // Counted before the first click, so that both runs are measured against the same figure.
    const int threadsBefore = liveThreadCount();
    auto* button = child<QPushButton>("pushButton");
    child<QComboBox>("comboBox_3")->setEditText(workDir->filePath(QStringLiteral("no-such-port")));
    // Two runs one after the other: each ends, and its thread goes away with it.
    for (int run = 0; run < 2; ++run) {
        button->click();
        waitForRunEnd();
        QCOMPARE(child<QLabel>("label_3")->text(), QStringLiteral("Ошибка открытия порта"));
        // Retried, not compared once, because the thread may still be finishing when the button
        // comes back on.
        QTRY_COMPARE(liveThreadCount(), threadsBefore);
    }
}

void TestMainWindow::launchOnPseudoTerminalConnects()
{
    // A pseudo-terminal with nobody behind it: the port opens, the module stays silent.
    PtyPair pty;
    QVERIFY(pty.isValid());
    child<QComboBox>("comboBox_3")->setEditText(QString::fromStdString(pty.slavePath()));

    auto* status = child<QLabel>("label_3");
    child<QPushButton>("pushButton")->click();
    // Reaching this text proves that the port was opened. A port that fails to open ends with
    // another status, as the missing-port test shows.
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Подключаемся..."), 30000);
    waitForRunEnd();
    // Silence is reported as a failed flash, not as a failure to open the port.
    QCOMPARE(status->text(), QStringLiteral("Ошибка прошивки"));
}

// The list shows what is behind each port, is read again each time it opens
// (a port plugged in after the start appears), and keeps the chosen port, which
// stays selectable, marked absent, once it has gone. The box's text stays the
// port's name alone: that is what a run opens and the settings keep.
void TestMainWindow::portListNamesAdaptersAndFollowsThePorts()
{
    QList<PortEntry> present { { QStringLiteral("COM1"), QString() },
        { QStringLiteral("COM5"), QStringLiteral("USB-SERIAL CH340") } };
    // The old window is destroyed first. Assignment alone would build the second while the first
    // still exists.
    window_.reset();
    // The list is captured by reference, so the changes made to present below reach the window the
    // next time it reads the ports.
    window_ = std::make_unique<MainWindow>(service->baseUrl(), [&present] { return present; });
    auto* box = child<PortBox>("comboBox_3");
    QVERIFY(box);
    box->setCurrentIndex(1);
    // A port without a description is shown by its name alone, with no dash after it.
    QCOMPARE(box->rowText(0), QStringLiteral("COM1"));
    QCOMPARE(box->rowText(1), QStringLiteral("COM5 — USB-SERIAL CH340"));

    present.append({ QStringLiteral("COM7"), QStringLiteral("CP210x") });
    // Opening the popup is what makes the box read the ports again. It is closed at once, since
    // the test needs just that effect.
    box->showPopup();
    box->hidePopup();
    // The items hold bare names; the description appears in rowText() alone.
    QCOMPARE(comboItems(box), (QStringList { "COM1", "COM5", "COM7" }));
    QCOMPARE(box->rowText(2), QStringLiteral("COM7 — CP210x"));
    QCOMPARE(box->currentText(), QStringLiteral("COM5"));

    present.removeAt(1);
    box->showPopup();
    box->hidePopup();
    // COM5 was at index 1 and has been removed from present. The ports that exist come first, so
    // the absent but chosen one moves to the end, at index 2, and stays current.
    QCOMPARE(comboItems(box), (QStringList { "COM1", "COM7", "COM5" }));
    QCOMPARE(box->currentText(), QStringLiteral("COM5"));
    QCOMPARE(box->rowText(2), QStringLiteral("COM5 — не подключён"));
}

// A failed run shows why and what to do in a box over the window, its details
// the run's English lines; the status line keeps its own texts.
void TestMainWindow::failedRunSaysWhy_data()
{
    QTest::addColumn<QStringList>("simArgs");  // a module of the family's chip behind the port ...
    QTest::addColumn<bool>("portPresent");  // ... or no port at all
    QTest::addColumn<int>("family");  // index of the family box
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("cause");  // empty: no box, the run succeeded
    QTest::addColumn<QString>("hint");  // a part of the hint

    // The status is the same for most failures, so the cause and the hint are what tell these rows
    // apart.
    const QString failed = QStringLiteral("Ошибка прошивки");
    QTest::newRow("silent module") << QStringList { "--silent" } << true << 0 << failed
                                   << QStringLiteral("Модуль не отвечает.") << QStringLiteral("питание модуля");
    QTest::newRow("IO0 not wired") << QStringList { "--io0-not-wired" } << true << 0 << failed
                                   << QStringLiteral("Модуль запустил свою прошивку, а не загрузчик.")
                                   << QStringLiteral("держите BOOT (IO0), нажимая RESET (EN)");
    QTest::newRow("TX not wired") << QStringList { "--tx-not-wired" } << true << 0 << failed
                                  << QStringLiteral("Модуль в загрузчике, но не ответил.")
                                  << QStringLiteral("провод от TX адаптера к RX модуля");
    // The reply is lost after writing has started, so the cause must differ from that of a module
    // that never answered.
    QTest::newRow("silent mid-write") << QStringList { "--drop-response", "flash_data:2" } << true << 0 << failed
                                      << QStringLiteral("Модуль перестал отвечать во время прошивки.")
                                      << QStringLiteral("питание");
    // The cause ends where the port's name would follow. It is compared as a beginning, so the
    // path, which changes from run to run, stays out of the table.
    QTest::newRow("no such port") << QStringList() << false << 0 << QStringLiteral("Ошибка открытия порта")
                                  << QStringLiteral("Не удалось открыть порт: ") << QStringLiteral("выберите его порт");
    // Family 2 is esp32, whose run needs a bootloader file beside the image. The test creates
    // app.bin alone, so that file is missing.
    QTest::newRow("bootloader file missing")
        << QStringList() << true << 2 << failed
        << QStringLiteral("Файл esp32_bootloader.bin не найден или не читается в папке ")
        << QStringLiteral("Положите его в эту папку");
    // A successful run leaves the last progress text standing, so the status also shows that the
    // write reached its end.
    QTest::newRow("written: no box") << QStringList() << true << 0 << QStringLiteral("Загрузка... 100%") << QString()
                                     << QString();
}

void TestMainWindow::failedRunSaysWhy()
{
    QFETCH(QStringList, simArgs);
    QFETCH(bool, portPresent);
    QFETCH(int, family);
    QFETCH(QString, status);
    QFETCH(QString, cause);
    QFETCH(QString, hint);

    QByteArray image(4096, '\x33');
    image[0] = static_cast<char>(0xE9);
    QFile file(QStringLiteral("app.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(image) == image.size());
    file.close();
    // The module stays behind its port when the diagnosis opens it again.
    RomSimProcess romsim(family == 2 ? RomSimProcess::Chip::Esp32 : RomSimProcess::Chip::Esp8266,
        simArgs + QStringList { QStringLiteral("--keep-running") });
    if (portPresent) {
        QVERIFY2(romsim.start(), qPrintable(romsim.errorString()));
    }
    child<QComboBox>("comboBox_6")->setCurrentIndex(family);
    child<QComboBox>("comboBox_4")->setCurrentText(QStringLiteral("115200"));
    child<QLineEdit>("lineEdit")->setText(file.fileName());
    // Without a port the path points into the work directory, at a name nothing creates.
    child<QComboBox>("comboBox_3")
        ->setEditText(portPresent ? romsim.linkPath() : workDir->filePath(QStringLiteral("no-such-port")));
    child<QPushButton>("pushButton")->click();
    waitForRunEnd();
    QCOMPARE(child<QLabel>("label_3")->text(), status);
    // Looked up once, without waiting, so the box must already exist when the button is enabled
    // again. It must not block either, as nothing here answers it before this point.
    auto* box = window_->findChild<QMessageBox*>();
    if (cause.isEmpty()) {
        QVERIFY(!box);
        return;
    }
    QVERIFY(box);
    QCOMPARE(box->parentWidget(), window_.get());
    // On a mismatch the details are printed too, because the lines of the run tell why another
    // cause was chosen.
    QVERIFY2(box->text().startsWith(cause), qPrintable(box->text() + box->detailedText()));
    QVERIFY2(box->informativeText().contains(hint), qPrintable(box->informativeText()));
    QVERIFY(!box->detailedText().isEmpty());
    const auto buttons = box->findChildren<QPushButton*>();
    // Searched for by its text: the details button gets an English caption from Qt unless it is
    // translated.
    QVERIFY(std::any_of(buttons.begin(), buttons.end(),
        [](const QPushButton* button) { return button->text() == QStringLiteral("Подробнее"); }));
    box->close();
}

// The tests need a QApplication, which this macro creates. The moc output has to be included below
// it, as the class is declared in this source file.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
