#include "erase_plan.h"

#include <algorithm>

namespace loader {
namespace {

constexpr uint32_t kSectorsPerBlock = 16;

uint32_t sectors_covering(uint32_t offset, uint32_t size)
{
    const uint64_t end = uint64_t { offset } + size;
    return static_cast<uint32_t>((end + kFlashSectorSize - 1) / kFlashSectorSize - offset / kFlashSectorSize);
}

// Sectors from the offset's sector up to the next 64 KiB boundary, at most count.
uint32_t head_sectors(uint32_t offset, uint32_t count)
{
    return std::min(count, kSectorsPerBlock - offset / kFlashSectorSize % kSectorsPerBlock);
}

EraseStep step_announcing(uint32_t offset, uint32_t sectors)
{
    const uint32_t announced = sectors * kFlashSectorSize;
    return { offset, announced, esp8266_erased_sectors(offset, announced) * kFlashSectorSize };
}

}  // namespace

uint32_t esp8266_erased_sectors(uint32_t offset, uint32_t announced_size)
{
    const uint32_t announced = sectors_covering(offset - offset % kFlashSectorSize, announced_size);
    return announced + head_sectors(offset, announced);
}

std::vector<EraseStep> esp8266_erase_steps(uint32_t offset, uint32_t size)
{
    const uint32_t sectors = sectors_covering(offset, size);
    const uint32_t head = head_sectors(offset, sectors);
    if (sectors >= 2 * head) {
        // Past the boundary the ROM's extra sectors are the head counted twice.
        return { step_announcing(offset, sectors - head) };
    }
    // Within the head the ROM erases twice what it is told: an even count is
    // announced as its half; an odd one has its last two sectors erased first by
    // a begin of their own (which erases exactly two), and the rest as before.
    if (sectors % 2 == 0) {
        return { step_announcing(offset, sectors / 2) };
    }
    if (sectors == 1) {
        return { step_announcing(offset, 1) };
    }
    const uint32_t last_two = offset - offset % kFlashSectorSize + (sectors - 2) * kFlashSectorSize;
    return { step_announcing(last_two, 1), step_announcing(offset, (sectors - 1) / 2) };
}

}  // namespace loader
