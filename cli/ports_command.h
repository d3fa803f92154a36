// orvanta-flash ports: the serial ports of this system, with the adapter behind
// each and whether it can be opened now.
#pragma once

#include <cstdio>

#include "command_line.h"

namespace cli {

// As a table, or with --json as a JSON array; the exit code.
int run_ports(const CommandLine& line, std::FILE* out, std::FILE* err);

}  // namespace cli
