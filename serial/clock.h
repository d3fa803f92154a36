// The time source of the port's read limits and the loader's budgets: the
// steady clock in the program, a fake in tests and fuzzing, so that a budget
// can run out without anybody waiting for it.
#pragma once

#include <chrono>

namespace serial {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
};

// The process's steady clock.
const Clock& system_clock();

}  // namespace serial
