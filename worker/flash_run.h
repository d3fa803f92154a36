// One flashing run, the same for the window, the command line and the benchmark:
// open the port, connect, optionally erase, write the images, put the module
// back into its firmware and close the port.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware_family.h"
#include "loader.h"
#include "serial_port.h"

struct ImagePlanStep {
    std::string status;  // sent before the image; empty for none
    std::string file;
    uint32_t address;
};

// The images of a firmware family, with the user's application file and the
// chosen flash size text (bootloader and partition files are looked up by name
// in the working directory).
std::vector<ImagePlanStep> image_plan(
    FirmwareFamily family, const std::string& firmware_path, const std::string& flash_size_text);

struct RunOptions {
    std::string port_name;
    uint32_t baud_rate = 115200;
    FirmwareFamily family = FirmwareFamily::Esp8266;
    // Bytes erased from address 0 before the images are written; 0 erases nothing.
    uint32_t erase_size = 0;
    std::vector<ImagePlanStep> images;
    std::array<uint8_t, 4> image_header { 0xE9, 0x00, 0x00, 0x20 };  // see FlashParameters

    // What the command line adds to the window's protocol: the chip-detect
    // register read after connecting (either chip's answers taken until then), a
    // module of the other chip refused before anything is erased (check_chip), or
    // the family taken from it (detect_family, which opens at 115200); on an ESP32, compressed writes and each image's
    // flash hashed by the ROM and compared; and a flush that ends once the line has been quiet for flush_quiet (zero:
    // the window's full second).
    bool check_chip = false;
    bool detect_family = false;
    bool compress = false;
    bool verify = false;
    bool sync_through_noise = false;  // see loader::TargetOptions
    std::chrono::milliseconds flush_quiet { 0 };
};

enum class RunOutcome { Written, PortNotOpened, NotConnected, WriteFailed, FileUnreadable, Stopped };

// What a run reports: the loader's progress and status texts, and the steps of
// the run for callers that show more than the window does.
class RunObserver : public loader::ProgressSink {
public:
    // The port could not be opened, with the system's reason.
    virtual void port_failed(const std::string& /*reason*/) { }
    // The open port failed under the run (a USB adapter unplugged), with the system's reason.
    virtual void port_lost(const std::string& /*reason*/) { }
    virtual void connected() { }
    virtual void image_started(size_t /*index*/, const ImagePlanStep& /*step*/) { }
    virtual void image_done(size_t /*index*/) { }
    // The chip-detect register, when the run reads it.
    virtual void chip_detected(uint32_t /*value*/) { }
    // detect_family: the chip's family is known; fills in the images for it, or
    // refuses the run (with its outcome) before anything is erased.
    virtual bool family_found(
        FirmwareFamily /*family*/, std::vector<ImagePlanStep>& /*images*/, RunOutcome& /*refusal*/)
    {
        return false;
    }
    // Why an image failed when the module's answer does not say (a digest that
    // does not match what was sent).
    virtual void image_failed(size_t /*index*/, const std::string& /*reason*/) { }
};

// The family of chip the chip-detect register shows: Esp8266 or Esp32, or none.
std::optional<FirmwareFamily> chip_family(uint32_t chip_detect_value);

// Reports through observer; once the port is open, the module is reset into its
// firmware and the port closed on every road out, and a failure ends with
// "Ошибка прошивки".
RunOutcome run_flash(const RunOptions& options, RunObserver& observer, const loader::StopRequest& stop,
    std::unique_ptr<serial::SerialBackend> backend = serial::make_system_backend(),
    const serial::Clock& clock = serial::system_clock());
