#include "flashing_sequence.h"

#include "log.h"
#include "worker_timing.h"

namespace {

constexpr uint8_t kFamilyEsp8266 = 0;
constexpr uint8_t kFamilyEsp8266Rtos = 1;

constexpr uint32_t kEraseBlocks = 512;
constexpr uint32_t kEraseBlockSize = 1024;
constexpr uint32_t kEsp32EraseSize = 0x100000;

const char* const kTextErasing = "Очистка...";
const char* const kTextBootloader = "Прошивка Bootloader...";
const char* const kTextPartitions = "Прошивка Partitions...";
const char* const kTextApplication = "Прошивка приложения...";
const char* const kTextFailed = "Ошибка прошивки";

int erase_chip(loader::Loader& loader, loader::ProgressSink& progress, bool esp32)
{
    progress.sendmsg(kTextErasing);
    loader.start_budget(worker_timing::kEraseBudget, loader::BudgetScope::ResponseHuntOnly);
    const auto packet = loader::flash_begin_packet(esp32 ? kEsp32EraseSize : 0, kEraseBlocks, kEraseBlockSize, 0);
    const int status = loader.command_exchange(packet.data(), packet.size());
    devlog::linef("erase %d", status);
    return status;
}

}  // namespace

std::vector<ImagePlanStep> image_plan(
    uint8_t family, const std::string& firmware_path, const std::string& flash_size_text)
{
    switch (family) {
    case kFamilyEsp8266:
        return { { kTextApplication, firmware_path, 0x0 } };
    case kFamilyEsp8266Rtos:
        return { { kTextBootloader, "esp8266_bootloader.bin", 0x0 },
            { kTextPartitions, "esp8266_partitions_" + flash_size_text + "B.bin", 0x8000 },
            { kTextApplication, firmware_path, 0x10000 } };
    default:
        return { { kTextBootloader, "esp32_bootloader.bin", 0x1000 },
            { "", "esp32_partitions_" + flash_size_text + "B.bin", 0x8000 },
            { kTextApplication, firmware_path, 0x10000 } };
    }
}

bool run_flashing_sequence(
    serial::SerialPort& port, loader::Loader& loader, loader::ProgressSink& progress, const RunParameters& run)
{
    bool written = loader.connect_target(run.baud_rate) == 0;
    if (written && run.erase_first) {
        written = erase_chip(loader, progress, run.esp32) == 0;
    }
    if (written) {
        for (const ImagePlanStep& step : image_plan(run.family, run.firmware_path, run.flash_size_text)) {
            if (!step.status.empty()) {
                progress.sendmsg(step.status);
            }
            if (loader.program_file(step.file, static_cast<int32_t>(step.address)) != 0) {
                written = false;
                break;
            }
        }
    }

    serial::serial_reset_run(port);
    port.serial_close();
    if (!written) {
        progress.sendmsg(kTextFailed);
    }
    return written;
}
