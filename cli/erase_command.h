// orvanta-flash erase: the whole flash or regions of it erased through the ROM,
// with the run's progress views.
#pragma once

#include <cstdio>

#include "command_line.h"

namespace cli {

// The ports of line already chosen; the exit code.
int run_erase(const CommandLine& line, std::FILE* out, std::FILE* err);

}  // namespace cli
