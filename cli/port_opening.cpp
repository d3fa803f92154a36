#include "port_opening.h"

namespace cli {

OpenedPorts open_ports(
    const std::vector<std::string>& names, uint32_t rate, uint32_t opening_rate, const BackendFactory& make)
{
    OpenedPorts opened;
    for (const std::string& name : names) {
        auto port = std::make_unique<serial::SerialPort>(make());
        if (port->serial_open(name, rate) != 0) {
            opened.reason = "cannot open: " + port->last_error();
        } else if (port->applied_rate() != rate) {
            // An adapter whose driver refuses the rate would otherwise fail the
            // run later as a module that does not answer.
            opened.reason = "cannot be set to " + std::to_string(rate) + " baud: " + port->last_error();
        }
        if (!opened.reason.empty()) {
            opened.failed_port = name;
            opened.ports.clear();
            return opened;
        }
        port->serial_set_baud(opening_rate);
        opened.ports.push_back(std::move(port));
    }
    return opened;
}

}  // namespace cli
