#include <glob.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "port_watch.h"

namespace serial {

std::vector<std::string> glob_devices(const std::string& pattern)
{
    glob_t found {};
    std::vector<std::string> names;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            names.emplace_back(found.gl_pathv[i]);
        }
    }
    globfree(&found);
    return names;
}

std::string device_identity(const std::string& name)
{
    struct stat status { };
    char resolved[PATH_MAX];
    // A link whose device has gone (an unplugged adapter's by-id link) is no port.
    if (stat(name.c_str(), &status) != 0 || !S_ISCHR(status.st_mode) || realpath(name.c_str(), resolved) == nullptr) {
        return {};
    }
    return resolved;
}

}  // namespace serial
