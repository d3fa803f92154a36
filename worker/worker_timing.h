// Waits of a flashing run outside the bootloader protocol itself.
#pragma once

#include <chrono>

namespace worker_timing {

using std::chrono::milliseconds;

// Pause between reporting the open port and talking to the module.
constexpr milliseconds kAfterOpenPause { 100 };

}  // namespace worker_timing
