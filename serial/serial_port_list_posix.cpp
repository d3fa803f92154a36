// The serial ports of Linux from sysfs: each tty with a device behind it, the
// USB device above that, and whether this user may open it now.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include "port_access.h"
#include "port_list_posix.h"

namespace serial {
namespace {

namespace fs = std::filesystem;

// An 8250 UART the driver reserves a tty for whether or not a chip answered:
// its type attribute is 0 (PORT_UNKNOWN) when none did.
constexpr const char* kNoUart = "0";

std::string attribute(const fs::path& file)
{
    std::ifstream in(file);
    std::string value;
    std::getline(in, value);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) {
        value.pop_back();
    }
    return value;
}

bool read_id(const fs::path& file, uint16_t& id)
{
    const std::string text = attribute(file);
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end != '\0' || value > 0xFFFF) {
        return false;
    }
    id = static_cast<uint16_t>(value);
    return true;
}

// The USB device above a tty's device: a ttyUSB's device is the usb-serial
// port under the interface, a ttyACM's the interface itself.
void fill_usb(PortInfo& port, const fs::path& device, const fs::path& sysfs)
{
    for (fs::path dir = device; dir.has_relative_path() && dir != sysfs; dir = dir.parent_path()) {
        std::error_code error;
        if (!fs::exists(dir / "idVendor", error)) {
            continue;
        }
        port.usb = read_id(dir / "idVendor", port.vendor_id) && read_id(dir / "idProduct", port.product_id);
        port.manufacturer = attribute(dir / "manufacturer");
        port.product = attribute(dir / "product");
        port.serial_number = attribute(dir / "serial");
        return;
    }
}

std::string user_name(uid_t uid)
{
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

DeviceFile device_file(const struct stat& status)
{
    DeviceFile file;
    file.owner = status.st_uid;
    file.group = status.st_gid;
    file.mode = status.st_mode;
    file.owner_name = user_name(status.st_uid);
    const group* entry = ::getgrgid(status.st_gid);
    file.group_name = entry != nullptr ? entry->gr_name : std::to_string(status.st_gid);
    for (char** member = entry != nullptr ? entry->gr_mem : nullptr; member != nullptr && *member != nullptr;
         ++member) {
        file.group_members.emplace_back(*member);
    }
    return file;
}

struct Found {
    PortInfo port;
    std::string tty;
    std::string real_path;  // of the device node, as other processes' descriptors name it
};

void check_access(std::vector<Found>& found, const SystemPaths& paths, const User& user)
{
    std::vector<std::string> devices;
    for (const Found& entry : found) {
        devices.push_back(entry.real_path);
    }
    const std::map<std::string, Holder> holders = open_holders(paths.proc, devices);
    for (Found& entry : found) {
        PortInfo& port = entry.port;
        struct stat status { };
        if (::stat(port.name.c_str(), &status) != 0) {
            continue;
        }
        if (const std::optional<std::string> problem = permission_problem(device_file(status), user)) {
            port.access = PortAccess::Denied;
            port.access_detail = *problem;
        } else if (const std::optional<Holder> locked = lock_holder(paths.locks, entry.tty, paths.proc)) {
            port.access = PortAccess::Busy;
            port.access_detail = "locked by " + describe(*locked) + " (" + paths.locks + "/LCK.." + entry.tty + ")";
        } else if (const auto open = holders.find(entry.real_path); open != holders.end()) {
            port.access = PortAccess::Busy;
            port.access_detail = "open in " + describe(open->second);
        } else {
            port.access = PortAccess::Free;
        }
    }
}

}  // namespace

SystemPaths SystemPaths::under(const std::string& root)
{
    return { root + "/sys", root + "/dev", root + "/proc", root + "/var/lock" };
}

std::vector<PortInfo> list_serial_ports(const SystemPaths& paths, const User& user)
{
    std::vector<Found> found;
    std::error_code error;
    const fs::path sysfs = fs::weakly_canonical(paths.sysfs, error);
    for (fs::directory_iterator tty(fs::path(paths.sysfs) / "class" / "tty", error), end; !error && tty != end;
         tty.increment(error)) {
        std::error_code entry_error;
        const fs::path device = fs::canonical(tty->path() / "device", entry_error);
        if (entry_error || attribute(tty->path() / "type") == kNoUart) {
            continue;  // a virtual terminal or pseudo-terminal, or a UART without a chip
        }
        Found entry;
        entry.tty = tty->path().filename().string();
        entry.port.name = paths.dev + "/" + entry.tty;
        entry.real_path = fs::canonical(entry.port.name, entry_error).string();
        if (entry_error) {
            continue;  // no device node to open
        }
        fill_usb(entry.port, device, sysfs);
        found.push_back(entry);
    }
    check_access(found, paths, user);
    std::vector<PortInfo> ports;
    for (const Found& entry : found) {
        ports.push_back(entry.port);
    }
    std::sort(ports.begin(), ports.end(),
        [](const PortInfo& a, const PortInfo& b) { return port_name_less(a.name, b.name); });
    return ports;
}

std::vector<PortInfo> list_serial_ports()
{
    const char* root = std::getenv("ORVANTA_SYSTEM_ROOT");
    return list_serial_ports(
        root != nullptr && *root != '\0' ? SystemPaths::under(root) : SystemPaths {}, User::current());
}

}  // namespace serial
