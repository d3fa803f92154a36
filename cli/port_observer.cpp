#include "port_observer.h"

#include <array>

#include "image_set.h"
#include "text_format.h"

namespace cli {
namespace {

// The loader names a ROM's failure answer by one of these, on a line of its own.
constexpr std::array<const char*, 8> kRomErrorNames { "INVALID_COMMAND", "COMMAND_FAILED", "INVALID_CRC",
    "FLASH_WRITE_ERR", "FLASH_READ_ERR", "READ_LENGTH_ERR", "DEFLATE_ERROR", "UNKNOWN ERROR" };

}  // namespace

int exit_code_of(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Written:
        return kExitWritten;
    case RunOutcome::PortNotOpened:
        return kExitPortNotOpened;
    case RunOutcome::NotConnected:
        return kExitNotConnected;
    case RunOutcome::WriteFailed:
        return kExitWriteFailed;
    case RunOutcome::FileUnreadable:
        return kExitFileUnreadable;
    case RunOutcome::Stopped:
        break;
    }
    return kExitInterrupted;
}

PortObserver::PortObserver(Reporter& reporter, size_t port, const RunOptions& options, const CommandLine& line)
    : reporter_(reporter)
    , port_(port)
    , options_(options)
    , line_(line)
{
}

void PortObserver::chip_detected(uint32_t value)
{
    chip_value_ = value;
    const std::optional<FirmwareFamily> chip = chip_family(value);
    if (!chip) {
        refuse(format("the chip-detect register reads 0x%08X, neither an ESP8266 nor an ESP32", value));
    } else if (!options_.detect_family && is_esp32(*chip) != is_esp32(options_.family)) {
        const char* found = is_esp32(*chip) ? "ESP32" : "ESP8266";
        const char* expected = is_esp32(*chip) ? "ESP8266" : "ESP32";
        refuse(std::string("the module is an ") + found + ", not an " + expected + " (use --family "
            + family_name(*chip) + ")");
    }
}

bool PortObserver::family_found(FirmwareFamily family, std::vector<ImagePlanStep>& images, RunOutcome& refusal)
{
    refusal = RunOutcome::NotConnected;
    if (!is_esp32(family) && line_.verify) {
        refuse("the module is an ESP8266, whose ROM cannot hash its flash (--verify needs an ESP32)");
        return false;
    }
    if (!is_esp32(family) && line_.compress.value_or(false)) {
        refuse("the module is an ESP8266, whose ROM takes no compressed data (--compress needs an ESP32)");
        return false;
    }
    CommandLine resolved = line_;
    resolved.family = family;
    const ImageSet set = check_images(planned_images(resolved), line_.flash_size);
    if (!set.error.empty()) {
        refusal = set.exit_code == kExitFileUnreadable ? RunOutcome::FileUnreadable : RunOutcome::NotConnected;
        refuse("the module is an " + std::string(is_esp32(family) ? "ESP32" : "ESP8266") + ", and " + set.error);
        return false;
    }
    images.clear();
    std::vector<ImageInfo> infos;
    for (const ImageFile& image : set.images) {
        images.push_back(image.step);
        infos.push_back({ image.step.file, image.step.address, image.size });
    }
    reporter_.set_images(port_, infos);
    return true;
}

void PortObserver::image_failed(size_t, const std::string& reason)
{
    refusal_ = reason;
}

void PortObserver::refuse(const std::string& reason)
{
    refusal_ = reason;
    reporter_.set_step(port_, "");
}

void PortObserver::bytes_written(uint32_t done, uint32_t)
{
    reporter_.image_progress(port_, image_, done);
}

void PortObserver::port_failed(const std::string& reason)
{
    open_error_ = reason;
    reporter_.set_step(port_, "opening the port");
}

void PortObserver::port_lost(const std::string& reason)
{
    lost_reason_ = reason;
}

void PortObserver::connected()
{
    reporter_.connected(port_, options_.erase_size != 0, module_is_esp32() ? "ESP32" : "ESP8266");
}

void PortObserver::image_started(size_t index, const ImagePlanStep&)
{
    image_ = index;
    reporter_.image_started(port_, index);
}

void PortObserver::image_done(size_t index)
{
    // A verifying run fails an image whose flash does not match: done is verified.
    reporter_.image_done(port_, index, options_.verify && module_is_esp32());
}

bool PortObserver::module_is_esp32() const
{
    // The run reads the chip-detect register before it reports a connection.
    return chip_value_ && chip_family(*chip_value_) == FirmwareFamily::Esp32;
}

void PortObserver::diagnostic(const std::string& line)
{
    for (const char* name : kRomErrorNames) {
        if (line == name) {
            rom_error_ = line;
        }
    }
}

void PortObserver::finish(RunOutcome outcome)
{
    reporter_.finished(port_, exit_code_of(outcome), reason(outcome));
}

std::string PortObserver::reason(RunOutcome outcome) const
{
    if (!refusal_.empty() && outcome != RunOutcome::Stopped) {
        return refusal_;
    }
    const std::string answered = !lost_reason_.empty() ? "the port failed: " + lost_reason_
        : rom_error_.empty()                           ? std::string()
                                                       : "the module answered " + rom_error_;
    switch (outcome) {
    case RunOutcome::Written:
        return {};
    case RunOutcome::PortNotOpened:
        return "cannot open: " + open_error_;
    case RunOutcome::NotConnected:
        return answered.empty() ? "no answer from the module" : answered;
    case RunOutcome::WriteFailed:
        return answered.empty() ? "the module did not acknowledge" : answered;
    case RunOutcome::FileUnreadable:
        return "cannot read the image file";
    case RunOutcome::Stopped:
        break;
    }
    return "interrupted";
}

}  // namespace cli
