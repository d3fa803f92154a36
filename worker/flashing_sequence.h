// The body of a run once the port is open: connect, optionally erase, write the
// family's images, put the module back into its firmware and close the port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loader.h"
#include "serial_port.h"

struct ImagePlanStep {
    std::string status;  // sent before the image; empty for none
    std::string file;
    uint32_t address;
};

// The images of a firmware family (0 esp8266, 1 esp8266rtos, anything else the
// esp32 layout), with the user's application file and the chosen flash size text.
std::vector<ImagePlanStep> image_plan(
    uint8_t family, const std::string& firmware_path, const std::string& flash_size_text);

struct RunParameters {
    uint8_t family = 0;
    bool esp32 = false;
    bool erase_first = false;
    uint32_t baud_rate = 0;
    std::string firmware_path;
    std::string flash_size_text;
};

// Reports through progress; the port is reset into the firmware and closed on
// every road out. Returns true when the last image was written.
bool run_flashing_sequence(
    serial::SerialPort& port, loader::Loader& loader, loader::ProgressSink& progress, const RunParameters& run);
