// The factory MAC address and the chip revision in the chip's eFuse words:
// which words to read is in the chip's row (Chip::efuses), how they decode is here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "chip.h"

namespace loader {

class Loader;

using MacAddress = std::array<uint8_t, 6>;

struct MacDecoding {
    MacAddress address {};
    // Why the words hold no usable MAC ("the MAC's CRC ..."); empty when they do.
    std::string problem;
};

// The MAC from the words EfuseWords::mac names, in that order.
MacDecoding decode_mac(MacEncoding encoding, const std::array<uint32_t, kMacWords>& words);
// The CRC-8 kept beside a MAC: polynomial 0x31 reflected, starting at 0.
uint8_t mac_crc8(const MacAddress& address);
// "18:fe:34:a1:b2:c3".
std::string mac_text(const MacAddress& address);
// The revision from the words EfuseWords::revision names: "1", "2 or later",
// or empty where the encoding tells none.
std::string decode_revision(RevisionEncoding encoding, const std::array<uint32_t, kRevisionWords>& words);

// Reads the registers at the non-zero addresses with READ_REG into words (0
// where the address is 0); the loader's status, its last_failure() kept.
int read_efuse_words(Loader& loader, const uint32_t* addresses, size_t count, uint32_t* words);

}  // namespace loader
