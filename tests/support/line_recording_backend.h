// The system's serial back-end with a record of what the far side of a
// pseudo-terminal cannot see: the modem line changes and the close, in order
// ("dtr 0", "rts 1", "close"). Everything else passes through unchanged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serial_port.h"

// Written by the run's thread, read by the test's.
class LineLog {
public:
    void add(const std::string& event);
    std::vector<std::string> events() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class LineRecordingBackend final : public serial::SerialBackend {
public:
    explicit LineRecordingBackend(std::shared_ptr<LineLog> log);

    bool open_device(const std::string& name) override { return real_->open_device(name); }
    bool apply_line_settings(uint32_t rate) override { return real_->apply_line_settings(rate); }
    bool apply_timeouts(int ms) override { return real_->apply_timeouts(ms); }
    int read_some(uint8_t* buffer, int n, int limit_ms) override { return real_->read_some(buffer, n, limit_ms); }
    int write_some(const uint8_t* buffer, int n) override { return real_->write_some(buffer, n); }
    void drain_output() override { real_->drain_output(); }
    void clear_errors() override { real_->clear_errors(); }
    void purge() override { real_->purge(); }
    void set_dtr(bool on) override;
    void set_rts(bool on) override;
    void close_device() override;
    void sleep_for(std::chrono::milliseconds duration) override { real_->sleep_for(duration); }
    std::string last_error() const override { return real_->last_error(); }

private:
    std::unique_ptr<serial::SerialBackend> real_;
    std::shared_ptr<LineLog> log_;
};
