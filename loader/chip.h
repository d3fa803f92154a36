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

// An ESP image starts with this byte.
constexpr uint8_t kImageMagic = 0xE9;
// The first bytes of an image header before the user's choices are written
// into it: magic, a zero byte, mode qio, size 1M with frequency code 0 (40 MHz).
constexpr std::array<uint8_t, 4> kDefaultImageHeader { kImageMagic, 0x00, 0x00, 0x20 };

// The ROM commands beyond sync, register reads and plain flash writes.
struct RomCommands {
    bool spi_attach;
    bool change_rate;
    bool compressed_write;
    bool flash_md5;
    bool read_flash;  // READ_FLASH_SLOW
};

// How a chip keeps its factory MAC address in the eFuse words EfuseWords::mac names.
enum class MacEncoding {
    // ESP8266 OTP words DATA0, DATA1, DATA3: the last byte in bits 24-31 of
    // DATA0, the fourth and fifth in bits 8-15 and 0-7 of DATA1; the OUI in bits
    // 0-23 of DATA3, or where those are 0 one of the maker's own OUIs, chosen by
    // bits 16-23 of DATA1.
    Esp8266Otp,
    // Bytes 2-5 in the first word (byte 2 on top), bytes 0 and 1 in bits 8-15
    // and 0-7 of the second.
    WordPair,
    // As WordPair, with the MAC's CRC-8 in bits 16-23 of the second word.
    WordPairWithCrc,
};

// How a chip's revision shows in the eFuse words EfuseWords::revision names.
enum class RevisionEncoding {
    None,
    // CHIP_VER_REV1 in bit 15 of the first word, CHIP_VER_REV2 in bit 20 of the second.
    Esp32VersionBits,
};

constexpr size_t kMacWords = 3;
constexpr size_t kRevisionWords = 2;

// The eFuse words READ_REG reads for the MAC address and the revision, in the
// order their encodings take them; 0 where an encoding needs fewer words.
struct EfuseWords {
    MacEncoding mac_encoding;
    std::array<uint32_t, kMacWords> mac;
    RevisionEncoding revision_encoding;
    std::array<uint32_t, kRevisionWords> revision;
};

// What a ROM answers to GET_SECURITY_INFO.
enum class SecurityInfo {
    Refused,  // an unknown command to it
    WithoutChipId,  // flags, flash encryption count and key purposes only
    WithChipId,  // those, then the chip identifier and its ECO version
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
    EfuseWords efuses;
    SecurityInfo security_info;
    // The chip identifier of GET_SECURITY_INFO's answer and of the image
    // header's extension; 0 where the ROM names none.
    uint32_t chip_id;
    // FLASH_BEGIN and FLASH_DEFL_BEGIN take a fifth word, 1 for a write the ROM
    // encrypts (never sent here) and 0 for a plain one.
    bool begin_takes_encryption_word;
    // The rate the ROM prints its boot text at after a reset, on the usual crystal.
    uint32_t boot_text_rate = 115200;
    // Its ROM inflates a deflated write into pieces of this many bytes counted
    // from the region's address, and where the stream ends it programs stale
    // bytes, unerased, from the image's end to the end of that piece (a whole
    // piece more when the last one was full); 0 where it writes the image alone.
    uint32_t deflate_overrun_piece = 0;
    // A plain data block its ROM refuses with INVALID_CRC uses up its sequence
    // number and writes nothing: sent again under the next number, it lands in
    // place; a deflated stream with such a block goes again from its begin.
    bool resends_garbled_blocks = false;
};

extern const Chip kEsp8266;
extern const Chip kEsp32;
extern const Chip kEsp32S2;
extern const Chip kEsp32S3;
extern const Chip kEsp32C3;
extern const Chip kEsp32C6;

// Every row, in the order users see them.
const std::array<const Chip*, 6>& known_chips();
// The chip whose detect register reads value, or nullptr.
const Chip* chip_by_detect_value(uint32_t value);
// The chip whose GET_SECURITY_INFO answer names chip_id, or nullptr.
const Chip* chip_by_security_id(uint32_t chip_id);
// The chip whose ROM answers GET_SECURITY_INFO without a chip identifier, or nullptr.
const Chip* chip_without_security_id();
// The chip as its id spells it, or nullptr.
const Chip* chip_by_id(const char* id);
// The first row whose answers carry status_bytes, or nullptr: before the chip
// is identified, what its answers show of the protocol it speaks.
const Chip* chip_speaking_with(size_t status_bytes);

}  // namespace loader
