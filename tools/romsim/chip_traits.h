// What sets the simulated chips apart, one row per chip: the ROM loader's
// generation, its identification answers and its eFuse block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace romsim {

enum class Chip { Esp8266, Esp32, Esp32S2, Esp32S3, Esp32C3, Esp32C6 };

// ROM loaders in the order they grew: each knows what the one before knew, and more.
enum class RomGeneration {
    Esp8266,  // 2 status bytes; no SPI attach, baud change, compressed writes or MD5
    Esp32,  // 4 status bytes, SPI attach before flash commands, CHANGE_BAUDRATE, compressed writes, MD5
    Later,  // the ESP32-S2 and after: GET_SECURITY_INFO, and FLASH_BEGIN takes an encryption word
};

struct ChipTraits {
    Chip chip;
    const char* name;  // as --chip takes it
    RomGeneration rom;
    uint32_t detectValue;  // READ_REG of 0x40001000
    // GET_SECURITY_INFO's chip identifier (the ESP-IDF image chip ID); the S2's ROM sends none.
    std::optional<uint32_t> securityChipId;
    // GET_SECURITY_INFO's ECO version, after the chip identifier: the revision
    // whose chip-detect value detectValue is.
    uint32_t ecoVersion;
    // The chip has a USB Serial/JTAG controller its ROM loader talks through.
    bool usbSerialJtag;
    // Where the eFuse words holding the factory MAC start: on the later chips
    // EFUSE_RD_MAC_SPI_SYS_0, then _1; on the ESP32 EFUSE_BLK0_RDATA1, then _2.
    uint32_t macEfuseWord;
};

const ChipTraits& traitsOf(Chip chip);
const ChipTraits* findChip(std::string_view name);
// The names --chip takes, separated by '|'.
std::string chipNames();

}  // namespace romsim
