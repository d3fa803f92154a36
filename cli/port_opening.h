// Every port opened before any run starts: a busy port, or one whose driver
// refuses the rate, is refused before a byte goes to any module, and nothing
// can take a port between that check and its run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serial_port.h"

namespace cli {

struct OpenedPorts {
    std::vector<std::unique_ptr<serial::SerialPort>> ports;
    std::string failed_port;
    std::string reason;  // "cannot open: Device or resource busy"
};

using BackendFactory = std::function<std::unique_ptr<serial::SerialBackend>()>;

// Opens each port, checks that it takes rate, and leaves it at opening_rate;
// on a refusal every port is closed again and the failed one named.
OpenedPorts open_ports(const std::vector<std::string>& names, uint32_t rate, uint32_t opening_rate,
    const BackendFactory& make = serial::make_system_backend);

}  // namespace cli
