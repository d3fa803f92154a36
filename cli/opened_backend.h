// A port opened before any run starts, handed to its run as it is: every port
// is known to be free before a byte goes to any module, and nothing can take
// the port between that check and the run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serial_port.h"

namespace cli {

class OpenedBackend final : public serial::SerialBackend {
public:
    // device was opened under name.
    OpenedBackend(std::unique_ptr<serial::SerialBackend> device, std::string name);

    // The run's own open of the same name keeps the device as it is.
    bool open_device(const std::string& name) override;
    bool apply_line_settings(uint32_t rate) override { return device_->apply_line_settings(rate); }
    bool apply_timeouts(int ms) override { return device_->apply_timeouts(ms); }
    int read_some(uint8_t* buffer, int n, int limit_ms) override { return device_->read_some(buffer, n, limit_ms); }
    int write_some(const uint8_t* buffer, int n) override { return device_->write_some(buffer, n); }
    void drain_output() override { device_->drain_output(); }
    void clear_errors() override { device_->clear_errors(); }
    void purge() override { device_->purge(); }
    void set_dtr(bool on) override { device_->set_dtr(on); }
    void set_rts(bool on) override { device_->set_rts(on); }
    void close_device() override;
    void sleep_for(std::chrono::milliseconds duration) override { device_->sleep_for(duration); }
    std::string last_error() const override { return device_->last_error(); }

private:
    std::unique_ptr<serial::SerialBackend> device_;
    std::string name_;
    bool open_ = true;
};

// Every port opened and set to the rate the runs will use, before anything is
// sent to any module; on a refusal they are all closed again and the failed
// port and the system's reason are named.
struct OpenedPorts {
    std::vector<std::unique_ptr<serial::SerialBackend>> backends;
    std::string failed_port;
    std::string reason;  // "cannot open: Device or resource busy"
};

using BackendFactory = std::function<std::unique_ptr<serial::SerialBackend>()>;

OpenedPorts open_ports(
    const std::vector<std::string>& names, uint32_t rate, const BackendFactory& make = serial::make_system_backend);

}  // namespace cli
