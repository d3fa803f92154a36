// The listing of serial ports on Linux, with the system's directories and the
// user given: tests list a made-up sysfs and /dev in a directory of their own.
#pragma once

#include <string>
#include <vector>

#include "port_access.h"
#include "port_list.h"

namespace serial {

struct SystemPaths {
    std::string sysfs = "/sys";
    std::string dev = "/dev";
    std::string proc = "/proc";
    std::string locks = "/var/lock";

    // The four under root instead of /.
    static SystemPaths under(const std::string& root);
};

std::vector<PortInfo> list_serial_ports(const SystemPaths& paths, const User& user);

}  // namespace serial
