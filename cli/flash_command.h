// orvanta-flash as a function: parses the arguments, checks the images and the
// ports, flashes every port on a thread of its own and returns the exit code.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "image_set.h"
#include "run_report.h"
#include "serial_port.h"
#include "stop_request.h"
#include "unit_record.h"

namespace cli {

// args without the program name; the runs report to out, the failures go to err.
int run_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// The chip the user named through --family, or nullptr for --family auto.
const loader::Chip* expected_chip(const CommandLine& line);
// The images of the plan as the reporter shows them.
std::vector<ImageInfo> image_infos(const ImageSet& set);
// One module on a port opened for it, reported to reporter as its port index:
// connects, identifies, writes the plan for the chip found and leaves. Hands
// back the run's record.
UnitRecord flash_port(size_t index, std::unique_ptr<serial::SerialPort> port, Reporter& reporter,
    const loader::StopRequest& stop, const CommandLine& line, const ImageSet& set);

}  // namespace cli
