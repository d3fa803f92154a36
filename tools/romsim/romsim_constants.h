// Every delay, size and limit of the ROM bootloader simulator in one place.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace romsim::constants {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// How often a port nobody has open is looked at again.
constexpr milliseconds kHostPollInterval { 5 };
// From the host opening the port to the boot message (the reset and the ROM's start).
constexpr milliseconds kBootTextDelay { 20 };
// From a reset to the chip's USB Serial/JTAG device being back on the host.
constexpr milliseconds kUsbReenumerationTime { 200 };
// From the answer to FLASH_END to the chip's restart taking its USB device away.
constexpr milliseconds kUsbRestartDelay { 100 };
// Junk bytes in front of the first response frame with --boot-text.
constexpr size_t kBootJunkBytes = 6;

// Rate the ROM prints its boot message at, per chip.
constexpr uint32_t kEsp8266BootRate = 74880;
constexpr uint32_t kEsp32BootRate = 115200;
// Rate of the firmware's own lines after a boot from flash.
constexpr uint32_t kFirmwareRate = 115200;
// The crystal the ESP8266's rates are set for, and the one --wrong-crystal fits
// in its place: every rate it sends at is this much faster than meant.
constexpr uint32_t kEsp8266CrystalMhz = 26;
constexpr uint32_t kWrongCrystalMhz = 40;
// Line rate assumed when the host's rate cannot be read.
constexpr uint32_t kDefaultRate = 115200;
// Two UARTs whose rates differ by more than this no longer understand each other.
constexpr uint32_t kRateTolerancePercent = 3;
// Start bit, 8 data bits, stop bit.
constexpr uint32_t kBitsPerByte = 10;

// SPI NOR flash: the erase unit, and the pace of a real module as the ROM
// drives it: about 3 s per MiB erased, four 0.7 ms page programs per KiB.
constexpr uint32_t kSectorSize = 4096;
// The flash size the ESP32's and later ROMs assume until SPI_SET_PARAMS names one.
constexpr uint32_t kRomDefaultFlashSize = 2 * 1024 * 1024;
// Sectors in a 64 KiB erase block, whose boundary bounds the ESP8266 ROM's surplus erase.
constexpr uint32_t kSectorsPerBlock = 16;
constexpr microseconds kRealSectorEraseTime { 11700 };
constexpr microseconds kRealKibProgramTime { 2800 };
// Longest flash timing or answer delay the options take.
constexpr milliseconds kMaxDelay { 600000 };

// The MAC address in the eFuses unless --mac chooses another.
constexpr std::array<uint8_t, 6> kDefaultMac = { 0x18, 0xFE, 0x34, 0xA1, 0xB2, 0xC3 };

constexpr size_t kDefaultFlashSize = 4u << 20;
constexpr size_t kMaxFlashSize = 128u << 20;

// Largest FLASH_DATA or FLASH_DEFL_DATA block the ROM takes; a longer one is
// an invalid message.
constexpr uint32_t kMaxDataBlock = 0x400;
// READ_FLASH_SLOW reads at most this much a request, and always answers this many bytes.
constexpr uint32_t kReadFlashSlowBytes = 64;
// The ESP32's ROM inflates a deflated write into a buffer this long.
constexpr uint32_t kInflatePiece = 0x8000;
// Longest frame read as a request: room for blocks well beyond the ROM's, so
// that a flasher sending them gets the ROM's refusal rather than silence.
constexpr size_t kMaxFrameBytes = 8 + 16 + 0x4000;

// Upper bounds of the fault options.
constexpr uint32_t kMaxGarbageBytes = 65536;
constexpr uint32_t kMaxStaleResponses = 1000;
constexpr uint32_t kMaxTrickleMs = 60000;

// Seed of the generator of garbage bytes, so that runs repeat.
constexpr uint32_t kGarbageSeed = 0x5eed;

}  // namespace romsim::constants
