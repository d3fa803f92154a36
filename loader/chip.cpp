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
};

const std::array<const Chip*, 2>& known_chips()
{
    static const std::array<const Chip*, 2> chips { &kEsp8266, &kEsp32 };
    return chips;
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
