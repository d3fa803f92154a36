#include "firmware_family.h"

#include <array>

namespace {

struct FamilyTraits {
    FirmwareFamily family;
    const char* name;
    bool esp32;
};

constexpr std::array<FamilyTraits, 4> kFamilies { {
    { FirmwareFamily::Esp8266, "esp8266", false },
    { FirmwareFamily::Esp8266Rtos, "esp8266rtos", false },
    { FirmwareFamily::Esp32, "esp32", true },
    { FirmwareFamily::Nrf24le1, "nrf24le1", false },
} };

const FamilyTraits& traits(FirmwareFamily family)
{
    return kFamilies[static_cast<size_t>(family)];
}

}  // namespace

const char* family_name(FirmwareFamily family)
{
    return traits(family).name;
}

std::optional<FirmwareFamily> family_from_name(const std::string& name)
{
    for (const FamilyTraits& entry : kFamilies) {
        if (name == entry.name) {
            return entry.family;
        }
    }
    return std::nullopt;
}

FirmwareFamily family_from_index(int index)
{
    return index >= 0 && index < static_cast<int>(kFamilies.size()) ? kFamilies[static_cast<size_t>(index)].family
                                                                    : FirmwareFamily::Esp8266;
}

bool is_esp32(FirmwareFamily family)
{
    return traits(family).esp32;
}
