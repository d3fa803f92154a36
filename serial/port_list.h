// The serial ports of this system for the user to choose from: each port's
// name, the USB adapter behind it and whether this user may open it now.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace serial {

enum class PortAccess {
    Unknown,  // the system does not tell (Windows: only opening would, and that resets a module)
    Free,
    Denied,  // this user may not open it
    Busy,  // another program holds it
};

struct PortInfo {
    std::string name;  // /dev/ttyUSB0, COM3
    bool usb = false;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    // As the system reports them; any may be empty.
    std::string manufacturer;
    std::string product;
    std::string serial_number;
    PortAccess access = PortAccess::Unknown;
    std::string access_detail;  // why it is denied or busy, and what helps
};

// The short name of an adapter most modules and boards carry ("CP210x"), or
// empty when the IDs are none of those.
std::string adapter_name(uint16_t vendor_id, uint16_t product_id);

// What is behind a port, as a person names it: the adapter adapter_name knows,
// else the product the device reports, else "USB serial"; empty for a port
// that is not on USB.
std::string adapter_label(const PortInfo& port);

// Whether the port is an ESP chip's own USB device (the maker's vendor ID)
// rather than a USB-serial adapter in front of one.
bool is_chips_own_usb(const PortInfo& port);

// "free", "denied", "busy" or "unknown".
const char* access_name(PortAccess access);

// Port names in the order a person counts them: ttyUSB2 before ttyUSB10, COM9 before COM10.
bool port_name_less(const std::string& a, const std::string& b);

// The ports of this system, in port_name_less order. On Linux
// ORVANTA_SYSTEM_ROOT, when set, is taken as the root of sys/, dev/, proc/ and
// var/lock/: a testing aid, for a made-up set of devices.
std::vector<PortInfo> list_serial_ports();

}  // namespace serial
