// Waits of a flashing run outside the bootloader protocol itself.
#pragma once

#include <chrono>

namespace worker_timing {

using std::chrono::milliseconds;

// Pause between reporting the open port and talking to the module.
constexpr milliseconds kAfterOpenPause { 100 };

// Listening to what a module prints after a reset: at most this long, and no
// longer once the line has been quiet kBootQuiet after it spoke.
constexpr milliseconds kBootListenTime { 1000 };
constexpr milliseconds kBootQuiet { 200 };
// Between closing a port and opening it again.
constexpr milliseconds kReopenPause { 50 };

}  // namespace worker_timing
