// orvanta-flash --watch: a flashing station. Every serial port that appears is
// flashed with the plan on a thread of its own, then left alone until it goes
// away; each run's record goes to the report as it ends.
#pragma once

#include <cstdio>

#include "command_line.h"
#include "image_set.h"
#include "unit_log.h"

namespace cli {

// Runs until Ctrl+C, or until a record cannot be written; the exit code.
int run_station(const CommandLine& line, const ImageSet& set, UnitLog& log, std::FILE* out, std::FILE* err);

}  // namespace cli
