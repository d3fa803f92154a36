// A clock that moves only when told: a FakeBackend given one spends its time as a
// real port would, so budgets of many seconds run out without anybody waiting;
// the fuzz targets' scripted lines spend theirs on it too.
#pragma once

#include <chrono>

#include "clock.h"

class FakeClock final : public serial::Clock {
public:
    std::chrono::steady_clock::time_point now() const override
    {
        return std::chrono::steady_clock::time_point {} + elapsed_;
    }
    // In whole milliseconds, the unit of the tests' scripts.
    std::chrono::milliseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_);
    }
    void advance(std::chrono::steady_clock::duration by) { elapsed_ += by; }

private:
    std::chrono::steady_clock::duration elapsed_ { 0 };
};
