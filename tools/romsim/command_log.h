// The log of the requests the simulator received, one line each, written as
// they come so that it survives a crash of the host side's test.
#pragma once

#include <fstream>
#include <string>

namespace romsim {

class CommandLog {
public:
    // Without a path nothing is written to a file; with echo every line also goes to stderr.
    bool open(const std::string& path, bool echo, std::string& error);
    void write(const std::string& line);

private:
    std::ofstream file_;
    bool echo_ = false;
};

}  // namespace romsim
