#include "flasher.h"

#include <QThread>

#include "flashing_sequence.h"
#include "loader.h"
#include "serial_port.h"
#include "worker_timing.h"

namespace {

constexpr uint8_t kFamilyEsp32 = 2;
// An ESP32 ROM always starts talking at this rate; the chosen one follows later.
constexpr uint32_t kEsp32InitialRate = 115200;

// Passes the loader's reports on as the worker's signals.
class SignalProgress final : public loader::ProgressSink {
public:
    explicit SignalProgress(flasher& worker)
        : worker_(worker)
    {
    }
    void sendst(int percent) override { emit worker_.sendst(percent); }
    void sendmsg(const std::string& text) override { emit worker_.sendmsg(QString::fromStdString(text)); }

private:
    flasher& worker_;
};

}  // namespace

flasher::flasher(const QString& flashSize, const QByteArray& flashMode, const QByteArray& filePath,
    const QByteArray& portName, uint32_t baud, bool erase, uint8_t family)
    : port_name(portName.toStdString())
{
    run.family = family;
    run.esp32 = family == kFamilyEsp32;
    run.baud_rate = baud;
    run.erase_first = erase;
    run.flash_size_text = flashSize.toUtf8().toStdString();
    run.firmware_path = filePath.toStdString();
    flash_parameters.set_flash_size(run.flash_size_text);
    flash_parameters.set_flash_mode(flashMode.toStdString());
}

void flasher::doWork()
{
    serial::SerialPort port;
    if (port.serial_open(port_name, run.esp32 ? kEsp32InitialRate : run.baud_rate) != 0) {
        emit sendmsg(QStringLiteral("Ошибка открытия порта"));
        emit sendend();
        return;
    }
    emit sendmsg(QStringLiteral("Подключаемся..."));
    QThread::msleep(static_cast<unsigned long>(worker_timing::kAfterOpenPause.count()));

    SignalProgress progress(*this);
    loader::Loader loader(port, progress, loader::TargetOptions { run.esp32, flash_parameters.image_header });
    run_flashing_sequence(port, loader, progress, run);
    emit sendend();
}
