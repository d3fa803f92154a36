// orvanta-flash ports: the serial ports of this system, with the adapter behind
// each and whether it can be opened now.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// args after "ports"; returns the exit code (0, or 1 for bad usage).
int run_ports_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace cli
