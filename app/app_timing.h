// Waits of the application shell.
#pragma once

#include <chrono>

namespace app_timing {

using std::chrono::seconds;

// Longest wait for the system's secret store to answer one request. Past it the
// store counts as unreachable, so a hung keyring daemon cannot hold up the start
// or the end of the program for long.
constexpr seconds kSecretStoreTimeout { 10 };

}  // namespace app_timing
