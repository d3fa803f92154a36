// The serial ports as orvanta-flash shows them: a table for people, JSON for scripts.
#pragma once

#include <string>
#include <vector>

#include "port_list.h"

namespace cli {

// A table of at most 80 columns (a longer port name widens it), then one note
// for each port that may not be opened now, saying why and what helps.
std::string ports_table(const std::vector<serial::PortInfo>& ports);

// A JSON array of one object per port, on lines of its own.
std::string ports_json(const std::vector<serial::PortInfo>& ports);

}  // namespace cli
