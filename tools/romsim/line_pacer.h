// Makes the pseudo-terminal as slow as a serial line at a given rate: received
// bytes count as arrived only after their line time, and an answer leaves only
// once the bytes before it and itself would have been sent. Each direction has
// its own line, as on a UART.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "stop_signal.h"

namespace romsim {

class LinePacer {
public:
    LinePacer(bool enabled, const StopSignal& stop)
        : enabled_(enabled)
        , stop_(stop)
    {
    }

    // Bytes that just came in from the host.
    void received(size_t bytes, uint32_t rate);
    // Waits until everything received would have arrived; false on a stop signal.
    bool awaitReceived() const;
    // Waits until bytes sent now would be through the line; false on a stop signal.
    bool awaitSent(size_t bytes, uint32_t rate);
    // When bytes sent now would be through the line (now, unpaced); the caller waits.
    std::chrono::steady_clock::time_point reserveSent(size_t bytes, uint32_t rate);
    void reset();

private:
    using Clock = std::chrono::steady_clock;
    static Clock::duration lineTime(size_t bytes, uint32_t rate);

    bool enabled_;
    const StopSignal& stop_;
    Clock::time_point receivedUntil_ {};
    Clock::time_point sentUntil_ {};
};

}  // namespace romsim
