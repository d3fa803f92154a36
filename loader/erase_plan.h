// What to announce to a ROM's flash begin so that it erases exactly a region.
// The ESP8266 ROM erases more than it is told: announced N sectors from sector S,
// it erases N + min(N, 16 - S mod 16) sectors, so the sectors after an image (a
// partition table, NVS data, a file system) would go with it.
#pragma once

#include <cstdint>
#include <vector>

namespace loader {

constexpr uint32_t kFlashSectorSize = 0x1000;

struct EraseStep {
    uint32_t offset;  // where the flash begin starts
    uint32_t announced_size;  // its erase size field
    uint32_t erased_size;  // what the ROM erases from offset
};

// The sectors the ESP8266 ROM erases for a flash begin announcing size bytes at offset.
uint32_t esp8266_erased_sectors(uint32_t offset, uint32_t announced_size);

// The flash begins that make an ESP8266 ROM erase exactly the sectors of
// [offset, offset + size), the one at offset last: the data that follows is
// written from it. Any begin erases at least two sectors, so a region of a single
// sector takes the next one with it; no announcement avoids that.
std::vector<EraseStep> esp8266_erase_steps(uint32_t offset, uint32_t size);

}  // namespace loader
