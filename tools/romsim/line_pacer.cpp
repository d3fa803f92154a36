#include "line_pacer.h"

#include <algorithm>

#include "romsim_constants.h"

namespace romsim {

void LinePacer::received(size_t bytes, uint32_t rate)
{
    if (enabled_) {
        receivedUntil_ = std::max(receivedUntil_, Clock::now()) + lineTime(bytes, rate);
    }
}

bool LinePacer::awaitReceived() const
{
    return !enabled_ || stop_.sleepUntil(receivedUntil_);
}

bool LinePacer::awaitSent(size_t bytes, uint32_t rate)
{
    return !enabled_ || stop_.sleepUntil(reserveSent(bytes, rate));
}

LinePacer::Clock::time_point LinePacer::reserveSent(size_t bytes, uint32_t rate)
{
    if (!enabled_) {
        return Clock::now();
    }
    sentUntil_ = std::max(sentUntil_, Clock::now()) + lineTime(bytes, rate);
    return sentUntil_;
}

void LinePacer::reset()
{
    receivedUntil_ = sentUntil_ = Clock::time_point {};
}

LinePacer::Clock::duration LinePacer::lineTime(size_t bytes, uint32_t rate)
{
    const auto nanoseconds = static_cast<int64_t>(bytes) * constants::kBitsPerByte * 1000000000 / rate;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds));
}

}  // namespace romsim
