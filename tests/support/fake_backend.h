// A SerialBackend stand-in for tests of what cannot be seen on a pseudo-terminal:
// it records every write call, line change and sleep in order, and serves reads
// from scripted input. Reads with no scripted input left return 0 at once, unless
// the state has a clock: then time passes as on a real port.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "serial_port.h"

struct FakeBackendState {
    // One entry per event, e.g. "open COM3", "dtr 1", "rts 0", "sleep 100",
    // "write <hex>", "drain", "purge", "close".
    std::vector<std::string> events;
    std::vector<std::vector<uint8_t>> writes;  // each write call's bytes, failed ones too
    std::deque<uint8_t> input;  // bytes still to be read
    bool open_fails = false;
    bool line_settings_fail = false;
    bool timeouts_fail = false;
    std::string error_text = "Device or resource busy";  // what last_error() reports
    // The read or write call of this number (from 1) fails as a device that
    // went away does, and every one after it; 0: none fails.
    int fail_read_at = 0;
    int fail_write_at = 0;
    bool gone = false;  // the device went away under the open port
    std::vector<int> read_limits;  // limit_ms of each read call, in order
    // When set, a read waits for its input or its time-out, whichever comes first,
    // and a sleep takes its duration; input is there from input_at on.
    FakeClock* clock = nullptr;
    std::chrono::milliseconds input_at { 0 };
    int timeout_ms = 0;  // as last applied
    // Called after each write call with its bytes, e.g. to script the module's answer.
    std::function<void(const std::vector<uint8_t>& written)> on_write;

    void feed(const std::vector<uint8_t>& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
    std::vector<std::string> eventsStartingWith(const std::string& prefix) const;
};

class FakeBackend final : public serial::SerialBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeBackendState> state)
        : state_(std::move(state))
    {
    }

    bool open_device(const std::string& name) override;
    bool apply_line_settings(uint32_t rate) override;
    bool apply_timeouts(int ms) override;
    int read_some(uint8_t* buffer, int n, int limit_ms) override;
    int write_some(const uint8_t* buffer, int n) override;
    void drain_output() override;
    void clear_errors() override;
    void purge() override;
    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    void close_device() override;
    void sleep_for(std::chrono::milliseconds duration) override;
    std::string last_error() const override { return state_->error_text; }
    bool device_gone() override { return state_->gone; }

private:
    std::shared_ptr<FakeBackendState> state_;
};

std::string toHex(const uint8_t* bytes, size_t count);
