// The system's serial back-end with room for a test's hooks: every call passes
// through unchanged unless a subclass steps in (and passes it on through real()).
#pragma once

#include <memory>
#include <string>

#include "serial_port.h"

class ForwardingBackend : public serial::SerialBackend {
public:
    ForwardingBackend()
        : real_(serial::make_system_backend())
    {
    }

    bool open_device(const std::string& name) override { return real_->open_device(name); }
    bool apply_line_settings(uint32_t rate) override { return real_->apply_line_settings(rate); }
    bool apply_timeouts(int ms) override { return real_->apply_timeouts(ms); }
    int read_some(uint8_t* buffer, int n, int limit_ms) override { return real_->read_some(buffer, n, limit_ms); }
    int write_some(const uint8_t* buffer, int n) override { return real_->write_some(buffer, n); }
    void drain_output() override { real_->drain_output(); }
    void clear_errors() override { real_->clear_errors(); }
    void purge() override { real_->purge(); }
    void set_dtr(bool on) override { real_->set_dtr(on); }
    void set_rts(bool on) override { real_->set_rts(on); }
    void close_device() override { real_->close_device(); }
    void sleep_for(std::chrono::milliseconds duration) override { real_->sleep_for(duration); }
    std::string last_error() const override { return real_->last_error(); }

protected:
    serial::SerialBackend& real() { return *real_; }

private:
    std::unique_ptr<serial::SerialBackend> real_;
};
