// Showing what modules print once reset into their firmware: orvanta-flash
// monitor, and --monitor after writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "command_line.h"

namespace cli {

// Splits what a port receives into lines a terminal shows safely: a line ends
// at \n, \r is dropped, and bytes other than printable ASCII and tab show as \xNN.
class LineAssembler {
public:
    // Appends bytes; hands back the lines they complete, each without its end.
    std::vector<std::string> add(const uint8_t* bytes, size_t count);
    // What is left of an unfinished line, taken away.
    std::string rest();

private:
    std::string line_;
};

// Resets each module of line.ports into its firmware and shows its lines (an
// ESP8266's boot text first at the ROM's rate), until Ctrl+C or for
// line.monitor_seconds; the exit code.
int monitor_ports(const CommandLine& line, std::FILE* out, std::FILE* err);

}  // namespace cli
