/*
 * Hands every caller one shared steady clock that lives until exit, so references stay valid.
 */
#include "clock.h"

namespace serial {
namespace {

class SteadyClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& system_clock()
{
    static const SteadyClock clock;
    return clock;
}

}  // namespace serial
