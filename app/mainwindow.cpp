#include "mainwindow.h"

#include <QCoreApplication>
#include <QPalette>
#include <QSerialPortInfo>
#include <QStandardItemModel>
#include <QThread>

#include "flasher.h"
#include "ui_mainwindow.h"

namespace {

constexpr int kUnsupportedFamilyIndex = 3;  // nrf24le1: listed, not yet flashable
constexpr int kSerialSpeeds[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::MainWindow>())
{
    ui->setupUi(this);

    connect(ui->action_2, &QAction::triggered, this, &MainWindow::quit);
    connect(ui->action, &QAction::triggered, this, &MainWindow::config);
    connect(ui->action_3, &QAction::triggered, this, &MainWindow::about);
    connect(ui->pushButton, &QPushButton::clicked, this, &MainWindow::start);
    connect(ui->toolButton, &QToolButton::clicked, this, &MainWindow::selfile);

    fillPortList();
    fillSpeedList();
    disableUnsupportedFamily();
}

MainWindow::~MainWindow() = default;

void MainWindow::fillPortList()
{
    for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts()) {
        ui->comboBox_3->addItem(port.portName());
    }
}

void MainWindow::fillSpeedList()
{
    for (int speed : kSerialSpeeds) {
        ui->comboBox_4->addItem(QString::number(speed));
    }
    ui->comboBox_4->setCurrentIndex(4);
}

void MainWindow::disableUnsupportedFamily()
{
    auto* model = qobject_cast<QStandardItemModel*>(ui->comboBox_6->model());
    QStandardItem* item = model ? model->item(kUnsupportedFamilyIndex) : nullptr;
    if (!item) {
        return;
    }
    item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
    item->setData(ui->comboBox->palette().color(QPalette::Disabled, QPalette::Text), Qt::ForegroundRole);
}

void MainWindow::start()
{
    ui->pushButton->setEnabled(false);
    if (!ui->checkBox_2->isChecked()) {
        launchflash();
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

void MainWindow::endflash()
{
    ui->pushButton->setEnabled(true);
}

void MainWindow::quit()
{
    QCoreApplication::quit();
}

void MainWindow::launchflash()
{
    bool speedIsNumber = false;
    const uint speed = ui->comboBox_4->currentText().toUInt(&speedIsNumber, 10);
    auto* thread = new QThread;
    auto* worker = new flasher(ui->comboBox->currentText(), ui->comboBox_2->currentText().toUtf8(),
                               ui->lineEdit->text().toUtf8(), ui->comboBox_3->currentText().toUtf8(),
                               speedIsNumber ? speed : 0, ui->checkBox->checkState() != Qt::Unchecked,
                               static_cast<uint8_t>(ui->comboBox_6->currentIndex()));
    worker->moveToThread(thread);
    connect(worker, &flasher::sendst, this, &MainWindow::recvst);
    connect(worker, &flasher::sendmsg, this, &MainWindow::recvmsg);
    connect(worker, &flasher::sendend, this, &MainWindow::endflash);
    connect(thread, &QThread::started, worker, &flasher::doWork);
    // The run is over once sendend() is out: stop its thread and release both.
    connect(worker, &flasher::sendend, thread, &QThread::quit);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

// Filled by the settings and dialogs work.
void MainWindow::selfile() {}
void MainWindow::config() {}
void MainWindow::about() {}
void MainWindow::on_comboBox_6_currentIndexChanged(int) {}

// Filled by the service client work.
void MainWindow::requestProfiles() {}
void MainWindow::downloadFirmware() {}
void MainWindow::requestCompile() {}
