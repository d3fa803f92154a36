#include "mainwindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFont>
#include <QMessageBox>
#include <QPalette>
#include <QStandardItemModel>

#include "apikeydialog.h"
#include "failure_message.h"
#include "flasher.h"
#include "port_list.h"
#include "settings_store.h"
#include "ui_mainwindow.h"

namespace {

constexpr int kSerialSpeeds[] = { 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600 };
// The form's fixed positions and sizes were laid out for captions of this height
// in pixels; a desktop's larger default font would clip them.
constexpr int kFormFontPixels = 11;

}  // namespace

QList<PortEntry> systemPorts()
{
    QList<PortEntry> ports;
    // By the names the window has always offered and saved: "ttyUSB0", not "/dev/ttyUSB0".
    const QString deviceFolder = QStringLiteral("/dev/");
    for (const serial::PortInfo& port : serial::list_serial_ports()) {
        QString name = QString::fromStdString(port.name);
        if (name.startsWith(deviceFolder)) {
            name.remove(0, deviceFolder.size());
        }
        ports.append({ name, QString::fromStdString(serial::adapter_label(port)) });
    }
    return ports;
}

MainWindow::MainWindow(const QUrl& serviceBase, PortListing listPorts, QWidget* parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::MainWindow>())
    , serviceBase(serviceBase)
    , listPorts(std::move(listPorts))
{
    ui->setupUi(this);
    QCoreApplication::installTranslator(new MessageBoxTexts(this));
    QFont formFont = font();
    formFont.setPixelSize(kFormFontPixels);
    setFont(formFont);
    service = std::make_unique<ServiceClient>(
        ServiceView { this, ui->comboBox_6, ui->comboBox_5, ui->label_3, ui->pushButton, ui->lineEdit }, serviceBase,
        [this] { return apiKey; }, [this](FirmwareFamily family) { launchflash(family); });

    connect(ui->action_2, &QAction::triggered, this, &MainWindow::quit);
    connect(ui->action, &QAction::triggered, this, &MainWindow::config);
    connect(ui->action_3, &QAction::triggered, this, &MainWindow::about);
    connect(ui->pushButton, &QPushButton::clicked, this, &MainWindow::start);
    connect(ui->toolButton, &QToolButton::clicked, this, &MainWindow::selfile);
    connect(ui->comboBox_3, &PortBox::aboutToShowPopup, this, &MainWindow::refreshPorts);

    SettingsStore settings(kSettingsFileName);
    refreshPorts();
    settings.restorePort(*ui);
    fillSpeedList();
    settings.restoreChoices(*ui);
    disableUnsupportedFamily();
    apiKey = settings.restoreApiKey(apiKeyStore);
    if (settings.foundFile()) {
        requestProfiles();
    } else {
        config();
    }
}

MainWindow::~MainWindow()
{
    beginClosing();
    SettingsStore(kSettingsFileName).save(*ui, apiKeyStore, apiKey);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    beginClosing();
    QMainWindow::closeEvent(event);
}

void MainWindow::beginClosing()
{
    if (closing) {
        return;
    }
    closing = true;
    service->shutDown();
    if (run) {
        run->requestStop();
    }
    run.reset();
}

void MainWindow::refreshPorts()
{
    ui->comboBox_3->setPorts(listPorts());
}

void MainWindow::fillSpeedList()
{
    for (int speed : kSerialSpeeds) {
        ui->comboBox_4->addItem(QString::number(speed));
    }
}

void MainWindow::disableUnsupportedFamily()
{
    auto* model = qobject_cast<QStandardItemModel*>(ui->comboBox_6->model());
    for (int index = 0; model && index < model->rowCount(); ++index) {
        QStandardItem* item = model->item(index);
        if (family_flashable(family_from_index(index))) {
            continue;
        }
        item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
        item->setData(ui->comboBox->palette().color(QPalette::Disabled, QPalette::Text), Qt::ForegroundRole);
    }
}

void MainWindow::start()
{
    if (closing) {
        return;
    }
    ui->pushButton->setEnabled(false);
    if (!ui->checkBox_2->isChecked()) {
        launchflash(family_from_index(ui->comboBox_6->currentIndex()));
    } else if (ui->comboBox_5->currentIndex() <= 0) {
        downloadFirmware();
    } else {
        requestCompile();
    }
}

void MainWindow::recvst(int percent)
{
    ui->label_3->setText(tr("Загрузка... ") + QString::number(percent) + QLatin1Char('%'));
}

void MainWindow::recvmsg(QString text)
{
    ui->label_3->setText(text);
}

void MainWindow::recvfail(QString cause, QString hint, QString diagnostics)
{
    showRunFailure(this, cause, hint, diagnostics);
}

void MainWindow::endflash()
{
    ui->pushButton->setEnabled(true);
}

void MainWindow::quit()
{
    beginClosing();
    QCoreApplication::quit();
}

void MainWindow::launchflash(FirmwareFamily family)
{
    // A download may end while the window waits for the secret store on its way out.
    if (closing) {
        return;
    }
    run.reset();  // the last run's thread has ended, or this waits for it
    bool speedIsNumber = false;
    const uint speed = ui->comboBox_4->currentText().toUInt(&speedIsNumber, 10);
    run = std::make_unique<FlasherThread>(std::make_unique<flasher>(ui->comboBox->currentText(),
        ui->comboBox_2->currentText().toUtf8(), ui->lineEdit->text().toUtf8(), ui->comboBox_3->currentText().toUtf8(),
        speedIsNumber ? speed : 0, ui->checkBox->checkState() != Qt::Unchecked, family, backendFactory));
    connect(run->worker(), &flasher::sendst, this, &MainWindow::recvst);
    connect(run->worker(), &flasher::sendmsg, this, &MainWindow::recvmsg);
    connect(run->worker(), &flasher::sendend, this, &MainWindow::endflash);
    connect(run->worker(), &flasher::sendfail, this, &MainWindow::recvfail);
    run->start();
}

// The secondary commands: file choice, about box, API-key dialog, family change.
void MainWindow::selfile()
{
    const QString path = QFileDialog::getOpenFileName(
        nullptr, QObject::tr("Укажите файл прошивки"), QDir::currentPath(), QObject::tr("Файл прошивки (*.bin);;"));
    if (path.isEmpty()) {
        return;
    }
    ui->lineEdit->setText(path);
    SettingsStore(kSettingsFileName).writeFile(path);
}

void MainWindow::about()
{
    // __TIME__ and __DATE__ read "hh:mm:ss" and "Mmm dd yyyy" (day padded with a blank).
    QMessageBox::information(nullptr, tr("О программе"),
        tr("Программа для прошивки ESP8266 и ESP32 от Orvanta<br> Версия 0.0.8 Beta<br>Дата сборки ")
            + QStringLiteral(__TIME__ " " __DATE__));
}

void MainWindow::config()
{
    ApiKeyDialog dialog(apiKey, serviceBase);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    apiKey = dialog.apiKey();
    ui->label_3->setText(QString());
    requestProfiles();
}

void MainWindow::on_comboBox_6_currentIndexChanged(int)
{
    ui->label_3->setText(tr("Flasher for ESP8266/ESP32 Orvanta"));
    requestProfiles();
}

// The firmware service commands are the service client's.
void MainWindow::requestProfiles()
{
    service->requestProfiles();
}

void MainWindow::downloadFirmware()
{
    service->downloadFirmware();
}

void MainWindow::requestCompile()
{
    service->requestCompile();
}
