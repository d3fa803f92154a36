#include "command_log.h"

#include <iostream>

namespace romsim {

bool CommandLog::open(const std::string& path, bool echo, std::string& error)
{
    echo_ = echo;
    if (path.empty()) {
        return true;
    }
    file_.open(path, std::ios::out | std::ios::trunc);
    if (!file_) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

void CommandLog::write(const std::string& line)
{
    if (file_.is_open()) {
        file_ << line << '\n' << std::flush;
    }
    if (echo_) {
        std::cerr << line << '\n';
    }
}

}  // namespace romsim
