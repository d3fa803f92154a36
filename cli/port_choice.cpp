#include "port_choice.h"

#include "port_table.h"

namespace cli {

PortChoice choose_port(const std::vector<serial::PortInfo>& ports)
{
    std::vector<const serial::PortInfo*> candidates;
    for (const serial::PortInfo& port : ports) {
        if (port.usb) {
            candidates.push_back(&port);
        }
    }
    if (candidates.size() == 1) {
        const serial::PortInfo& port = *candidates.front();
        return { port.name, "using " + port.name + " (" + serial::adapter_label(port) + ")", {} };
    }
    PortChoice refusal;
    refusal.listing = ports_table(ports);
    if (candidates.empty()) {
        refusal.message = "no port given (--port PORT), and no USB serial adapter is plugged in";
        return refusal;
    }
    refusal.message = "no port given (--port PORT), and there are several USB serial adapters:";
    for (const serial::PortInfo* port : candidates) {
        refusal.message += (port == candidates.front() ? " " : ", ") + port->name;
    }
    return refusal;
}

}  // namespace cli
