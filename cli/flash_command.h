// orvanta-flash as a function: parses the arguments, checks the images and the
// ports, flashes every port on a thread of its own and returns the exit code.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "command_line.h"
#include "image_set.h"
#include "port_runs.h"
#include "unit_log.h"

namespace cli {

// args without the program name; the runs report to out, the failures go to err.
int run_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// What a flashing session starts from, before the chip is known.
loader::TargetOptions flash_target(const CommandLine& line);
// The images of the plan as the reporter shows them.
std::vector<ImageInfo> image_infos(const ImageSet& set);
// Flashing one module with the plan, as a port's job: connect, identify, write
// the plan for the chip found. Its record goes to log as the module ends, and to
// ended when given.
ModuleJob flash_job(const CommandLine& line, const ImageSet& set, UnitLog& log,
    const std::function<void(const UnitRecord&)>& ended = {});

}  // namespace cli
