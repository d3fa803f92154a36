// A serial back-end in front of another: every call passes through unchanged
// unless a subclass steps in (and passes it on through inner()). Used where a
// port needs one thing changed: the benchmark's adapter delay, a test's hooks.
#pragma once

#include <memory>
#include <string>

#include "serial_port.h"

namespace serial {

class ForwardingBackend : public SerialBackend {
public:
    explicit ForwardingBackend(std::unique_ptr<SerialBackend> inner = make_system_backend())
        : inner_(std::move(inner))
    {
    }

    bool open_device(const std::string& name) override { return inner_->open_device(name); }
    bool apply_line_settings(uint32_t rate) override { return inner_->apply_line_settings(rate); }
    bool apply_timeouts(int ms) override { return inner_->apply_timeouts(ms); }
    int read_some(uint8_t* buffer, int n, int limit_ms) override { return inner_->read_some(buffer, n, limit_ms); }
    int write_some(const uint8_t* buffer, int n) override { return inner_->write_some(buffer, n); }
    void drain_output() override { inner_->drain_output(); }
    void clear_errors() override { inner_->clear_errors(); }
    void purge() override { inner_->purge(); }
    void set_dtr(bool on) override { inner_->set_dtr(on); }
    void set_rts(bool on) override { inner_->set_rts(on); }
    void close_device() override { inner_->close_device(); }
    void sleep_for(std::chrono::milliseconds duration) override { inner_->sleep_for(duration); }
    std::string last_error() const override { return inner_->last_error(); }
    bool device_gone() override { return inner_->device_gone(); }

protected:
    SerialBackend& inner() { return *inner_; }

private:
    std::unique_ptr<SerialBackend> inner_;
};

}  // namespace serial
