// orvanta-flash read: regions of a module's flash, or all of it, into files
// through the ROM, each file whole under its name only once the ROM's MD5 has
// vouched for every byte.
#pragma once

#include <cstdio>

#include "command_line.h"

namespace cli {

// The ports of line already chosen; the exit code.
int run_read(const CommandLine& line, std::FILE* out, std::FILE* err);

}  // namespace cli
