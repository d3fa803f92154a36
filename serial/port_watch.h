// The serial ports a flashing station watches for: those present now that match
// its patterns, each device once however many names lead to it.
#pragma once

#include <string>
#include <vector>

namespace serial {

struct WatchedPort {
    std::string name;  // as it matched: /dev/serial/by-id/usb-..., COM7
    // The same for every name of one device (the resolved path on POSIX).
    std::string device;
};

// A glob of device paths (/dev/ttyUSB*, COM*), or usb:VID:PID in hexadecimal
// (usb:10c4:ea60): why it is no pattern, or empty.
std::string watch_pattern_error(const std::string& pattern);

// What is watched without patterns: the system's USB serial ports.
std::vector<std::string> default_watch_patterns();
// Whether the ports present when the watch starts are left alone: on Windows
// the default watch is for new COM ports, the built-in ones being there always.
bool default_watch_skips_present_ports();

// The serial devices present now that match any pattern, in port_name_less
// order of their names; a device reached by several names once, by the first.
std::vector<WatchedPort> present_ports(const std::vector<std::string>& patterns);

// The device names a glob pattern matches now, and the identity of one name
// (empty when it is no serial device): the platform's part.
std::vector<std::string> glob_devices(const std::string& pattern);
std::string device_identity(const std::string& name);

}  // namespace serial
