#include "chip.h"

#include <cstring>
#include <type_traits>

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

// A row, one named fact at a time: chip.h says what each field means. A fact
// a row does not name stays 0, false or empty.
class ChipRow {
public:
    constexpr ChipRow(const char* name, const char* id)
        : chip_ {}
    {
        chip_.name = name;
        chip_.id = id;
    }

    // The value's type is the field's: braces and literals convert to it.
    template <typename T> constexpr ChipRow& set(T Chip::*field, const std::common_type_t<T>& value)
    {
        chip_.*field = value;
        return *this;
    }
    template <size_t N> constexpr ChipRow& flash_sizes(const std::array<FlashSize, N>& sizes)
    {
        chip_.flash_sizes = sizes.data();
        chip_.flash_size_count = N;
        return *this;
    }

    constexpr Chip row() const { return chip_; }

private:
    Chip chip_;
};

constexpr RomCommands kEveryCommand { true, true, true, true, true };

// A chip after the ESP32: its ROM answers as the ESP32's does, with every
// command, and wants the fifth word of flash begin; its bootloader takes the
// flash size the user chose, patched like an image at 0. efuse_block: where
// its eFuse registers start; its factory MAC is in the two words at 0x44
// (EFUSE_RD_MAC_SPI_SYS_0 and 1).
constexpr ChipRow later_chip(const char* name, const char* id, uint32_t efuse_block)
{
    return ChipRow(name, id)
        .set(&Chip::status_bytes, 4)
        .set(&Chip::rom_rate, 115200)
        .set(&Chip::reset, serial::ResetSequence::Esp32)
        .set(&Chip::rom, kEveryCommand)
        .set(&Chip::begin_takes_encryption_word, true)
        .set(&Chip::resends_garbled_blocks, true)
        .flash_sizes(kEsp32FlashSizes)
        .set(&Chip::efuses,
            { MacEncoding::WordPair, { efuse_block + 0x44, efuse_block + 0x48, 0 }, RevisionEncoding::None, { 0, 0 } });
}

}  // namespace

constexpr Chip kEsp8266
    = ChipRow("ESP8266", "esp8266")
          .set(&Chip::detect_value, 0xFFF0C101)
          .set(&Chip::security_info, SecurityInfo::Refused)
          .set(&Chip::status_bytes, 2)
          .set(&Chip::rom_rate, 0)
          .set(&Chip::reset, serial::ResetSequence::Esp8266)
          .set(&Chip::rom, { false, false, false, false, false })
          .set(&Chip::erases_past_region, true)
          .set(&Chip::bootloader_address, 0x0)
          .flash_sizes(kEsp8266FlashSizes)
          // OTP words DATA0, DATA1 and DATA3 of the block at 0x3FF00050.
          .set(&Chip::efuses,
              { MacEncoding::Esp8266Otp, { 0x3FF00050, 0x3FF00054, 0x3FF0005C }, RevisionEncoding::None, { 0, 0 } })
          // Its ROM sets the UART up for a 40 MHz crystal: 115200 x 26/40 on the usual 26 MHz one.
          .set(&Chip::boot_text_rate, 74880)
          .row();

constexpr Chip kEsp32 = ChipRow("ESP32", "esp32")
                            .set(&Chip::detect_value, 0x00F01D83)
                            .set(&Chip::security_info, SecurityInfo::Refused)
                            .set(&Chip::status_bytes, 4)
                            .set(&Chip::rom_rate, 115200)
                            .set(&Chip::reset, serial::ResetSequence::Esp32)
                            .set(&Chip::rom, kEveryCommand)
                            .set(&Chip::bootloader_address, 0x1000)
                            // Its bootloader always claims this size, whatever the user chose.
                            .set(&Chip::bootloader_size_code, 0x20)
                            .flash_sizes(kEsp8266FlashSizes)
                            // EFUSE_BLK0_RDATA1 and 2 hold the MAC and its CRC, RDATA3 and 5 the version bits.
                            .set(&Chip::efuses,
                                { MacEncoding::WordPairWithCrc, { 0x3FF5A004, 0x3FF5A008, 0 },
                                    RevisionEncoding::Esp32VersionBits, { 0x3FF5A00C, 0x3FF5A014 } })
                            .set(&Chip::deflate_overrun_piece, 32 * kKibibyte)
                            .set(&Chip::resends_garbled_blocks, true)
                            .row();

constexpr Chip kEsp32S2 = later_chip("ESP32-S2", "esp32s2", 0x3F41A000)
                              .set(&Chip::detect_value, 0x000007C6)
                              .set(&Chip::security_info, SecurityInfo::WithoutChipId)
                              .set(&Chip::chip_id, 2)
                              .set(&Chip::bootloader_address, 0x1000)
                              .row();
constexpr Chip kEsp32S3 = later_chip("ESP32-S3", "esp32s3", 0x60007000)
                              .set(&Chip::detect_value, 0x00000009)
                              .set(&Chip::security_info, SecurityInfo::WithChipId)
                              .set(&Chip::chip_id, 9)
                              .set(&Chip::bootloader_address, 0x0)
                              .row();
// Revision 3 on; earlier ones read 0x6921506F, and GET_SECURITY_INFO names them all.
constexpr Chip kEsp32C3 = later_chip("ESP32-C3", "esp32c3", 0x60008800)
                              .set(&Chip::detect_value, 0x1B31506F)
                              .set(&Chip::security_info, SecurityInfo::WithChipId)
                              .set(&Chip::chip_id, 5)
                              .set(&Chip::bootloader_address, 0x0)
                              .row();
constexpr Chip kEsp32C6 = later_chip("ESP32-C6", "esp32c6", 0x600B0800)
                              .set(&Chip::detect_value, 0x2CE0806F)
                              .set(&Chip::security_info, SecurityInfo::WithChipId)
                              .set(&Chip::chip_id, 13)
                              .set(&Chip::bootloader_address, 0x0)
                              .row();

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
