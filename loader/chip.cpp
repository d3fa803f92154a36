#include "chip.h"

#include <cstring>

namespace loader {
namespace {

constexpr uint32_t kKibibyte = 1024;
constexpr uint32_t kMebibyte = 1024 * kKibibyte;

// The high nibble is the size's index; 5 to 7 have no name. The ESP32 row keeps
// the codes the window has always written: its images at address 0 are not
// what it boots from.
constexpr std::array<FlashSize, 7> kEsp8266FlashSizes { {
    { "512K", 512 * kKibibyte, 0x00 },
    { "256K", 256 * kKibibyte, 0x10 },
    { "1M", 1 * kMebibyte, 0x20 },
    { "2M", 2 * kMebibyte, 0x30 },
    { "4M", 4 * kMebibyte, 0x40 },
    { "8M", 8 * kMebibyte, 0x80 },
    { "16M", 16 * kMebibyte, 0x90 },
} };

// The image header's flash size codes of the chips after the ESP32, as their
// second-stage bootloader reads them.
constexpr std::array<FlashSize, 5> kEsp32FlashSizes { {
    { "1M", 1 * kMebibyte, 0x00 },
    { "2M", 2 * kMebibyte, 0x10 },
    { "4M", 4 * kMebibyte, 0x20 },
    { "8M", 8 * kMebibyte, 0x30 },
    { "16M", 16 * kMebibyte, 0x40 },
} };

// A chip after the ESP32: its ROM answers as the ESP32's does, with every
// command, and wants the fifth word of flash begin; its bootloader takes the
// flash size the user chose, patched like an image at 0.
// efuse_block: where the chip's eFuse registers start; its factory MAC is in
// the two words at 0x44 (EFUSE_RD_MAC_SPI_SYS_0 and 1).
constexpr Chip later_chip(const char* name, const char* id, uint32_t detect_value, uint32_t bootloader_address,
    SecurityInfo security_info, uint32_t chip_id, uint32_t efuse_block)
{
    return { name, id, detect_value, 4, 115200, serial::ResetSequence::Esp32, { true, true, true, true }, false,
        bootloader_address, std::nullopt, kEsp32FlashSizes.data(), kEsp32FlashSizes.size(),
        { MacEncoding::WordPair, { efuse_block + 0x44, efuse_block + 0x48, 0 }, RevisionEncoding::None, { 0, 0 } },
        security_info, chip_id, true, 115200, 0, true };
}

}  // namespace

const Chip kEsp8266 {
    "ESP8266",
    "esp8266",
    0xFFF0C101,
    2,
    0,
    serial::ResetSequence::Esp8266,
    { false, false, false, false },
    true,
    0x0,
    std::nullopt,
    kEsp8266FlashSizes.data(),
    kEsp8266FlashSizes.size(),
    // OTP words DATA0, DATA1 and DATA3 of the block at 0x3FF00050.
    { MacEncoding::Esp8266Otp, { 0x3FF00050, 0x3FF00054, 0x3FF0005C }, RevisionEncoding::None, { 0, 0 } },
    SecurityInfo::Refused,
    0,
    false,
    // Its ROM sets the UART up for a 40 MHz crystal: 115200 x 26/40 on the usual 26 MHz one.
    74880,
};

const Chip kEsp32 {
    "ESP32",
    "esp32",
    0x00F01D83,
    4,
    115200,
    serial::ResetSequence::Esp32,
    { true, true, true, true },
    false,
    0x1000,
    // Its bootloader always claims this size, whatever the user chose.
    0x20,
    kEsp8266FlashSizes.data(),
    kEsp8266FlashSizes.size(),
    // EFUSE_BLK0_RDATA1 and 2 hold the MAC and its CRC, RDATA3 and 5 the version bits.
    { MacEncoding::WordPairWithCrc, { 0x3FF5A004, 0x3FF5A008, 0 }, RevisionEncoding::Esp32VersionBits,
        { 0x3FF5A00C, 0x3FF5A014 } },
    SecurityInfo::Refused,
    0,
    false,
    115200,
    32 * kKibibyte,
    true,
};

const Chip kEsp32S2 = later_chip("ESP32-S2", "esp32s2", 0x000007C6, 0x1000, SecurityInfo::WithoutChipId, 2, 0x3F41A000);
const Chip kEsp32S3 = later_chip("ESP32-S3", "esp32s3", 0x00000009, 0x0, SecurityInfo::WithChipId, 9, 0x60007000);
// Revision 3 on; earlier ones read 0x6921506F, and GET_SECURITY_INFO names them all.
const Chip kEsp32C3 = later_chip("ESP32-C3", "esp32c3", 0x1B31506F, 0x0, SecurityInfo::WithChipId, 5, 0x60008800);
const Chip kEsp32C6 = later_chip("ESP32-C6", "esp32c6", 0x2CE0806F, 0x0, SecurityInfo::WithChipId, 13, 0x600B0800);

const std::array<const Chip*, 6>& known_chips()
{
    static const std::array<const Chip*, 6> chips { &kEsp8266, &kEsp32, &kEsp32S2, &kEsp32S3, &kEsp32C3, &kEsp32C6 };
    return chips;
}

const Chip* chip_by_security_id(uint32_t chip_id)
{
    for (const Chip* chip : known_chips()) {
        if (chip->security_info == SecurityInfo::WithChipId && chip->chip_id == chip_id) {
            return chip;
        }
    }
    return nullptr;
}

const Chip* chip_without_security_id()
{
    for (const Chip* chip : known_chips()) {
        if (chip->security_info == SecurityInfo::WithoutChipId) {
            return chip;
        }
    }
    return nullptr;
}

const Chip* chip_by_detect_value(uint32_t value)
{
    for (const Chip* chip : known_chips()) {
        if (chip->detect_value == value) {
            return chip;
        }
    }
    return nullptr;
}

const Chip* chip_by_id(const char* id)
{
    for (const Chip* chip : known_chips()) {
        if (std::strcmp(chip->id, id) == 0) {
            return chip;
        }
    }
    return nullptr;
}

const Chip* chip_speaking_with(size_t status_bytes)
{
    for (const Chip* chip : known_chips()) {
        if (chip->status_bytes == status_bytes) {
            return chip;
        }
    }
    return nullptr;
}

}  // namespace loader
