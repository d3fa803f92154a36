// The firmware families a user can flash, and what each means for a run: the
// name the service and the file names use, and whether the module is an ESP32.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Values are the items of the window's family list, in order, and what
// options.ini stores.
enum class FirmwareFamily : uint8_t { Esp8266 = 0, Esp8266Rtos = 1, Esp32 = 2, Nrf24le1 = 3 };

// "esp8266", "esp8266rtos", "esp32", "nrf24le1".
const char* family_name(FirmwareFamily family);
// The family of a name as family_name gives it, or nothing.
std::optional<FirmwareFamily> family_from_name(const std::string& name);
// The family at an index of the window's list; out of range reads as esp8266.
FirmwareFamily family_from_index(int index);
// Whether the run speaks to an ESP32 ROM: its reset timing, answer length, SPI
// attach and baud change. Only the esp32 family does.
bool is_esp32(FirmwareFamily family);
