// orvanta-flash info: what each module tells of itself through its ROM.
#pragma once

#include <cstdio>

#include "command_line.h"

namespace cli {

// The ports of line already chosen; the exit code.
int run_info(const CommandLine& line, std::FILE* out, std::FILE* err);

}  // namespace cli
