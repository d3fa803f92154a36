// The port orvanta-flash takes when none is given: the one that looks like a
// module's adapter, or none with the list to choose from.
#pragma once

#include <string>
#include <vector>

#include "port_list.h"

namespace cli {

struct PortChoice {
    std::string port;  // empty when there is not exactly one candidate
    std::string message;  // "using /dev/ttyUSB0 (CP210x)", or why none was taken
    std::string listing;  // after a refusal: the ports there are
};

// A module sits behind a USB serial adapter, a known one or not, or behind the
// chip's own USB; the on-board UARTs of a PC are not candidates.
PortChoice choose_port(const std::vector<serial::PortInfo>& ports);

}  // namespace cli
