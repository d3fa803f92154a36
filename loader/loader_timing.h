// Budgets, pauses and attempt counts of the ROM bootloader protocol.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "serial_timing.h"

namespace loader_timing {

using std::chrono::milliseconds;

// Synchronisation: the sync time setting, what its budget adds per attempt, and
// how many attempts a connection makes.
constexpr milliseconds kSyncTime { 100 };
constexpr milliseconds kSyncBudgetMargin { 500 };
constexpr int kSyncAttempts = 10;
// Between the reset into the bootloader and the flush of its boot output.
constexpr milliseconds kAfterResetPause { 100 };
constexpr milliseconds kSecurityInfoBudget { 1000 };
// The ROM repeats a refusal at once; each repeat is awaited this long at most.
constexpr milliseconds kRefusalRepeatWait { 100 };
// A USB serial device that went away on the reset is waited for this long.
constexpr milliseconds kPortReturnWait { 5000 };
// Between two sync attempts that got no answer.
constexpr milliseconds kSyncRetryPause { 100 };

constexpr milliseconds kSpiAttachBudget { 1000 };
constexpr milliseconds kBaudChangeBudget { 1000 };
constexpr milliseconds kFlashDataBudget { 1000 };
constexpr milliseconds kReadRegisterBudget { 1000 };
// Each READ_FLASH_SLOW answer, counted from the one before it.
constexpr milliseconds kReadAnswerBudget { 1000 };

// Flash begin and the erase command erase their region before the ROM answers:
// about 3 s per MiB on common SPI flash, several times that on slow parts. Their
// answer is awaited up to kEraseWaitPerMebibyte for each MiB erased, never less
// than the port waits for a silent line, and taken as soon as it arrives.
constexpr milliseconds kEraseWaitPerMebibyte { 30000 };
constexpr uint64_t kMebibyte = 1024 * 1024;
constexpr milliseconds kEraseWaitFloor = serial_timing::kPortTimeout * serial_timing::kReadAttempts;

constexpr milliseconds erase_wait(uint32_t erase_size)
{
    const milliseconds scaled { static_cast<milliseconds::rep>(
        erase_size * static_cast<uint64_t>(kEraseWaitPerMebibyte.count()) / kMebibyte) };
    return std::max(kEraseWaitFloor, scaled);
}

}  // namespace loader_timing
