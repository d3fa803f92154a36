// A USB-serial adapter in front of the serial back-end: every drain waits for the
// adapter to report its buffer sent, which costs about one USB round trip.
#pragma once

#include <chrono>
#include <memory>

#include "serial_port.h"

class AdapterModel final : public serial::SerialBackend {
public:
    AdapterModel(std::unique_ptr<serial::SerialBackend> port, std::chrono::microseconds drainDelay)
        : port_(std::move(port))
        , drainDelay_(drainDelay)
    {
    }

    bool open_device(const std::string& name) override { return port_->open_device(name); }
    bool apply_line_settings(uint32_t rate) override { return port_->apply_line_settings(rate); }
    bool apply_timeouts(int ms) override { return port_->apply_timeouts(ms); }
    int read_some(uint8_t* buffer, int n, int limit_ms) override { return port_->read_some(buffer, n, limit_ms); }
    int write_some(const uint8_t* buffer, int n) override { return port_->write_some(buffer, n); }
    void drain_output() override;
    void clear_errors() override { port_->clear_errors(); }
    void purge() override { port_->purge(); }
    void set_dtr(bool on) override { port_->set_dtr(on); }
    void set_rts(bool on) override { port_->set_rts(on); }
    void close_device() override { port_->close_device(); }
    void sleep_for(std::chrono::milliseconds duration) override { port_->sleep_for(duration); }
    std::string last_error() const override { return port_->last_error(); }

    // Drains made since the adapter was created; shared with whoever reads them
    // after the run has consumed the adapter.
    std::shared_ptr<const long> drains() const { return drains_; }

private:
    std::unique_ptr<serial::SerialBackend> port_;
    std::chrono::microseconds drainDelay_;
    std::shared_ptr<long> drains_ = std::make_shared<long>(0);
};
