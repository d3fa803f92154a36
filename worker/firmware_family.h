// The firmware families a user can flash, and what each means for a run: the
// name the service and the file names use, the chip whose ROM the run speaks
// to, and the images it writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chip.h"

// The first four values are the items of the window's family list, in order,
// and what options.ini stores; the window lists no others.
enum class FirmwareFamily : uint8_t {
    Esp8266 = 0,
    Esp8266Rtos = 1,
    Esp32 = 2,
    Nrf24le1 = 3,
    Esp32S2 = 4,
    Esp32S3 = 5,
    Esp32C3 = 6,
    Esp32C6 = 7,
};

// "esp8266", "esp8266rtos", "esp32", "nrf24le1", "esp32s2", ...
const char* family_name(FirmwareFamily family);
// The family of a name as family_name gives it, or nothing.
std::optional<FirmwareFamily> family_from_name(const std::string& name);
// The family at an index of the window's list (its four items); out of range
// reads as esp8266.
FirmwareFamily family_from_index(int index);
// The chip whose ROM a run of the family speaks to: its reset, answers, rates
// and commands. nrf24le1 runs speak to an ESP8266 ROM.
const loader::Chip& family_chip(FirmwareFamily family);
// Whether a run can flash the family yet; nrf24le1 is listed, not flashable.
bool family_flashable(FirmwareFamily family);
// Every family a run can flash, esp8266 first.
std::vector<FirmwareFamily> flashable_families();
// The family whose plan suits a chip: the one with its bootloader and partition
// table (esp8266 for an ESP8266, whose ROM boots the application itself).
std::optional<FirmwareFamily> family_for_chip(const loader::Chip& chip);

struct ImagePlanStep {
    std::string status;  // sent before the image; empty for none
    std::string file;
    uint32_t address;
};

// The images of a family, with the user's application file and the chosen flash
// size text (bootloader and partition files are looked up by name in the
// working directory).
std::vector<ImagePlanStep> image_plan(
    FirmwareFamily family, const std::string& firmware_path, const std::string& flash_size_text);
