#include "port_watch.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>

#include "port_list.h"

namespace serial {
namespace {

constexpr const char* kUsbPrefix = "usb:";

struct UsbIds {
    uint16_t vendor_id;
    uint16_t product_id;
};

std::optional<uint16_t> parse_id(const std::string& text)
{
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 16));
}

bool is_usb_pattern(const std::string& pattern)
{
    return pattern.compare(0, std::string(kUsbPrefix).size(), kUsbPrefix) == 0;
}

std::optional<UsbIds> parse_usb_pattern(const std::string& pattern)
{
    const std::string ids = pattern.substr(std::string(kUsbPrefix).size());
    const size_t colon = ids.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    const std::optional<uint16_t> vendor = parse_id(ids.substr(0, colon));
    const std::optional<uint16_t> product = parse_id(ids.substr(colon + 1));
    if (!vendor || !product) {
        return std::nullopt;
    }
    return UsbIds { *vendor, *product };
}

std::vector<std::string> usb_ports(const UsbIds& ids)
{
    std::vector<std::string> names;
    for (const PortInfo& port : list_serial_ports()) {
        if (port.usb && port.vendor_id == ids.vendor_id && port.product_id == ids.product_id) {
            names.push_back(port.name);
        }
    }
    return names;
}

}  // namespace

std::string watch_pattern_error(const std::string& pattern)
{
    if (is_usb_pattern(pattern) && !parse_usb_pattern(pattern)) {
        return "watch pattern '" + pattern + "' is not usb:VID:PID (hexadecimal IDs, as usb:10c4:ea60)";
    }
    return {};
}

std::vector<std::string> default_watch_patterns()
{
#ifdef _WIN32
    return { "COM*" };
#else
    return { "/dev/ttyUSB*", "/dev/ttyACM*" };
#endif
}

bool default_watch_skips_present_ports()
{
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

std::vector<WatchedPort> present_ports(const std::vector<std::string>& patterns)
{
    std::vector<std::string> names;
    for (const std::string& pattern : patterns) {
        const std::optional<UsbIds> ids = is_usb_pattern(pattern) ? parse_usb_pattern(pattern) : std::nullopt;
        const std::vector<std::string> matched = ids ? usb_ports(*ids) : glob_devices(pattern);
        names.insert(names.end(), matched.begin(), matched.end());
    }
    std::sort(names.begin(), names.end(), port_name_less);
    std::vector<WatchedPort> ports;
    std::set<std::string> devices;
    for (const std::string& name : names) {
        const std::string device = device_identity(name);
        if (!device.empty() && devices.insert(device).second) {
            ports.push_back({ name, device });
        }
    }
    return ports;
}

}  // namespace serial
