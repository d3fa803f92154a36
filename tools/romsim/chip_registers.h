// The registers a host reads through READ_REG to identify the chip: the
// chip-detect register and the eFuse words that hold the MAC address and the
// chip revision, laid out as each chip's technical reference manual shows, and
// whatever a host wrote through WRITE_REG elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "rom_protocol.h"

namespace romsim {

using MacAddress = std::array<uint8_t, 6>;

class ChipRegisters {
public:
    ChipRegisters(Chip chip, const MacAddress& mac);

    // Registers the simulator does not model read 0 until written.
    uint32_t read(uint32_t address) const;
    // WRITE_REG: the bits of the mask take the value's. The identification
    // registers are read-only, as on the chip; any other keeps what was written.
    void write(uint32_t address, uint32_t value, uint32_t mask);

private:
    std::map<uint32_t, uint32_t> words_;
    std::map<uint32_t, uint32_t> written_;
};

}  // namespace romsim
