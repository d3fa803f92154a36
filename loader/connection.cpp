// Bringing the module into its ROM bootloader, synchronising with it and, where
// its ROM can, attaching its flash and raising the line to the chosen rate.
#include "loader.h"
#include "loader_timing.h"
#include "log.h"
#include "serial_timing.h"

namespace loader {
namespace {

// The ROM reads its SPI flash configuration from eFuses when given 0.
constexpr uint32_t kSpiDefaultConfiguration = 0;

}  // namespace

serial::ResetSequence bootloader_reset(const TargetOptions& options)
{
    // An unknown chip gets the ESP32's longer hold, which an ESP8266 takes as well.
    return options.reset.value_or(options.chip_unknown ? serial::ResetSequence::Esp32 : options.chip->reset);
}

int Loader::sync_target(std::chrono::milliseconds sync_time, int attempts)
{
    if (options_.reset_into_bootloader) {
        serial::serial_enter_bootloader(port_, bootloader_reset(options_));
        port_.sleep_for(loader_timing::kAfterResetPause);
    }
    if (!port_.serial_reopen_if_gone(loader_timing::kPortReturnWait, [this] { return stop_.requested(); })) {
        failure_ = {};
        failure_.cause = CommandFailure::Cause::LineFailed;
        failure_.detail = "it went away on the reset and did not come back within "
            + std::to_string(loader_timing::kPortReturnWait.count() / 1000) + " s (" + port_.last_error() + ")";
        return ESP_LOADER_FAIL;
    }
    port_.serial_flush();

    int status = ESP_LOADER_ERROR_TIMEOUT;
    // A refusal among the noise says more of a failed connection than the
    // silence after it.
    CommandFailure refusal;
    for (int attempt = 1; attempt <= attempts && !stop_.requested(); ++attempt) {
        devlog::line("loader_sync_cmd");
        start_budget(sync_time + loader_timing::kSyncBudgetMargin, BudgetScope::BoundsReads);
        status = loader_sync_cmd();
        while (options_.sync_through_noise && status == ESP_LOADER_ERROR_INVALID_RESPONSE && !budget_spent()) {
            // The ROM answers a sync eight times: a good answer may follow a bad one.
            keep_refusal(refusal);
            status = await_response(static_cast<uint8_t>(Opcode::Sync));
        }
        if (options_.sync_through_noise && status == ESP_LOADER_ERROR_INVALID_RESPONSE) {
            keep_refusal(refusal);
            status = ESP_LOADER_ERROR_TIMEOUT;
        }
        if (status != ESP_LOADER_ERROR_TIMEOUT) {
            break;
        }
        if (attempt < attempts) {
            port_.sleep_for(loader_timing::kSyncRetryPause);
        }
    }
    if (status == ESP_LOADER_ERROR_TIMEOUT) {
        if (refusal.cause != CommandFailure::Cause::None) {
            failure_ = refusal;
        }
        return status;
    }
    if (status != ESP_LOADER_SUCCESS) {
        devlog::linef("loader_sync_cmd err %d", status);
        return status;
    }
    if (!options_.chip->rom.spi_attach) {
        return ESP_LOADER_SUCCESS;
    }
    devlog::line("loader_spi_attach_cmd");
    start_budget(loader_timing::kSpiAttachBudget, BudgetScope::BoundsReads);
    status = loader_spi_attach_cmd(kSpiDefaultConfiguration);
    if (status != ESP_LOADER_SUCCESS || options_.flash_size == 0) {
        return status;
    }
    devlog::linef("loader_spi_set_params_cmd %u", options_.flash_size);
    start_budget(loader_timing::kSpiAttachBudget, BudgetScope::BoundsReads);
    return loader_spi_set_params_cmd(options_.flash_size);
}

void Loader::keep_refusal(CommandFailure& refusal) const
{
    if (failure_.cause == CommandFailure::Cause::RomError) {
        refusal = failure_;
    }
}

int Loader::connect_target(uint32_t baud_rate)
{
    if (sync_target(loader_timing::kSyncTime, loader_timing::kSyncAttempts) != ESP_LOADER_SUCCESS) {
        devlog::line("Cannot connect to target.");
        return ESP_LOADER_FAIL;
    }
    devlog::line("Connected to target");
    if (!options_.chip->rom.change_rate) {
        return ESP_LOADER_SUCCESS;
    }

    const uint32_t sync_rate = port_.applied_rate();
    if (change_rate(baud_rate) != ESP_LOADER_SUCCESS) {
        return ESP_LOADER_FAIL;
    }
    port_.serial_flush();
    if (port_.applied_rate() != sync_rate) {
        sync_rate_ = sync_rate;
    }
    return ESP_LOADER_SUCCESS;
}

int Loader::restore_sync_rate()
{
    if (sync_rate_ == 0) {
        return ESP_LOADER_SUCCESS;
    }
    const int status = change_rate(sync_rate_);
    if (status == ESP_LOADER_SUCCESS) {
        sync_rate_ = 0;
    }
    return status;
}

int Loader::change_rate(uint32_t rate)
{
    // The port falls back to its default rate for a rate it cannot apply; the
    // module is asked for that same rate so that both ends keep talking.
    const uint32_t module_rate = serial::SerialPort::is_supported_rate(rate) ? rate : serial_timing::kFallbackRate;
    start_budget(loader_timing::kBaudChangeBudget, BudgetScope::BoundsReads);
    if (loader_baud_cmd(module_rate) != ESP_LOADER_SUCCESS) {
        devlog::line("Unable to change baud rate on target.");
        return ESP_LOADER_FAIL;
    }
    // The ROM answered at the old rate and talks at the new one from now on.
    port_.serial_set_baud(rate);
    return ESP_LOADER_SUCCESS;
}

}  // namespace loader
