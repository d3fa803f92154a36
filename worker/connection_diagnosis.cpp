#include "connection_diagnosis.h"

#include <algorithm>
#include <array>
#include <vector>

#include "log.h"
#include "worker_timing.h"

namespace {

// The expected chip's boot text rate first, then every other chip's.
std::vector<uint32_t> listening_rates(const loader::Chip& expected)
{
    std::vector<uint32_t> rates { expected.boot_text_rate };
    for (const loader::Chip* chip : loader::known_chips()) {
        if (std::find(rates.begin(), rates.end(), chip->boot_text_rate) == rates.end()) {
            rates.push_back(chip->boot_text_rate);
        }
    }
    return rates;
}

// What arrives until the line has been quiet a while after it spoke, or the
// listening time is up.
std::string listen(serial::SerialPort& port, const loader::StopRequest& stop)
{
    using std::chrono::milliseconds;
    std::string heard;
    std::array<uint8_t, 256> buffer;
    const auto end = port.clock().now() + worker_timing::kBootListenTime;
    while (!stop.requested()) {
        const auto left = std::chrono::ceil<milliseconds>(end - port.clock().now());
        if (left <= milliseconds::zero()) {
            break;
        }
        const int got = port.serial_read(
            buffer.data(), static_cast<int>(buffer.size()), std::min(left, worker_timing::kBootQuiet));
        heard.append(buffer.begin(), buffer.begin() + got);
        if (got == 0 && !heard.empty()) {
            break;
        }
    }
    return heard;
}

}  // namespace

std::optional<BootSymptom> diagnose_connection(serial::SerialPort& port, const std::string& port_name,
    const loader::TargetOptions& target, const loader::StopRequest& stop)
{
    BootSymptom symptom = BootSymptom::Nothing;
    for (uint32_t rate : listening_rates(*target.chip)) {
        // Reopened rather than only set to the rate, and closed long enough for
        // the far end to see it: where the open itself resets the module (the
        // simulator's port does), its boot text follows.
        port.serial_close();
        port.sleep_for(worker_timing::kReopenPause);
        if (stop.requested() || port.serial_open(port_name, rate) != 0) {
            return std::nullopt;
        }
        if (port.applied_rate() != rate) {
            port.serial_listen_at(rate);
        }
        serial::serial_enter_bootloader(port, loader::bootloader_reset(target));
        const std::string heard = listen(port, stop);
        if (stop.requested()) {
            return std::nullopt;
        }
        symptom = classify_boot_text(heard, port.applied_rate());
        devlog::linef(
            "heard %lu bytes at %u baud after a reset", static_cast<unsigned long>(heard.size()), port.applied_rate());
        if (symptom != BootSymptom::Garbage) {
            break;
        }
    }
    return symptom;
}
