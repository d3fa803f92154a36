// The window's secondary commands: the firmware file choice, the about box, the
// API-key dialog and the change of the firmware family.
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTime>
#include <QtTest>
#include <memory>

#include "app_test_support.h"
#include "fake_orvanta_service.h"

namespace {

// The API-key dialog as it opens for a window whose key is "current-key" and
// whose service is on this host.
void checkApiKeyDialogForm(QWidget* dialog, const QString& host)
{
    // A failed check returns from this helper alone, so the caller still goes on to close the
    // dialog and the modal loop can end.
    QCOMPARE(dialog->objectName(), QStringLiteral("DialogUI"));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Настройки"));
    QCOMPARE(dialog->size(), QSize(389, 132));
    QVERIFY(!dialog->parentWidget());

    // Laid out, so that at any display scaling and font every text is whole:
    // the caption left of the key, the hint below them, the buttons at the bottom.
    const auto child = [dialog](const char* name, const char* className) {
        // The class name is compared exactly: a subclass of the expected widget gives nullptr just
        // as a missing name does, and the check of the four pointers below then fails.
        auto* w = dialog->findChild<QWidget*>(QLatin1String(name));
        return w && QLatin1String(w->metaObject()->className()) == QLatin1String(className) ? w : nullptr;
    };
    QWidget* caption = child("label", "QLabel");
    QWidget* keyEdit = child("lineEdit", "QLineEdit");
    QWidget* hintLabel = child("label_2", "QLabel");
    QWidget* buttonBox = child("buttonBox", "QDialogButtonBox");
    QVERIFY(caption && keyEdit && hintLabel && buttonBox);
    QVERIFY(dialog->layout());
    for (QWidget* w : { caption, keyEdit, hintLabel, buttonBox }) {
        // A widget smaller than its minimumSizeHint() would cut its text. The next check catches
        // one that has its size but sticks out of the dialog.
        QVERIFY2(w->width() >= w->minimumSizeHint().width() && w->height() >= w->minimumSizeHint().height(),
            qPrintable(w->objectName()));
        QVERIFY2(dialog->rect().contains(w->geometry()), qPrintable(w->objectName()));
    }
    // QRect::right() is x + width - 1, so the strict comparison still lets neighbours touch: a
    // caption at x 10, 50 wide, ends at 59, and a key field at 60 passes.
    QVERIFY(caption->geometry().right() < keyEdit->x());
    QVERIFY(keyEdit->geometry().bottom() < hintLabel->y());
    QVERIFY(hintLabel->geometry().bottom() < buttonBox->y());

    auto* key = dialog->findChild<QLineEdit*>(QStringLiteral("lineEdit"));
    QCOMPARE(key->echoMode(), QLineEdit::Password);
    QCOMPARE(key->text(), QStringLiteral("current-key"));
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("label"))->text(), QStringLiteral("API KEY"));
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QCOMPARE(buttons->orientation(), Qt::Horizontal);
    QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

    auto* hint = dialog->findChild<QLabel*>(QStringLiteral("label_2"));
    // With this off the label does not open the link by itself but reports the click through
    // linkActivated.
    QVERIFY(!hint->openExternalLinks());
    // The document strips the markup, so the sentence is compared as the user reads it. The target
    // of the link is checked separately on the raw HTML.
    QTextDocument document;
    document.setHtml(hint->text());
    QCOMPARE(document.toPlainText(), QStringLiteral("API KEY можно взять из ") + host + QStringLiteral("/p/profile/"));
    QVERIFY2(hint->text().contains(QStringLiteral("<a href=\"https://") + host + QStringLiteral("/p/profile/\">")),
        qPrintable(hint->text()));
}

// Ends a check that the window sent nothing: a firmware download started now
// through the window's own client goes out after whatever it sent before, and
// fails (the stand-in has no firmware for it) after whatever came back before.
bool downloadComesBack(MainWindow& window)
{
    // The button stands for the state of the run. It has to be off as soon as start() returns,
    // otherwise the wait would succeed at once and prove nothing. It then has 30 seconds to come
    // back on.
    auto* flash = widget<QPushButton>(window, "pushButton");
    widget<QCheckBox>(window, "checkBox_2")->setChecked(true);
    window.start();
    return !flash->isEnabled() && QTest::qWaitFor([flash] { return flash->isEnabled(); }, 30000);
}

}  // namespace

// Each test prepares the settings file and, where it matters, the stored key, then opens a window
// and runs one command on it. Commands that bring up a modal dialog need their ModalAnswer in
// place first, because the result is checked as soon as the command returns. What went over the
// network is read from the service's list of requests, which is compared whole where a command
// must send nothing. QObject stays the first base class, as moc requires.
class TestCommands : public QObject, public WindowTestBench {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cleanupTestCase();

    void fileDialogCancelledChangesNothing();
    void fileChoiceIsSavedAtOnce();
    void fileChoiceOnFirstStartWritesTheFileAlone();
    void aboutBox();
    void apiKeyDialogForm();
    void acceptedKeyClearsStatusAndAsksForProfiles();
    void acceptedEmptyKeyLeavesTheDefaultProfile();
    void cancelledKeyDialogChangesNothing();
    void familyChangeResetsStatusAndAsksForProfiles();

private:
    QString chooseFile(MainWindow& window, const QString& path);
};

void TestCommands::init()
{
    // A failure here makes Qt Test skip the test function, so no test runs on a bench that is half
    // set up.
    QVERIFY(setUp());
}

void TestCommands::cleanup()
{
    tearDown();
}

void TestCommands::cleanupTestCase()
{
    // Runs once, after the last test, so that none of the keys used above stays stored.
    setStoredKey(QString());
}

// Runs the file choice; an empty path cancels the dialog. Returns the dialog's
// caption, starting directory and filters, for the checks.
QString TestCommands::chooseFile(MainWindow& window, const QString& path)
{
    QString seen;
    // The answer exists before selfile() is called, since seen is read right after that call and
    // the dialog must be over by then.
    ModalAnswer answer([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog) {
            // Some other modal window is closed too, so the test does not hang. The result then
            // stays empty.
            modal->close();
            return;
        }
        // Four parts joined by bars: title, directory, first filter, and whether the dialog has a
        // parent. One comparison in the caller covers them all.
        seen = dialog->windowTitle() + QLatin1Char('|') + dialog->directory().absolutePath() + QLatin1Char('|')
            + dialog->nameFilters().value(0) + QLatin1Char('|')
            + (dialog->parentWidget() ? QStringLiteral("parent") : QStringLiteral("no parent"));
        if (path.isEmpty()) {
            dialog->reject();
        } else {
            dialog->selectFile(path);
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        }
    });
    window.selfile();
    return seen;
}

void TestCommands::fileDialogCancelledChangesNothing()
{
    writeSettingsFile("[global]\nfile=old.bin\n");
    auto window = openWindow();
    // Taken after the window has opened, so that anything written while opening does not count
    // against the dialog. Comparing bytes also catches a rewrite that keeps the values but changes
    // their order or form.
    const QByteArray before = settingsFileBytes();
    const QString seen = chooseFile(*window, QString());
    QCOMPARE(seen,
        QStringLiteral("Укажите файл прошивки|") + QDir::currentPath()
            + QStringLiteral("|Файл прошивки (*.bin)|no parent"));
    QCOMPARE(widget<QLineEdit>(*window, "lineEdit")->text(), QStringLiteral("old.bin"));
    QCOMPARE(settingsFileBytes(), before);
}

void TestCommands::fileChoiceIsSavedAtOnce()
{
    writeSettingsFile("[global]\nfile=old.bin\nspeed=6\n");
    QDir().mkpath(QStringLiteral("images"));
    // The name has Cyrillic letters and a blank, so the path must survive both the line edit and
    // the escaping of the INI file.
    const QString image = QDir::current().absoluteFilePath(QStringLiteral("images/прошивка 1.bin"));
    QFile(image).open(QIODevice::WriteOnly);
    auto window = openWindow();
    chooseFile(*window, image);
    QCOMPARE(widget<QLineEdit>(*window, "lineEdit")->text(), image);
    // Written before the program ends, the other keys as they were.
    QCOMPARE(savedValue(QStringLiteral("global/file")).toString(), image);
    QCOMPARE(savedValue(QStringLiteral("global/speed")).toInt(), 6);
}

void TestCommands::fileChoiceOnFirstStartWritesTheFileAlone()
{
    const QString image = QDir::current().absoluteFilePath(QStringLiteral("fw.bin"));
    QFile(image).open(QIODevice::WriteOnly);
    // There is no settings file yet, so the key dialog comes up while the window is being opened.
    // Its answer must be waiting before openWindow(); std::nullopt supplies no key.
    ModalAnswer firstStart(apiKeyAnswer(std::nullopt));
    auto window = openWindow();
    QVERIFY(firstStart.wasAnswered());
    // Neither the opening nor the key dialog may have created the file, or the list of keys below
    // would not show what the file choice alone writes.
    QVERIFY(!QFile::exists(kSettingsFile));
    chooseFile(*window, image);
    QSettings saved(kSettingsFile, QSettings::IniFormat);
    QCOMPARE(saved.allKeys(), QStringList { QStringLiteral("global/file") });
    QCOMPARE(saved.value(QStringLiteral("global/file")).toString(), image);
}

void TestCommands::aboutBox()
{
    writeSettingsFile({});
    auto window = openWindow();
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    // The starting values of icon and hasParent are the opposite of what is expected, so the
    // checks fail if the handler met something other than a message box.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool hasParent = true;
    ModalAnswer answer([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box) {
            title = box->windowTitle();
            text = box->text();
            buttons = box->standardButtons();
            icon = box->icon();
            hasParent = box->parentWidget() != nullptr;
        }
        modal->close();
    });
    window->about();
    QVERIFY(answer.wasAnswered());
    QCOMPARE(title, QStringLiteral("О программе"));
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(icon, QMessageBox::Information);
    QVERIFY(!hasParent);
    // A message box with automatic text format shows markup only if this test recognises it.
    // Otherwise the <br> tags would appear as text.
    QVERIFY(Qt::mightBeRichText(text));

    // Group 1 is the time, group 2 the whole date, group 3 the day padded to two places, as in
    // "Jan  5 2024", where group 3 is " 5".
    const QRegularExpression form(QStringLiteral(
        "^Программа для прошивки ESP8266 и ESP32 от Orvanta<br> Версия 0\\.0\\.8 Beta<br>Дата сборки "
        "(\\d\\d:\\d\\d:\\d\\d) ((?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([ 123]\\d) (\\d{4}))$"));
    const QRegularExpressionMatch match = form.match(text);
    QVERIFY2(match.hasMatch(), qPrintable(text));
    QVERIFY(QTime::fromString(match.captured(1), QStringLiteral("hh:mm:ss")).isValid());
    const QString day = match.captured(3);
    // Padding must be a blank exactly when the day has one digit: " 5" gives true on both sides,
    // "15" gives false on both.
    QVERIFY2(day.startsWith(QLatin1Char(' ')) == (day.trimmed().toInt() < 10), qPrintable(day));
    // simplified() folds the double blank of "Jan  5 2024" into one, so that the pattern fits. The
    // C locale reads English month names whatever the machine's language.
    const QDate built = QLocale::c().toDate(match.captured(2).simplified(), QStringLiteral("MMM d yyyy"));
    QVERIFY(built.isValid());
    QVERIFY(built <= QDate::currentDate());
}

void TestCommands::apiKeyDialogForm()
{
    writeSettingsFile({});
    QVERIFY(setStoredKey(QStringLiteral("current-key")));
    auto window = openWindow();
    const QString host = service->baseUrl().host();
    ModalAnswer answer([host](QWidget* dialog) {
        checkApiKeyDialogForm(dialog, host);
        dialog->close();
    });
    window->config();
    QVERIFY(answer.wasAnswered());
}

void TestCommands::acceptedKeyClearsStatusAndAsksForProfiles()
{
    writeSettingsFile({});
    QVERIFY(setStoredKey(QStringLiteral("same-key")));
    auto window = openWindow();
    // The request sent by opening the window is waited for, so the counts of 2 and 3 below belong
    // to the two accepted keys.
    QTRY_COMPARE(service->requests().size(), 1);
    auto* status = widget<QLabel>(*window, "label_3");
    status->setText(QStringLiteral("Ошибка прошивки"));

    // The same key once more, then a new one typed with blanks around it.
    enterApiKey(*window, QStringLiteral("same-key"));
    // Compared at once, without waiting: the answer to the new request may put its own text here
    // when events run.
    QCOMPARE(status->text(), QString());
    QTRY_COMPARE(service->requests().size(), 2);
    enterApiKey(*window, QStringLiteral(" new key "));
    QTRY_COMPARE(service->requests().size(), 3);
    // Blanks around a header value are not part of it in HTTP.
    QCOMPARE(service->requests().last().headerValues("X-Auth-Token"), QList<QByteArray> { "new key" });
    // The blanks are dropped on the wire alone; the key dialog offers the key as it was typed.
    QCOMPARE(offeredKey(*window), QStringLiteral(" new key "));
}

void TestCommands::acceptedEmptyKeyLeavesTheDefaultProfile()
{
    writeSettingsFile({});
    auto window = openWindow();
    auto* profiles = widget<QComboBox>(*window, "comboBox_5");
    // Put in by hand, so that there are profiles for the empty key to remove.
    profiles->addItems({ QStringLiteral("profile A"), QStringLiteral("profile B") });
    enterApiKey(*window, QString());
    QCOMPARE(comboItems(profiles), QStringList { QStringLiteral("По умолчанию") });
    QCOMPARE(offeredKey(*window), QString());
    QVERIFY(downloadComesBack(*window));
    // A request for profiles, at the opening or after the empty key, would stand in this list
    // before the download.
    QCOMPARE(service->requestedPaths(), QList<QByteArray> { "/p/main/download/2/" });
}

void TestCommands::cancelledKeyDialogChangesNothing()
{
    writeSettingsFile({});
    QVERIFY(setStoredKey(QStringLiteral("kept-key")));
    auto window = openWindow();
    auto* status = widget<QLabel>(*window, "label_3");
    // The answer to the first profile request is in and cannot overwrite the status.
    QTRY_COMPARE(status->text(), QStringLiteral("Не верный API KEY"));
    status->setText(QStringLiteral("Ошибка прошивки"));
    auto* profiles = widget<QComboBox>(*window, "comboBox_5");
    const QStringList items = comboItems(profiles);

    QString seen;
    ModalAnswer answer([&](QWidget* modal) {
        modal->findChild<QLineEdit*>(QStringLiteral("lineEdit"))->setText(QStringLiteral("discarded"));
        // Proves that the key field was found and changed before Cancel was pressed, so the checks
        // below are about a discarded edit.
        seen = QStringLiteral("typed");
        modal->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Cancel)->click();
    });
    window->config();
    QCOMPARE(seen, QStringLiteral("typed"));
    QCOMPARE(status->text(), QStringLiteral("Ошибка прошивки"));
    QCOMPARE(comboItems(profiles), items);
    QCOMPARE(offeredKey(*window), QStringLiteral("kept-key"));
    QVERIFY(downloadComesBack(*window));
    // The profiles were asked for once, by the opening. With a key stored the download goes to the
    // API path, unlike the download without a key.
    QCOMPARE(service->requestedPaths(), (QList<QByteArray> { "/api/app/profiles/esp8266", "/api/esp8266/latest" }));
}

void TestCommands::familyChangeResetsStatusAndAsksForProfiles()
{
    writeSettingsFile({});
    QVERIFY(setStoredKey(QStringLiteral("family-key")));
    auto window = openWindow();
    QTRY_COMPARE(service->requests().size(), 1);
    auto* status = widget<QLabel>(*window, "label_3");
    status->setText(QStringLiteral("Ошибка прошивки"));
    widget<QComboBox>(*window, "comboBox_6")->setCurrentIndex(1);
    // A change of family brings back the initial caption, whereas an accepted key leaves the
    // status empty.
    QCOMPARE(status->text(), QStringLiteral("Flasher for ESP8266/ESP32 Orvanta"));
    QTRY_COMPARE(service->requests().size(), 2);
    QCOMPARE(service->requests().last().path, QByteArray("/api/app/profiles/esp8266rtos"));
}

// QTEST_MAIN creates the QApplication the widgets need. The moc output is included below because
// the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestCommands)
#include "tst_commands.moc"
