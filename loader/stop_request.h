// A request to end a run early, set from another thread (the window closing,
// Ctrl+C on the command line) and read by the run between blocks and in its waits.
#pragma once

#include <atomic>

namespace loader {

class StopRequest {
public:
    void request() { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const { return requested_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> requested_ { false };
};

}  // namespace loader
