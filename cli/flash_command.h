// Writing images onto modules: the plan for the chip each module names, its
// record, and the ports given flashed each on a thread of its own.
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

// The images of set written onto every port of line (already chosen), each
// module's record to log, then --monitor; the exit code.
int flash_ports(const CommandLine& line, const ImageSet& set, UnitLog& log, std::FILE* out, std::FILE* err);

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
