#include "flash_run.h"

#include "loader_timing.h"
#include "log.h"
#include "worker_timing.h"

namespace {

constexpr uint32_t kEraseBlocks = 512;
constexpr uint32_t kEraseBlockSize = 1024;
// An ESP32 ROM always starts talking at this rate; the chosen one follows later.
constexpr uint32_t kEsp32InitialRate = 115200;
// The chip-detect register and what it reads on each chip.
constexpr uint32_t kChipDetectRegister = 0x40001000;
constexpr uint32_t kEsp8266ChipValue = 0xFFF0C101;
constexpr uint32_t kEsp32ChipValue = 0x00F01D83;

const char* const kTextPortFailed = "Ошибка открытия порта";
const char* const kTextConnecting = "Подключаемся...";
const char* const kTextErasing = "Очистка...";
const char* const kTextBootloader = "Прошивка Bootloader...";
const char* const kTextPartitions = "Прошивка Partitions...";
const char* const kTextApplication = "Прошивка приложения...";
const char* const kTextFailed = "Ошибка прошивки";

int erase_chip(loader::Loader& loader, loader::ProgressSink& progress, uint32_t erase_size)
{
    progress.sendmsg(kTextErasing);
    const int status = loader.begin_flash_region(0, erase_size, kEraseBlocks, kEraseBlockSize);
    devlog::linef("erase %d", status);
    return status;
}

// Everything after the open: the module is in its bootloader from here until
// the reset at the end.
// Reads the chip-detect register; refuses a chip of neither family, and with
// check_chip one of the other family; with detect_family asks for the images.
RunOutcome identify_chip(loader::Loader& loader, const RunOptions& options, RunObserver& observer,
    const loader::StopRequest& stop, std::vector<ImagePlanStep>& images)
{
    uint32_t value = 0;
    if (loader.loader_read_reg_cmd(kChipDetectRegister, value) != 0) {
        return stop.requested() ? RunOutcome::Stopped : RunOutcome::NotConnected;
    }
    observer.chip_detected(value);
    const std::optional<FirmwareFamily> chip = chip_family(value);
    if (!chip) {
        devlog::linef("unknown chip 0x%08x", value);
        return RunOutcome::NotConnected;
    }
    if (options.detect_family) {
        RunOutcome refusal = RunOutcome::NotConnected;
        return observer.family_found(*chip, images, refusal) ? RunOutcome::Written : refusal;
    }
    return is_esp32(*chip) == is_esp32(options.family) ? RunOutcome::Written : RunOutcome::NotConnected;
}

RunOutcome talk_to_module(
    loader::Loader& loader, const RunOptions& options, RunObserver& observer, const loader::StopRequest& stop)
{
    if (loader.connect_target(options.baud_rate) != 0) {
        return stop.requested() ? RunOutcome::Stopped : RunOutcome::NotConnected;
    }
    std::vector<ImagePlanStep> images = options.images;
    if (options.check_chip || options.detect_family) {
        const RunOutcome identified = identify_chip(loader, options, observer, stop, images);
        if (identified != RunOutcome::Written) {
            return identified;
        }
    }
    observer.connected();
    if (options.erase_size != 0 && erase_chip(loader, observer, options.erase_size) != 0) {
        return stop.requested() ? RunOutcome::Stopped : RunOutcome::WriteFailed;
    }
    for (size_t index = 0; index < images.size(); ++index) {
        const ImagePlanStep& step = images[index];
        if (!step.status.empty()) {
            observer.sendmsg(step.status);
        }
        observer.image_started(index, step);
        if (loader.program_file(step.file, static_cast<int32_t>(step.address)) != 0) {
            if (stop.requested()) {
                return RunOutcome::Stopped;
            }
            if (!loader.failure_reason().empty()) {
                observer.image_failed(index, loader.failure_reason());
            }
            return loader.image_unreadable() ? RunOutcome::FileUnreadable : RunOutcome::WriteFailed;
        }
        observer.image_done(index);
    }
    return RunOutcome::Written;
}

}  // namespace

std::vector<ImagePlanStep> image_plan(
    FirmwareFamily family, const std::string& firmware_path, const std::string& flash_size_text)
{
    switch (family) {
    case FirmwareFamily::Esp8266:
        return { { kTextApplication, firmware_path, 0x0 } };
    case FirmwareFamily::Esp8266Rtos:
        return { { kTextBootloader, "esp8266_bootloader.bin", 0x0 },
            { kTextPartitions, "esp8266_partitions_" + flash_size_text + "B.bin", 0x8000 },
            { kTextApplication, firmware_path, 0x10000 } };
    case FirmwareFamily::Esp32:
    case FirmwareFamily::Nrf24le1:
        break;
    }
    return { { kTextBootloader, "esp32_bootloader.bin", 0x1000 },
        { "", "esp32_partitions_" + flash_size_text + "B.bin", 0x8000 }, { kTextApplication, firmware_path, 0x10000 } };
}

std::optional<FirmwareFamily> chip_family(uint32_t chip_detect_value)
{
    switch (chip_detect_value) {
    case kEsp8266ChipValue:
        return FirmwareFamily::Esp8266;
    case kEsp32ChipValue:
        return FirmwareFamily::Esp32;
    default:
        return std::nullopt;
    }
}

RunOutcome run_flash(const RunOptions& options, RunObserver& observer, const loader::StopRequest& stop,
    std::unique_ptr<serial::SerialBackend> backend, const serial::Clock& clock)
{
    const bool esp32 = is_esp32(options.family) && !options.detect_family;
    serial::SerialPort port(std::move(backend), clock);
    port.set_flush_quiet(options.flush_quiet);
    const bool opens_slow = esp32 || options.detect_family;
    if (port.serial_open(options.port_name, opens_slow ? kEsp32InitialRate : options.baud_rate) != 0) {
        observer.port_failed(port.last_error());
        observer.sendmsg(kTextPortFailed);
        return RunOutcome::PortNotOpened;
    }
    observer.sendmsg(kTextConnecting);
    port.sleep_for(worker_timing::kAfterOpenPause);

    loader::TargetOptions target { esp32, options.image_header };
    // The answer length of the other chip would end the connection before the
    // register could tell the user what is there.
    target.chip_unknown = options.detect_family || options.check_chip;
    target.compress = options.compress;
    target.verify = options.verify;
    target.sync_through_noise = options.sync_through_noise;
    loader::Loader loader(port, observer, target, stop);
    const RunOutcome outcome = talk_to_module(loader, options, observer, stop);
    if (outcome != RunOutcome::Written && !port.line_error().empty()) {
        observer.port_lost(port.line_error());
    }

    serial::serial_reset_run(port);
    port.serial_close();
    if (outcome != RunOutcome::Written) {
        observer.sendmsg(kTextFailed);
    }
    return outcome;
}
