#include "flasher.h"

#include <utility>

#include "failure_explanation.h"
#include "flash_params.h"
#include "log.h"

namespace {

constexpr uint32_t kEsp32WindowEraseSize = 0x100000;

// Passes the run's reports on as the worker's signals.
class SignalObserver final : public RunObserver {
public:
    explicit SignalObserver(flasher& worker)
        : worker_(worker)
    {
    }
    void sendst(int percent) override { emit worker_.sendst(percent); }
    void sendmsg(const std::string& text) override { emit worker_.sendmsg(QString::fromStdString(text)); }
    void failed(RunOutcome outcome, const RunFailure& failure, std::optional<BootSymptom> symptom) override
    {
        const FailureExplanation explanation = explain_failure(outcome, failure, symptom, Language::Russian);
        emit worker_.sendfail(QString::fromStdString(explanation.cause), QString::fromStdString(explanation.hint),
            QString::fromStdString(diagnostics_));
    }

    // The run's diagnostic lines so far, one a line.
    void keep(const std::string& line) { diagnostics_ += line + '\n'; }

private:
    flasher& worker_;
    std::string diagnostics_;
};

}  // namespace

flasher::flasher(const QString& flashSize, const QByteArray& flashMode, const QByteArray& filePath,
    const QByteArray& portName, uint32_t baud, bool erase, FirmwareFamily family, BackendFactory backend)
    : backend(std::move(backend))
{
    const std::string flashSizeText = flashSize.toUtf8().toStdString();
    FlashParameters parameters(family_chip(family));
    parameters.set_flash_size(flashSizeText);
    parameters.set_flash_mode(flashMode.toStdString());

    run.port_name = portName.toStdString();
    run.baud_rate = baud;
    run.family = family;
    // The window erases the first MiB for the esp32 family and the chosen flash size otherwise.
    run.plan.erase_size = !erase          ? 0
        : family == FirmwareFamily::Esp32 ? kEsp32WindowEraseSize
                                          : flash_size_bytes(family_chip(family), flashSizeText);
    run.plan.images = image_plan(family, filePath.toStdString(), flashSizeText);
    run.plan.image_header = parameters.image_header;
}

void flasher::doWork()
{
    SignalObserver observer(*this);
    const devlog::ThreadSink kept(
        [&observer](const std::string& line) { observer.keep(line); }, devlog::ThreadSink::Also);
    run_flash(run, observer, stop, backend());
    emit sendend();
}
