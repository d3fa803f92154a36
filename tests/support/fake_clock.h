// A clock that moves only when told: a FakeBackend given one spends its time as a
// real port would, so budgets of many seconds run out without anybody waiting.
#pragma once

#include <chrono>

#include "clock.h"

class FakeClock final : public serial::Clock {
public:
    std::chrono::steady_clock::time_point now() const override
    {
        return std::chrono::steady_clock::time_point {} + elapsed_;
    }
    std::chrono::milliseconds elapsed() const { return elapsed_; }
    void advance(std::chrono::milliseconds by) { elapsed_ += by; }

private:
    std::chrono::milliseconds elapsed_ { 0 };
};
