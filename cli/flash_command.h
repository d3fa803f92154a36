// orvanta-flash as a function: parses the arguments, checks the images and the
// ports, flashes every port on a thread of its own and returns the exit code.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// args without the program name; the runs report to out, the failures go to err.
int run_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace cli
