// A port opened before any run starts, handed to its run as it is: every port
// is known to be free before a byte goes to any module, and nothing can take
// the port between that check and the run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forwarding_backend.h"
#include "serial_port.h"

namespace cli {

class OpenedBackend final : public serial::ForwardingBackend {
public:
    // device was opened under name.
    OpenedBackend(std::unique_ptr<serial::SerialBackend> device, std::string name);

    // The run's own open of the same name keeps the device as it is.
    bool open_device(const std::string& name) override;
    void close_device() override;

private:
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
