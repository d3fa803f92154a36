// The module's SPI NOR flash: erased bytes read 0xFF, programming only clears
// bits, erasing works on whole 4 KiB sectors. Each operation also reports how
// long a real part would take for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace romsim {

class FlashMemory {
public:
    explicit FlashMemory(size_t size);

    // Starts from the contents of a file (no larger than the flash); the rest stays erased.
    bool load(const std::string& path, std::string& error);
    bool save(const std::string& path, std::string& error) const;

    size_t size() const { return bytes_.size(); }
    bool contains(uint64_t offset, uint64_t length) const { return offset + length <= bytes_.size(); }

    // Erases every sector the range touches, with 64 KiB block erases where a
    // whole aligned block lies inside, as the ROM's erase does. The range must
    // lie inside the flash.
    std::chrono::microseconds erase(uint32_t offset, uint32_t length);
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
};

}  // namespace romsim
