// What the flasher knows of each chip whose ROM bootloader it speaks to: one row
// per chip, read by every layer from the reset to the image plan. A new chip is
// a new row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "serial_port.h"

namespace loader {

// A register every supported ROM lets the host read; its value tells the chips apart.
constexpr uint32_t kChipDetectRegister = 0x40001000;

// A flash size the user can choose, and its code in the high nibble of byte 3
// of the image header.
struct FlashSize {
    const char* name;  // "4M"
    uint32_t bytes;
    uint8_t header_code;
};

// The ROM commands beyond sync, register reads and plain flash writes.
struct RomCommands {
    bool spi_attach;
    bool change_rate;
    bool compressed_write;
    bool flash_md5;
};

struct Chip {
    const char* name;  // as users read it: "ESP32"
    const char* id;  // as file names and options spell it: "esp32"
    uint32_t detect_value;  // of kChipDetectRegister
    size_t status_bytes;  // after the value of every answer
    // The rate the ROM talks at after a reset, which CHANGE_BAUDRATE then moves;
    // 0 when the ROM takes the rate of the host's sync and cannot change it.
    uint32_t rom_rate;
    serial::ResetSequence reset;
    RomCommands rom;
    // The ROM's flash begin erases sectors past the region it is given
    // (see erase_plan.h).
    bool erases_past_region;
    // Where the second-stage bootloader (or the only image) starts.
    uint32_t bootloader_address;
    // Byte 3 of the bootloader's header as written at bootloader_address, when
    // the chip's bootloader there takes a fixed one rather than the user's choice.
    std::optional<uint8_t> bootloader_size_code;
    const FlashSize* flash_sizes;
    size_t flash_size_count;
    // The rate the ROM prints its boot text at after a reset, on the usual crystal.
    uint32_t boot_text_rate = 115200;
};

extern const Chip kEsp8266;
extern const Chip kEsp32;

// Every row, in the order users see them.
const std::array<const Chip*, 2>& known_chips();
// The chip whose detect register reads value, or nullptr.
const Chip* chip_by_detect_value(uint32_t value);
// The chip as its id spells it, or nullptr.
const Chip* chip_by_id(const char* id);
// The first row whose answers carry status_bytes, or nullptr: before the chip
// is identified, what its answers show of the protocol it speaks.
const Chip* chip_speaking_with(size_t status_bytes);

}  // namespace loader
