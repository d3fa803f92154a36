#include <algorithm>
#include <cctype>

#include "port_list.h"
#include "port_watch.h"

namespace serial {
namespace {

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return text;
}

// * and ? as a shell has them, without case: COM names are case-blind.
bool wildcard_match(const char* pattern, const char* name)
{
    if (*pattern == '\0') {
        return *name == '\0';
    }
    if (*pattern == '*') {
        return wildcard_match(pattern + 1, name) || (*name != '\0' && wildcard_match(pattern, name + 1));
    }
    const bool same = *name != '\0' && (*pattern == '?' || *pattern == *name);
    return same && wildcard_match(pattern + 1, name + 1);
}

}  // namespace

std::vector<std::string> glob_devices(const std::string& pattern)
{
    std::vector<std::string> names;
    const std::string wanted = upper(pattern);
    for (const PortInfo& port : list_serial_ports()) {
        if (wildcard_match(wanted.c_str(), upper(port.name).c_str())) {
            names.push_back(port.name);
        }
    }
    return names;
}

std::string device_identity(const std::string& name)
{
    return upper(name);
}

}  // namespace serial
