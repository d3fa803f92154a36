// The module's SPI NOR flash: erased bytes read 0xFF, programming only clears
// bits, erasing works on whole 4 KiB sectors. Each operation also reports how
// long the part takes for it, as its timing says.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace romsim {

// How long the part takes; zero is instant.
struct FlashTiming {
    std::chrono::microseconds sectorErase { 0 };  // per 4 KiB sector
    std::chrono::microseconds kibProgram { 0 };  // per KiB written
};

class FlashMemory {
public:
    explicit FlashMemory(size_t size, FlashTiming timing = {});

    // Starts from the contents of a file (no larger than the flash); the rest stays erased.
    bool load(const std::string& path, std::string& error);
    bool save(const std::string& path, std::string& error) const;

    size_t size() const { return bytes_.size(); }
    bool contains(uint64_t offset, uint64_t length) const { return offset + length <= bytes_.size(); }

    // Erases count sectors from the first; those past the flash's end are left out.
    std::chrono::microseconds eraseSectors(uint32_t first, uint32_t count);
    // Programs the bytes: each flash byte becomes old AND new. The range must
    // lie inside the flash.
    std::chrono::microseconds program(uint32_t offset, const uint8_t* bytes, size_t length);
    // The bytes of a range inside the flash.
    const uint8_t* at(uint32_t offset) const { return bytes_.data() + offset; }

    // A part with one bad cell: a byte programmed at the address reads back
    // with its lowest bit flipped.
    void setBadByte(uint32_t address) { badByte_ = address; }

private:
    std::vector<uint8_t> bytes_;
    std::optional<uint32_t> badByte_;
    FlashTiming timing_;
};

}  // namespace romsim
