// The simulator's end of the serial line: a pseudo-terminal whose other side the
// host opens as its serial port, an optional symlink to it, and what can be
// seen of the host from here (open, closed, the line rate it set).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "stop_signal.h"

namespace romsim {

enum class PortEvent {
    HostOpened,  // the host has opened the port
    Data,  // bytes are waiting to be read
    HostClosed,  // the host has closed the port again
    Stopped,  // a stop signal arrived
};

class PseudoTerminal {
public:
    PseudoTerminal() = default;
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Creates the pseudo-terminal in raw mode, so that nothing is echoed before
    // the host sets it up.
    bool create(std::string& error);
    // Makes path a symlink to the port, replacing a symlink already there.
    bool link(const std::string& path, std::string& error);
    // The path the host opens: the link if one was made, else the device.
    const std::string& hostPath() const { return linkPath_.empty() ? devicePath_ : linkPath_; }

    // The port goes away under the host, as a USB device's does when it
    // re-enumerates: the pseudo-terminal is closed and the link removed.
    void vanish();
    // A new pseudo-terminal behind the same link after vanish().
    bool reappear(std::string& error);

    PortEvent wait(const StopSignal& stop);
    // Appends what has arrived.
    void read(std::vector<uint8_t>& bytes);
    // Writes everything; false when the host has gone or a stop signal came.
    bool write(const std::vector<uint8_t>& bytes, const StopSignal& stop);
    // Waits until bytes can be read or the time point has come: true for bytes
    // (left unread), false at the time point, a hang-up or a stop signal.
    bool dataBefore(std::chrono::steady_clock::time_point until, const StopSignal& stop);
    // Waits until the time point while the host keeps the port open, leaving
    // what it sends unread; false when it closed the port or a stop signal came.
    bool sleepWhileOpen(std::chrono::steady_clock::time_point until, const StopSignal& stop);
    // The output rate the host set on its side, 0 when it cannot be read.
    uint32_t hostRate() const;

private:
    void removeOwnLink();

    int master_ = -1;
    std::string devicePath_;
    std::string linkPath_;
    bool hostPresent_ = false;
};

}  // namespace romsim
