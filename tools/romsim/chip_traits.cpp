#include "chip_traits.h"

namespace romsim {
namespace {

// Sources of every value: the README's "Chip facts and their sources".
constexpr ChipTraits kChips[] = {
    { Chip::Esp8266, "esp8266", RomGeneration::Esp8266, 0xFFF0C101, std::nullopt, 0, false, 0x3FF00050 },
    { Chip::Esp32, "esp32", RomGeneration::Esp32, 0x00F01D83, std::nullopt, 0, false, 0x3FF5A004 },
    { Chip::Esp32S2, "esp32s2", RomGeneration::Later, 0x000007C6, std::nullopt, 0, false, 0x3F41A044 },
    { Chip::Esp32S3, "esp32s3", RomGeneration::Later, 0x00000009, 9, 0, true, 0x60007044 },
    { Chip::Esp32C3, "esp32c3", RomGeneration::Later, 0x1B31506F, 5, 3, true, 0x60008844 },
    { Chip::Esp32C6, "esp32c6", RomGeneration::Later, 0x2CE0806F, 13, 0, true, 0x600B0844 },
};

}  // namespace

const ChipTraits& traitsOf(Chip chip)
{
    for (const ChipTraits& traits : kChips) {
        if (traits.chip == chip) {
            return traits;
        }
    }
    return kChips[0];
}

const ChipTraits* findChip(std::string_view name)
{
    for (const ChipTraits& traits : kChips) {
        if (name == traits.name) {
            return &traits;
        }
    }
    return nullptr;
}

std::string chipNames()
{
    std::string names;
    for (const ChipTraits& traits : kChips) {
        names += (names.empty() ? "" : "|") + std::string(traits.name);
    }
    return names;
}

}  // namespace romsim
