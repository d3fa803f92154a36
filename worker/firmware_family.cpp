/*
 * Answers questions about a firmware family from one constant table, where a row ties together its
 * name, chip, image layout and whether it can be flashed. Lookups by family index the table
 * directly, while lookups by name or chip scan from the top and return the first match, so row
 * order matters to both. image_plan turns a row into the files and addresses that a run writes in
 * sequence.
 */
#include "firmware_family.h"

#include <array>

namespace {

const char* const kTextBootloader = "Прошивка Bootloader...";
const char* const kTextPartitions = "Прошивка Partitions...";
const char* const kTextApplication = "Прошивка приложения...";

constexpr uint32_t kPartitionTableAddress = 0x8000;
constexpr uint32_t kApplicationAddress = 0x10000;

struct FamilyRow {
    FirmwareFamily family;
    const char* name;
    const loader::Chip& chip;  // whose ROM the run speaks to
    // Whose bootloader and partition table the plan writes before the
    // application; nullptr: the application alone, at the chip's boot address.
    const loader::Chip* plan;
    const char* partitions_status;
    bool flashable;
};

// Row i must hold the family whose enum value is i, because row() uses the value as an index
// without checking the family field.
const std::array<FamilyRow, 8> kFamilies { {
    { FirmwareFamily::Esp8266, "esp8266", loader::kEsp8266, nullptr, "", true },
    { FirmwareFamily::Esp8266Rtos, "esp8266rtos", loader::kEsp8266, &loader::kEsp8266, kTextPartitions, true },
    { FirmwareFamily::Esp32, "esp32", loader::kEsp32, &loader::kEsp32, "", true },
    // Takes the esp32 images, spoken to as an ESP8266.
    { FirmwareFamily::Nrf24le1, "nrf24le1", loader::kEsp8266, &loader::kEsp32, "", false },
    { FirmwareFamily::Esp32S2, "esp32s2", loader::kEsp32S2, &loader::kEsp32S2, "", true },
    { FirmwareFamily::Esp32S3, "esp32s3", loader::kEsp32S3, &loader::kEsp32S3, "", true },
    { FirmwareFamily::Esp32C3, "esp32c3", loader::kEsp32C3, &loader::kEsp32C3, "", true },
    { FirmwareFamily::Esp32C6, "esp32c6", loader::kEsp32C6, &loader::kEsp32C6, "", true },
} };

// The items of the window's family list: the first rows.
constexpr int kWindowFamilies = 4;

const FamilyRow& row(FirmwareFamily family)
{
    return kFamilies[static_cast<size_t>(family)];
}

}  // namespace

const char* family_name(FirmwareFamily family)
{
    return row(family).name;
}

std::optional<FirmwareFamily> family_from_name(const std::string& name)
{
    for (const FamilyRow& entry : kFamilies) {
        if (name == entry.name) {
            return entry.family;
        }
    }
    return std::nullopt;
}

FirmwareFamily family_from_index(int index)
{
    // Index 3 yields nrf24le1 although it cannot be flashed, so a caller still has to ask
    // family_flashable; -1 and 4 both yield esp8266.
    return index >= 0 && index < kWindowFamilies ? kFamilies[static_cast<size_t>(index)].family
                                                 : FirmwareFamily::Esp8266;
}

const loader::Chip& family_chip(FirmwareFamily family)
{
    return row(family).chip;
}

bool family_flashable(FirmwareFamily family)
{
    return row(family).flashable;
}

std::vector<FirmwareFamily> flashable_families()
{
    std::vector<FirmwareFamily> families;
    for (const FamilyRow& entry : kFamilies) {
        if (entry.flashable) {
            families.push_back(entry.family);
        }
    }
    return families;
}

std::optional<FirmwareFamily> family_for_chip(const loader::Chip& chip)
{
    for (const FamilyRow& entry : kFamilies) {
        // Chips are compared by address, so the argument must be the table's own object, not a
        // copy. An ESP8266 matches the first row through its null plan before the scan reaches
        // esp8266rtos.
        if (entry.flashable && &entry.chip == &chip && (entry.plan == nullptr || entry.plan == &chip)) {
            return entry.family;
        }
    }
    return std::nullopt;
}

std::vector<ImagePlanStep> image_plan(
    FirmwareFamily family, const std::string& firmware_path, const std::string& flash_size_text)
{
    const FamilyRow& entry = row(family);
    if (entry.plan == nullptr) {
        return { { kTextApplication, firmware_path, entry.chip.bootloader_address } };
    }
    // A size text of "4M" gives a partition file ending in "_partitions_4MB.bin"; the text goes in
    // as typed, so its case shows in the file name.
    const std::string prefix = entry.plan->id;
    return { { kTextBootloader, prefix + "_bootloader.bin", entry.plan->bootloader_address },
        { entry.partitions_status, prefix + "_partitions_" + flash_size_text + "B.bin", kPartitionTableAddress },
        { kTextApplication, firmware_path, kApplicationAddress } };
}
