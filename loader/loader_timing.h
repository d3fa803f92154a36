// Budgets, pauses and attempt counts of the ROM bootloader protocol.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace loader_timing {

using std::chrono::milliseconds;

// Synchronisation: the sync time setting, what its budget adds per attempt, and
// how many attempts a connection makes.
constexpr milliseconds kSyncTime { 100 };
constexpr milliseconds kSyncBudgetMargin { 500 };
constexpr int kSyncAttempts = 10;
// Between the reset into the bootloader and the flush of its boot output.
constexpr milliseconds kAfterResetPause { 100 };
// Between two sync attempts that got no answer.
constexpr milliseconds kSyncRetryPause { 100 };

constexpr milliseconds kSpiAttachBudget { 1000 };
constexpr milliseconds kBaudChangeBudget { 1000 };
constexpr milliseconds kFlashDataBudget { 1000 };

// Flash begin erases the region before it answers: at least kFlashBeginFloor,
// otherwise kFlashBeginPerMegabyte for every 1000000 bytes erased, plus a margin.
constexpr milliseconds kFlashBeginFloor { 3000 };
constexpr milliseconds kFlashBeginPerMegabyte { 3000 };
constexpr uint64_t kMegabyte = 1000000;
constexpr milliseconds kFlashBeginMargin { 500 };

constexpr milliseconds flash_begin_budget(uint32_t erase_size)
{
    const milliseconds scaled { static_cast<milliseconds::rep>(
        erase_size * static_cast<uint64_t>(kFlashBeginPerMegabyte.count()) / kMegabyte) };
    return std::max(kFlashBeginFloor, scaled) + kFlashBeginMargin;
}

}  // namespace loader_timing
