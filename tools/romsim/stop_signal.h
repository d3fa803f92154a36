// SIGTERM, SIGINT and SIGHUP as a readable descriptor, so that waits on the port
// and timed pauses end as soon as one of them arrives.
#pragma once

#include <chrono>

namespace romsim {

class StopSignal {
public:
    // Installs the handlers; one instance per process.
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool valid() const { return readFd_ >= 0; }
    // Readable once a signal has arrived, and from then on.
    int fd() const { return readFd_; }
    bool requested() const;
    // Waits until the time point; false when a signal ended the wait.
    bool sleepUntil(std::chrono::steady_clock::time_point when) const;
    bool sleepFor(std::chrono::microseconds duration) const;

private:
    int readFd_ = -1;
    int writeFd_ = -1;
};

}  // namespace romsim
