#include "fake_backend.h"

#include <algorithm>
#include <cstdio>

std::string toHex(const uint8_t* bytes, size_t count)
{
    std::string out;
    char digits[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, i ? " %02X" : "%02X", bytes[i]);
        out += digits;
    }
    return out;
}

std::vector<std::string> FakeBackendState::eventsStartingWith(const std::string& prefix) const
{
    std::vector<std::string> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out),
        [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    return out;
}

bool FakeBackend::open_device(const std::string& name)
{
    state_->events.push_back("open " + name);
    return !state_->open_fails;
}

bool FakeBackend::apply_line_settings(uint32_t rate)
{
    state_->events.push_back("baud " + std::to_string(rate));
    return !state_->line_settings_fail;
}

bool FakeBackend::apply_timeouts(int ms)
{
    state_->events.push_back("timeouts " + std::to_string(ms));
    state_->timeout_ms = ms;
    return !state_->timeouts_fail;
}

int FakeBackend::read_some(uint8_t* buffer, int n, int limit_ms)
{
    state_->read_limits.push_back(limit_ms);
    if (state_->fail_read_at > 0 && static_cast<int>(state_->read_limits.size()) >= state_->fail_read_at) {
        return -1;
    }
    if (FakeClock* clock = state_->clock) {
        const std::chrono::milliseconds wait { limit_ms >= 0 ? std::min(limit_ms, state_->timeout_ms)
                                                             : state_->timeout_ms };
        if (state_->input.empty() || state_->input_at > clock->elapsed() + wait) {
            clock->advance(wait);
            return 0;
        }
        clock->advance(std::max(state_->input_at - clock->elapsed(), std::chrono::milliseconds::zero()));
    }
    const int count = std::min<int>(n, static_cast<int>(state_->input.size()));
    std::copy_n(state_->input.begin(), count, buffer);
    state_->input.erase(state_->input.begin(), state_->input.begin() + count);
    return count;
}

int FakeBackend::write_some(const uint8_t* buffer, int n)
{
    state_->writes.emplace_back(buffer, buffer + n);
    if (state_->fail_write_at > 0 && static_cast<int>(state_->writes.size()) >= state_->fail_write_at) {
        return -1;
    }
    state_->events.push_back("write " + toHex(buffer, static_cast<size_t>(n)));
    if (state_->on_write) {
        state_->on_write(state_->writes.back());
    }
    return n;
}

void FakeBackend::drain_output()
{
    state_->events.push_back("drain");
}
void FakeBackend::clear_errors()
{
    state_->events.push_back("clear");
}
void FakeBackend::purge()
{
    state_->events.push_back("purge");
}
void FakeBackend::set_dtr(bool on)
{
    state_->events.push_back(on ? "dtr 1" : "dtr 0");
}
void FakeBackend::set_rts(bool on)
{
    state_->events.push_back(on ? "rts 1" : "rts 0");
}
void FakeBackend::close_device()
{
    state_->events.push_back("close");
}

void FakeBackend::sleep_for(std::chrono::milliseconds duration)
{
    state_->events.push_back("sleep " + std::to_string(duration.count()));
    if (state_->clock != nullptr) {
        state_->clock->advance(duration);
    }
}
